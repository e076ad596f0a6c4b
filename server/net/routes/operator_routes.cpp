#include "net/routes/operator_routes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"
#include "net/routes/item_playback_info.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/routes/selection_anchors.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// An empty body counts as {}; the client's bad input is answered 400 with
// the exception's text.
RouteHandler with_operator_body(ControlServer& server, Reply (*handle)(ControlServer&, const json&)) {
    return [&server, handle](const Request& request) {
        return with_json_body(
            request, [&](const json& body) { return handle(server, body); }, {.empty_is_object = true});
    };
}

const json* member(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

Reply get_selection(ControlServer& server) {
    return json_ok({{"itemUuid", server.project().selected_item_uuid()}});
}

// An integer "delta" steps (and wins over "itemUuid"); any other "delta"
// falls through to "itemUuid".
Reply set_selection(ControlServer& server, const json& body) {
    core::ProjectState& project = server.project();
    if (const json* delta = member(body, "delta"); delta && delta->is_number_integer()) {
        // A step no 32-bit integer holds is refused, not cut to its low bits.
        const std::int32_t step = to_int32(*delta, "delta");
        if (step == 0) return json_err(400, "delta must be non-zero");
        const std::string uuid = project.step_selection(step, selection_anchors(server.engine(), project));
        if (uuid.empty()) return json_err(404, "playlist is empty");
        return json_ok({{"itemUuid", uuid}, {"ok", true}});
    }
    if (const json* uuid = member(body, "itemUuid"); uuid && uuid->is_string()) {
        const std::string value = uuid->get<std::string>();
        // The selection is stored without looking the item up; only a uuid
        // over the project's bound is refused.
        if (project.set_selected_item(value) == core::ProjectState::SelectionChange::TooLong)
            return json_err(400, "itemUuid is too long");
        return json_ok({{"itemUuid", value}, {"ok", true}});
    }
    return json_err(400, "expected \"itemUuid\" or \"delta\"");
}

Reply arm_selected(ControlServer& server) {
    core::ProjectState& project = server.project();
    const std::string uuid = project.selected_item_uuid();
    if (uuid.empty()) return json_err(404, "nothing is selected");
    if (!project.set_next_item_override(uuid, true)) return json_err(404, "selected item no longer exists");
    Logger::playback("ARM SELECTED: {}", item_playback_info(uuid, project));
    return json_ok({{"itemUuid", uuid}, {"ok", true}});
}

Reply get_show_mode(ControlServer& server) { return json_ok({{"enabled", server.project().show_mode()}}); }

// A boolean "enabled" sets the mode; anything else toggles it.
Reply set_show_mode(ControlServer& server, const json& body) {
    core::ProjectState& project = server.project();
    bool enabled = false;
    if (const json* given = member(body, "enabled"); given && given->is_boolean()) {
        enabled = given->get<bool>();
        project.set_show_mode(enabled);
    } else {
        enabled = project.toggle_show_mode();
    }
    return json_ok({{"enabled", enabled}, {"ok", true}});
}

Reply get_locale(ControlServer& server) { return json_ok({{"locale", server.project().ui_locale()}}); }

// The reply is the locale in force after the call: an empty or unchanged
// locale leaves the current one; a refused one is a 400 with the bound.
Reply set_locale(ControlServer& server, const json& body) {
    const json* locale = member(body, "locale");
    if (!locale || !locale->is_string()) return json_err(400, "expected \"locale\"");
    if (!server.project().set_ui_locale(locale->get<std::string>())) return json_err(400, locale_refusal());
    return json_ok({{"locale", server.project().ui_locale()}, {"ok", true}});
}

}  // namespace

std::string locale_refusal() {
    return fmt::format("locale must be at most {} bytes of printable text", core::ProjectState::kMaxLocaleBytes);
}

void add_operator_routes(Router& router, ControlServer& server) {
    const RouteOptions no_body{.body_limit = kBodylessRouteLimit};
    const RouteOptions json_body{.body_limit = kJsonBodyLimit};
    router.add({"GET"}, "/api/selection", [&server](const Request&) { return get_selection(server); }, no_body);
    router.add({"POST"}, "/api/selection", with_operator_body(server, set_selection), json_body);
    router.add({"POST"}, "/api/transport/arm_selected", [&server](const Request&) { return arm_selected(server); },
               no_body);
    router.add({"GET"}, "/api/ui/showmode", [&server](const Request&) { return get_show_mode(server); }, no_body);
    router.add({"POST"}, "/api/ui/showmode", with_operator_body(server, set_show_mode), json_body);
    router.add({"GET"}, "/api/ui/locale", [&server](const Request&) { return get_locale(server); }, no_body);
    router.add({"POST"}, "/api/ui/locale", with_operator_body(server, set_locale), json_body);
}

}  // namespace tavrosen::net
