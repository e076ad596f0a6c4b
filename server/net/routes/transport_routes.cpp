/*
 * Turns HTTP requests into playback commands on the project and answers each outcome as JSON. The
 * play handlers first resolve their input to an item uuid, answer 404 when there is none, log the
 * item, then start it through trigger; GO leaves both the choice and the start to the project. The
 * state summary only reads, and its last printed text is shared between requests through an atomic
 * pointer.
 */
#include "net/routes/transport_routes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"
#include "net/routes/api_log.h"
#include "net/routes/item_playback_info.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// Every trigger of these routes: no fade-in override, nothing spared, and
// an arm naming the item is used up.
bool trigger(ControlServer& server, const std::string& uuid) {
    // Callers turn false into a 404. They log before they call, so a playback line records the
    // attempt and not its success.
    return server.project().trigger_item(uuid, -1.0, audio::CueId(), true);
}

Reply stop_all(ControlServer& server, const json& body) {
    std::optional<long long> fade_ms;
    const auto given = body.is_object() ? body.find("fade_ms") : body.end();
    // A fade no 64-bit integer holds (1e30) is refused, not cast.
    if (given != body.end() && given->is_number()) fade_ms = to_int64(*given, "fade_ms");
    // An absent or non-numeric fade_ms reaches the project as an empty optional, not as 0, so "no
    // fade given" stays distinct from a fade of zero: {"fade_ms": "500"} acts like {}.
    server.project().stop_all_cues(fade_ms);
    return json_ok_true();
}

// The summary as last printed, kept by the project's summary it was printed
// from: pollers of an unchanged show copy its bytes instead of printing.
class PrintedSummary {
public:
    // The match is by pointer, not by content: the text is reused as long as the project hands out
    // the same summary object. Requests that miss together each print and answer with their own
    // text. Whichever store comes last stays; if it belongs to an older summary, the next request
    // misses and prints again.
    Reply reply(ControlServer& server) {
        std::shared_ptr<const json> summary = server.project().shared_state_summary();
        // Null until the first reply. The loaded pointer keeps its Printed alive while the reply
        // is built, even if another request replaces last_ meanwhile.
        if (const auto last = last_.load(std::memory_order_acquire); last && last->summary == summary)
            return json_ok_text(last->text);
        // The project's summary is shared and const, so the server block is added to a copy.
        json state = *summary;
        state["server"] = {{"meterBroadcastHz", server.config().broadcast_hz}, {"version", VEXOR_VERSION}};
        auto printed = std::make_shared<Printed>();
        printed->text = json_text(state);
        // Moved only now, after the copy above has read it. Both fields must be set before the
        // store below, because other requests read a published Printed without a lock.
        printed->summary = std::move(summary);
        last_.store(printed, std::memory_order_release);
        return json_ok_text(printed->text);
    }

private:
    struct Printed {
        // Held, so that no later summary can take its address.
        std::shared_ptr<const json> summary;
        std::string text;
    };
    std::atomic<std::shared_ptr<const Printed>> last_;
};

Reply go(ControlServer& server, const Request& request) {
    // Logged before the GO, so a request that finds nothing to play is on record too.
    api_request_line(server, request, "{} /api/transport/go", request.method);
    const std::string uuid = run_go(server.project());
    if (uuid.empty()) {
        Logger::warn("GO — nothing armed or derivable to play");
        return json_err(404, "nothing armed or playing to GO to");
    }
    return json_ok({{"ok", true}, {"uuid", uuid}});
}

Reply play_selected(ControlServer& server) {
    // Read once and used for the log, the trigger and the reply, so a selection changed midway
    // cannot mix two items.
    const std::string uuid = server.project().selected_item_uuid();
    if (uuid.empty()) return json_err(404, "nothing is selected");
    Logger::playback("PLAY SELECTED: {}", item_playback_info(uuid, server.project()));
    if (!trigger(server, uuid)) return json_err(404, "item not loaded into engine");
    return json_ok({{"itemUuid", uuid}, {"ok", true}});
}

Reply pause_toggle(ControlServer& server) {
    const core::ShowControl::PauseToggle toggle = server.project().pause_toggle();
    // The toggle has already run by now; its item count tells whether it found anything to act on.
    if (toggle.items == 0) return json_err(404, "nothing is on air");
    Logger::playback("PAUSE TOGGLE: {} {} item(s)", toggle.resumed ? "resumed" : "paused", toggle.items);
    return json_ok({{"ok", true}, {"resumed", toggle.resumed}});
}

