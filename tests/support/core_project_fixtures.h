#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrosen::test {

// tests/fixtures/project/<name>.
std::filesystem::path project_fixture_path(const std::string& name);

// The fixture parsed as JSON; throws when it is missing or malformed.
nlohmann::json read_project_fixture(const std::string& name);

}  // namespace tavrosen::test
