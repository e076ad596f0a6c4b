#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// POST "/api/diagnostics/av-sync": a WebM clip (named by a JSON body, or
// sent as a multipart "file" part and staged in the server's private
// diagnostics folder) becomes a primed, looping, unstarted cue on the chosen
// output device. A staged clip lives as long as its cue.
void add_diagnostics_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
