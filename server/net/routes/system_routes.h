#pragma once

#include <string_view>

namespace tavrosen::net {

class ControlServer;
class Router;

// GET "/api/health" and GET "/api/whoami".
void add_system_routes(Router& router, ControlServer& server);

// The whoami test of a peer address: the loopback texts, the IPv4-mapped
// loopback, and anything that begins with "127.".
bool is_local_peer(std::string_view address);

}  // namespace tavrosen::net
