#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// GET "/api/devices", POST "/api/devices/open", "/api/devices/close" and
// "/api/devices/<id>/recover". They announce nothing: device changes reach
// clients through the "device_state" push.
void add_device_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
