#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrosen::util {

// A path whose native narrow form is exactly the given UTF-8 bytes.
std::filesystem::path utf8_to_path(const std::string& text);

// Renames source over target in one step (an existing target is replaced).
bool replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::error_code& ec) noexcept;

// Renames source to target only when target does not exist yet (one atomic
// step; fails with EEXIST otherwise).
bool rename_exclusive(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::error_code& ec) noexcept;

// Absolute path of the running executable; empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace tavrosen::util
