#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// POST "/api/upload": every part of a multipart body becomes a new file in
// the media folder under a free, safe name. All or nothing: when one part
// cannot be stored, the parts stored before it are removed again.
void add_upload_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
