#include "net/routes/device_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "net/control_server.h"
#include "net/device_state_record.h"
#include "net/http/router.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

Reply list_devices(ControlServer& server) {
    json list = json::array();
    for (const audio::DeviceInfo& device : server.engine().enumerate_devices())
        list.push_back(device_info_to_json(device));
    return json_ok(list);
}

Reply open_device(ControlServer& server, const json& body) {
    const std::string name = body.value("name", std::string());
    const std::uint32_t channels = uint32_or(body, "channels", 2);
    audio::AudioEngine& engine = server.engine();
    // A name selects the first listed device whose name contains it.
    const audio::DeviceId id =
        name.empty() ? engine.open_default_device(channels) : engine.open_device_matching(name, channels);
    if (id.empty()) return json_err(400, "device open failed");
    return json_ok({{"device_id", id.str()}});
}

Reply close_device(ControlServer& server, const json& body) {
    const std::string id = body.at("id").get<std::string>();
    // An id that names no open device is ignored by the engine.
    server.engine().close_device(audio::DeviceId(id));
    return json_ok_true();
}

Reply recover_device(ControlServer& server, const Request& request) {
    const std::optional<std::uint64_t> id =
        server.engine().request_device_recovery(audio::DeviceId(request.string_param(0)));
    if (!id) return json_err(404, "device not found or recovery unavailable");
    Reply reply = json_ok({{"accepted", true}, {"request_id", *id}});
    reply.status = 202;
    return reply;
}

}  // namespace

void add_device_routes(Router& router, ControlServer& server) {
    // Every device operation takes the engine's device mutex, which an open
    // holds while the audio system starts a stream and a close holds until
    // the render thread has left the device: none of them may stall a
    // network thread.
    const RouteOptions no_body{.slow = true, .body_limit = kBodylessRouteLimit};
    const RouteOptions json_body{.slow = true, .body_limit = kJsonBodyLimit};
    router.add({"GET"}, "/api/devices", [&server](const Request&) { return list_devices(server); }, no_body);
    router.add({"POST"}, "/api/devices/open",
               [&server](const Request& request) {
                   return with_json_body(request, [&](const json& body) { return open_device(server, body); });
               },
               json_body);
    router.add({"POST"}, "/api/devices/close",
               [&server](const Request& request) {
                   return with_json_body(request, [&](const json& body) { return close_device(server, body); });
               },
               json_body);
    router.add({"POST"}, "/api/devices/<string>/recover",
               [&server](const Request& request) { return recover_device(server, request); }, no_body);
}

}  // namespace tavrosen::net
