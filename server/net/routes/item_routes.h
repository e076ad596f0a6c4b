#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavrosen::net {

class ControlServer;
class Router;

// The items of the open show: POST "/api/project/items" (add), PATCH and
// DELETE "/api/project/items/<uuid>", POST ".../items/reorder", and the
// playback of one item: POST ".../items/<uuid>/play", "stop", "pause",
// "resume", "seek" and ".../items/by-index/<path>". The edits push what they
// changed; the playback routes push nothing themselves.
void add_item_routes(Router& router, ControlServer& server);

// An index path of the by-index route: tokens between "/" or "," (empty
// ones skipped), each a whole base-10 32-bit integer of 0 or more (leading
// white space and one sign allowed). Nothing for a bad token or no token.
std::optional<std::vector<int>> parse_index_path(std::string_view text);

}  // namespace tavrosen::net
