/*
 * Locates fixtures under a directory fixed at compile time and parses them.
 */
#include "support/core_project_fixtures.h"

#include <fstream>
#include <stdexcept>

namespace tavrosen::test {

std::filesystem::path project_fixture_path(const std::string& name) {
    return std::filesystem::path(VEXOR_TEST_FIXTURES_DIR) / "project" / name;
}

nlohmann::json read_project_fixture(const std::string& name) {
    const std::filesystem::path path = project_fixture_path(name);
    std::ifstream in(path, std::ios::binary);
    // Checked before parsing, so a missing file is reported by its path and not as a syntax error.
    if (!in) throw std::runtime_error("missing fixture " + path.string());
    return nlohmann::json::parse(in);
}

}  // namespace tavrosen::test
