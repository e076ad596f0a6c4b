#pragma once

namespace tavrosen::net {

class ControlServer;
class Router;

// The master bus ("/api/master/ceiling", "/api/master/gain",
// "/api/master/limiter", "/api/master/channels/<int>/gain"), which announces
// every change with a doc_patch, and the engine's mixer channels ("/api/mixers") and routing
// ("/api/routing/..."), which announce nothing.
void add_mixer_routes(Router& router, ControlServer& server);

}  // namespace tavrosen::net
