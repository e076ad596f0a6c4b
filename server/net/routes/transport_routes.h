#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// Running the show: GO, stop all, play the selected item, an index path or
// a cart slot, the pause toggle of what is on air, and the state summary.
// They push nothing themselves: the push loop's "cue_state" and the
// project's next-item callback tell the clients.
void add_transport_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
