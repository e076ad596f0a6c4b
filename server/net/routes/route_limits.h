#pragma once

#include <cstdint>

namespace tavrosen::net {

// Body limits the file routes declare (the upload routes take theirs from
// the configuration and the chunk size).
inline constexpr std::uint64_t kNoBody = 0;            // GET and HEAD
inline constexpr std::uint64_t kJsonBodyLimit = 65536;  // a small JSON request

}  // namespace tavrosen::net
