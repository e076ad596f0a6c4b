#pragma once

#include <string>

namespace tavrosen::net {

class ControlServer;
class Router;

// The operator state of the show: the selection ("/api/selection"), arming
// the selected item, show mode and the UI locale. Changes reach the clients
// through the project state's UI-state and next-item callbacks.
void add_operator_routes(Router& router, ControlServer& server);

// Why the project state refused a locale, for the route and the WebSocket
// command alike.
std::string locale_refusal();

}  // namespace tavrosen::net
