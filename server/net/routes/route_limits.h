#pragma once

#include <cstdint>

namespace tavrosen::net {

// Body limits the file routes declare (the upload routes take theirs from
// the configuration and the chunk size).
inline constexpr std::uint64_t kNoBody = 0;            // GET and HEAD
inline constexpr std::uint64_t kJsonBodyLimit = 65536;  // a small JSON request

// The project, item, cart and preview routes: a request may carry a show's
// worth of items or a large patch; a whole document replaced in one PUT may
// be larger still. A show of 5000 items is about 3 MB: 64 MiB is room for
// any real one, and bounds what parsing a body can cost.
inline constexpr std::uint64_t kProjectJsonBodyLimit = 32ull << 20;
inline constexpr std::uint64_t kDocumentBodyLimit = 64ull << 20;

}  // namespace tavrosen::net
