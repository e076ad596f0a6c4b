#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// POST "/api/copy_to_media": a file already on the server machine copied
// into the media folder under a free name, or, by the duplicate policy, the
// identical copy that is already there.
void add_copy_to_media_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
