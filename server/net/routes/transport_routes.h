#pragma once

#include <string>

namespace tavrosen::core {
class ProjectState;
}

namespace tavrosen::net {

class ControlServer;
class Router;

// Running the show: GO, stop all, play the selected item, an index path or
// a cart slot, the pause toggle of what is on air, and the state summary.
// They push nothing themselves: the push loop's "cue_state" and the
// project's next-item callback tell the clients.
void add_transport_routes(Router& router, ControlServer& server);

// GO, for the route and the WebSocket command alike: the item it started,
// on the playback log ("GO: " and the item); empty when nothing was armed
// or on air, which each answers in its own words.
std::string run_go(core::ProjectState& project);

}  // namespace tavrosen::net
