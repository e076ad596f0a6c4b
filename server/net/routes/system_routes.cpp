/*
 * Answers two GET routes whose replies are computed on the spot: one reports the process and its
 * configured instance token, the other returns the peer address with the verdict of is_local_peer.
 */
#include "net/routes/system_routes.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/control_server.h"
#include "net/http/json_reply.h"
#include "net/http/router.h"

namespace tavrosen::net {

bool is_local_peer(std::string_view address) {
    return address == "::1" || address == "127.0.0.1" || address == "0:0:0:0:0:0:0:1" ||
           address == "::ffff:127.0.0.1" || address.substr(0, 4) == "127.";
}

void add_system_routes(Router& router, ControlServer& server) {
    const RouteOptions no_body{.body_limit = kBodylessRouteLimit};
    router.add({"GET"}, "/api/health", [&server](const Request&) {
        return json_ok({{"ok", true},
                        {"name", "vexor-server"},
                        {"pid", static_cast<std::int64_t>(::getpid())},
                        {"instanceToken", server.config().instance_token}});
    }, no_body);
    router.add({"GET"}, "/api/whoami", [](const Request& request) {
        return json_ok({{"clientIp", request.remote_address}, {"isLocal", is_local_peer(request.remote_address)}});
    }, no_body);
}

}  // namespace tavrosen::net
