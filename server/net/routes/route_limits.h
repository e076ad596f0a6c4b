#pragma once

#include <cstdint>

namespace tavrosen::net {

// The routes' larger body limits; a route of no body declares
// kBodylessRouteLimit, one of a small JSON request kJsonBodyLimit (both
// net/http/router.h), an upload route the configuration's limit or the
// chunk size.

// The project, item, cart and preview routes: a request may carry a show's
// worth of items or a large patch; a whole document replaced in one PUT may
// be larger still. A show of 5000 items is about 3 MB: 64 MiB is room for
// any real one, and bounds what parsing a body can cost.
inline constexpr std::uint64_t kProjectJsonBodyLimit = 32ull << 20;
inline constexpr std::uint64_t kDocumentBodyLimit = 64ull << 20;

}  // namespace tavrosen::net
