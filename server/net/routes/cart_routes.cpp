/*
 * Binds and clears cart slots and starts, stops and reports the preview, all through the server's
 * project state. A changing route first alters the project, then logs the response, then
 * broadcasts a patch to the clients and last answers the caller. A refused change returns before
 * the broadcast, so clients do not hear of a change that did not happen.
 */
#include "net/routes/cart_routes.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/json_numbers.h"
#include "net/pushes.h"
#include "net/routes/api_log.h"
#include "net/routes/item_playback_info.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {

using nlohmann::json;

namespace {

// The highest slot, inclusive: the cart has 64 slots, numbered from 0.
constexpr std::int64_t kLastCartSlot = 63;

const RouteOptions kJsonBody{.body_limit = kProjectJsonBodyLimit};
const RouteOptions kBodyless{.body_limit = kBodylessRouteLimit};
// Starting a preview opens its device and loads its media; stopping one
// unloads it: off the network threads.
const RouteOptions kPreviewStart{.slow = true, .body_limit = kProjectJsonBodyLimit};
const RouteOptions kPreviewStop{.slow = true, .body_limit = kBodylessRouteLimit};

// Answers 400 for a missing or out-of-range slot or a missing itemUuid, and 413 when the project
// gives a reason of its own for refusing the binding.
Reply set_slot_route(ControlServer& server, const Request& request, const json& body) {
    const std::int64_t slot = cart_slot_member(body);
    const std::string item_uuid = body.value("itemUuid", std::string());
    if (slot < 0 || item_uuid.empty()) {
        Logger::log(LogLevel::Warn, "POST /api/project/cart \u2014 slot and itemUuid required");
        return json_err(400, "slot and itemUuid required");
    }
    api_request_line(server, request, "POST /api/project/cart slot={} itemUuid='{}'", slot, item_uuid);
    std::string refusal;
    // The range is tested in 64 bits before the cast: 4294967297 would otherwise become slot 1.
    // For slot 64 the project is not called at all, so refusal stays empty and the 400 below
    // answers.
    if (slot > kLastCartSlot || !server.project().set_cart_slot(static_cast<int>(slot), item_uuid, &refusal)) {
        // A text here can only come from set_cart_slot, and it is passed to the client word for
        // word.
        if (!refusal.empty()) {
            Logger::warn("POST /api/project/cart slot={} \u2014 {}", slot, refusal);
            return json_err(413, refusal);
        }
        Logger::warn("POST /api/project/cart \u2014 slot {} is outside 0..63", slot);
        return json_err(400, "slot must be between 0 and 63");
    }
    api_response_line(server, request, "POST /api/project/cart OK \u2014 slot={} uuid='{}'", slot, item_uuid);
    server.broadcast_doc_patch(doc_patch("cart_slot_set", {{"slot", slot}, {"itemUuid", item_uuid}}));
    return json_ok({{"ok", true}, {"slot", slot}, {"itemUuid", item_uuid}});
}

Reply clear_slot_route(ControlServer& server, const Request& request) {
    // The low 32 bits, as every cart route reads its path's slot.
    const auto slot = static_cast<std::int32_t>(static_cast<std::uint32_t>(request.int_param(0)));
    api_request_line(server, request, "DELETE /api/project/cart/{}", slot);
    // No range test is made here: a slot the project has no binding to clear for gives false, and
    // so 404.
    if (!server.project().clear_cart_slot(slot)) {
        Logger::warn("DELETE /api/project/cart/{} \u2014 no binding at slot", slot);
        return json_err(404, "no binding at slot");
    }
    api_response_line(server, request, "DELETE /api/project/cart/{} OK", slot);
    server.broadcast_doc_patch(doc_patch("cart_slot_cleared", {{"slot", slot}}));
    return json_ok({{"ok", true}, {"slot", slot}});
}

// ------------------------------------------------------------ preview

Reply preview_state_route(ControlServer& server) {
    const std::string item_uuid = server.project().current_preview_item_uuid();
    const std::string cue_id = server.project().current_preview_cue_id().str();
    // Whether a preview is active is derived from the item's uuid: an empty one means none, so the
    // project needs no separate flag.
    return json_ok({{"active", !item_uuid.empty()}, {"itemUuid", item_uuid}, {"cueId", cue_id}});
}

Reply start_preview_route(ControlServer& server, const Request& request, const json& body) {
    const std::string item_uuid = body.value("itemUuid", std::string());
    if (item_uuid.empty()) {
        Logger::warn("POST /api/preview \u2014 itemUuid required");
        return json_err(400, "itemUuid required");
    }
    api_request_line(server, request, "POST /api/preview itemUuid='{}'", item_uuid);
    // Logged before the attempt, so the playback log also shows starts that fail; the warning
    // below then follows it.
    Logger::playback("PREVIEW START: {}", item_playback_info(item_uuid, server.project()));
    if (!server.project().start_preview(item_uuid)) {
        Logger::warn("PREVIEW START failed for item_uuid='{}' \u2014 no device or item not found", item_uuid);
        return json_err(400, "preview could not start (no device, or item not found)");
    }
    // Read back after the start, since the cue id comes from the project and not from the request.
    // The same id goes to the caller and to the other clients.
    const std::string cue_id = server.project().current_preview_cue_id().str();
    api_response_line(server, request, "POST /api/preview OK \u2014 cueId='{}'", cue_id);
    server.broadcast_doc_patch(doc_patch("preview_started", {{"itemUuid", item_uuid}, {"cueId", cue_id}}));
    return json_ok({{"ok", true}, {"itemUuid", item_uuid}, {"cueId", cue_id}});
}

Reply stop_preview_route(ControlServer& server, const Request& request) {
    api_request_line(server, request, "DELETE /api/preview");
    Logger::playback("PREVIEW STOP");
    // Announced whether or not one ran: every client drops its preview.
    server.project().stop_preview();
    api_response_line(server, request, "DELETE /api/preview OK");
    server.broadcast_doc_patch(doc_patch("preview_stopped"));
    return json_ok({{"ok", true}});
}

}  // namespace

// The fallback of -1 lets set_slot_route refuse an absent slot with the same test as a negative
// one.
std::int64_t cart_slot_member(const json& body) { return clamped_int64_or(body, "slot", -1); }

// The handlers hold the server by reference, so it must outlive the router. The two POST routes go
// through with_json_body, which hands them the parsed body; the others take what they need from
// the path or the project.
void add_cart_routes(Router& router, ControlServer& server) {
    router.add(
        {"POST"}, "/api/project/cart", [&server](const Request& r) {
            return with_json_body(
                r, [&](const json& body) { return set_slot_route(server, r, body); },
                {.origin = "POST /api/project/cart"});
        }, kJsonBody);
    router.add(
        {"DELETE"}, "/api/project/cart/<int>", [&server](const Request& r) { return clear_slot_route(server, r); },
        kBodyless);
    router.add({"GET"}, "/api/preview", [&server](const Request&) { return preview_state_route(server); },
               {.body_limit = kBodylessRouteLimit});
    router.add(
        {"POST"}, "/api/preview", [&server](const Request& r) {
            return with_json_body(
                r, [&](const json& body) { return start_preview_route(server, r, body); },
                {.origin = "POST /api/preview"});
        },
        kPreviewStart);
    router.add(
        {"DELETE"}, "/api/preview", [&server](const Request& r) { return stop_preview_route(server, r); },
        kPreviewStop);
}

}  // namespace tavrosen::net