// {"index": [2, 0]} looks up the path 2, 0 as a whole. An element written 2.0 is refused, since
// JSON floats are not integers here even when whole.
Reply play_index(ControlServer& server, const json& body) {
    std::vector<int> path;
    const auto index = body.is_object() ? body.find("index") : body.end();
    if (index != body.end() && index->is_array()) {
        for (const json& element : *index) {
            // A position a 32-bit integer does not hold is refused like a
            // negative one, not cut to its low bits (which could name item 0).
            if (!element.is_number_integer()) return json_err(400, "index must contain non-negative integers");
            // Stays -1 when to_int32 throws, so one check below refuses both negative and
            // oversized numbers: 4294967296, whose low 32 bits are 0, ends there.
            std::int32_t position = -1;
            try {
                position = to_int32(element, "index");
            } catch (const NumberOutOfRange&) {
            }
            if (position < 0) return json_err(400, "index must contain non-negative integers");
            path.push_back(position);
        }
    }
    // One answer for several inputs: a body that is no object, a missing index, an index that is
    // no array (a bare 2), and [].
    if (path.empty()) return json_err(400, "index must be a non-empty array of child indices");
    const std::string uuid = server.project().item_uuid_by_index(path);
    if (uuid.empty()) return json_err(404, "no item at that index");
    Logger::playback("TRIGGER: {}", item_playback_info(uuid, server.project()));
    if (!trigger(server, uuid)) return json_err(404, "item not loaded into engine");
    return json_ok({{"index", path}, {"ok", true}, {"uuid", uuid}});
}

Reply play_cart_slot(ControlServer& server, const Request& request) {
    // The slot is the path integer's low 32 bits: 4294967298 plays slot 2.
    const auto slot = static_cast<std::int32_t>(static_cast<std::uint32_t>(request.int_param(0)));
    // Log, lookup and reply all use the reduced number, so 4294967298 appears as 2 throughout.
    api_request_line(server, request, "{} /api/transport/cart/{}/play", request.method, slot);
    const std::string uuid = server.project().cart_slot_item_uuid(slot);
    if (uuid.empty()) return json_err(404, "cart slot is empty");
    Logger::playback("CART {}: {}", slot, item_playback_info(uuid, server.project()));
    if (!trigger(server, uuid)) return json_err(404, "item not loaded into engine");
    return json_ok({{"ok", true}, {"slot", slot}, {"uuid", uuid}});
}

}  // namespace

std::string run_go(core::ProjectState& project) {
    const std::string uuid = project.go();
    // Logged after the call, because the project picks the item and its uuid is known only from
    // the result.
    if (!uuid.empty()) Logger::playback("GO: {}", item_playback_info(uuid, project));
    return uuid;
}

// The handlers capture server by reference, so it must outlive the routes registered here.
void add_transport_routes(Router& router, ControlServer& server) {
    // The bodies these routes ignore are still bounded.
    const RouteOptions ignored_body{.body_limit = kBodylessRouteLimit};
    const RouteOptions json_body{.body_limit = kJsonBodyLimit};
    router.add({"POST"}, "/api/transport/stop_all",
               [&server](const Request& request) {
                   // An empty body counts as {}, so a plain POST stops everything with no fade
                   // given. The play_index route sets no such option, as it cannot act without its
                   // index.
                   return with_json_body(
                       request, [&](const json& body) { return stop_all(server, body); }, {.empty_is_object = true});
               }, json_body);
    // The atomic member makes PrintedSummary uncopyable; held by shared_ptr, it lets the handler
    // be copied while every copy uses the same cached text.
    router.add({"GET"}, "/api/state/summary",
               [&server, printed = std::make_shared<PrintedSummary>()](const Request&) {
                   return printed->reply(server);
               },
               RouteOptions{.body_limit = kBodylessRouteLimit, .poll = true});
    router.add({"POST"}, "/api/transport/go", [&server](const Request& request) { return go(server, request); },
               ignored_body);
    router.add({"POST"}, "/api/transport/play_selected", [&server](const Request&) { return play_selected(server); },
               ignored_body);
    router.add({"POST"}, "/api/transport/pause_toggle", [&server](const Request&) { return pause_toggle(server); },
               ignored_body);
    router.add({"POST"}, "/api/transport/play_index",
               [&server](const Request& request) {
                   return with_json_body(request, [&](const json& body) { return play_index(server, body); });
               }, json_body);
    router.add({"POST"}, "/api/transport/cart/<int>/play",
               [&server](const Request& request) { return play_cart_slot(server, request); }, ignored_body);
}

}  // namespace tavrosen::net
