#pragma once

#include <filesystem>

namespace tavrosen::core::detail {

// True when the lexically normal forms of both paths are equal. No file
// system access: a relative and an absolute path of one file differ, while
// "a/./b" and "a/b" are the same media.
bool same_media_identity(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavrosen::core::detail
