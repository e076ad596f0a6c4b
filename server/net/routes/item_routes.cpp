/*
 * Serves the HTTP edits and playback commands for the items of the show. An editing handler checks
 * the request, lets the project apply the change and broadcasts a document patch only once the
 * project has accepted it. A refusal text from the project becomes a 413; in the routes that
 * change existing items, a false without a text becomes a 404. A playback handler starts from a
 * uuid, or from an index path turned into one, and passes the command to the project.
 * add_item_routes binds the handlers to their paths, with options that set the body limit and
 * whether the work leaves the network threads.
 */
#include "net/routes/item_routes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "base/path_text.h"
#include "core/document/media_path.h"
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
#include "net/routes/upload_routes.h"

namespace tavrosen::net {

using nlohmann::json;

namespace {

// Playback routes take no body; a stray "{}" is tolerated.
const RouteOptions kBodyless{.body_limit = kBodylessRouteLimit};
// For reorder and seek, which read JSON but are not marked slow, unlike the other routes with a
// body.
const RouteOptions kJsonBody{.body_limit = kProjectJsonBodyLimit};
// Adding, patching and removing load, reload or unload cues and may mirror
// the whole show into the engine: off the network threads.
const RouteOptions kEdit{.slow = true, .body_limit = kProjectJsonBodyLimit};
// Removing an item is an edit like the others and needs the pool, but it reads no body and so
// takes the bodyless limit.
const RouteOptions kBodylessEdit{.slow = true, .body_limit = kBodylessRouteLimit};
// A play waits for its own item's file (see ShowControl::FileWaitScope):
// on the pool, never on a network thread that serves other clients.
const RouteOptions kBodylessPlay{.slow = true, .body_limit = kBodylessRouteLimit};

// Counted in bytes of the header value, not in characters: an id of 128 bytes is still repeated in
// the push, one of 129 is left out.
constexpr std::size_t kMaxMutationIdBytes = 128;

// Whether any item of the show (at any depth, or cart-only) has the uuid.
bool item_exists(ControlServer& server, const std::string& uuid) {
    bool found = false;
    // Kept in a local so that the iterators and string references used in the callback point into
    // a document that lives for the whole walk.
    const json document = server.project().full_document();
    core::ProjectState::for_each_item(document, [&](const json& item, const std::string&) {
        const auto it = item.find("uuid");
        // Assigned afresh for each item, so the false returned on a match has to end the walk, or
        // a later item would overwrite the result. An item whose uuid is missing or not a string
        // counts as no match.
        found = it != item.end() && it->is_string() && it->get_ref<const std::string&>() == uuid;
        return !found;
    });
    return found;
}

// One token of an index path: a whole base-10 number of 0..INT32_MAX.
std::optional<int> index_token(std::string_view token) {
    // Only leading white space is skipped; a trailing space fails the digit check below. The cast
    // matters because isspace is undefined for the negative values that a signed char gives for
    // bytes above 127.
    std::size_t at = 0;
    while (at < token.size() && std::isspace(static_cast<unsigned char>(token[at]))) ++at;
    bool negative = false;
    // At most one sign is consumed: "+5" gives 5 and "-0" gives 0, while "--5" fails on its second
    // sign in the digit loop.
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) negative = token[at++] == '-';
    // A token of white space or a sign alone has no digits and must not be read as 0.
    if (at == token.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < token.size(); ++at) {
        const char c = token[at];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the token is:
        // it enters a step as at most 2147483648 and leaves it as at most 21474836489.
        if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return std::nullopt;
    }
    if (negative) value = -value;
    // Refuses negative numbers such as "-1", and 2147483648, the one value above the range that
    // the loop lets through.
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// The item's cue while the engine holds it loaded; none otherwise.
std::optional<audio::CueId> loaded_cue_id(ControlServer& server, const std::string& uuid) {
    const std::optional<audio::CueId> cue_id = server.project().item_to_cue_id(uuid);
    // The project can still map an item to a cue that the engine no longer holds, so the mapping
    // alone is not enough and the engine is asked as well.
    if (!cue_id || !server.engine().find_cue(*cue_id)) return std::nullopt;
    return cue_id;
}

// ------------------------------------------------------------ editing

Reply add_route(ControlServer& server, const Request& request, const json& body) {
    // A body that is not an object gets end() here, so the one test below refuses a wrong body, a
    // missing item and an item that is not an object before the iterator is dereferenced.
    const auto item = body.is_object() ? body.find("item") : body.end();
    if (!body.is_object() || item == body.end() || !item->is_object()) {
        Logger::warn("POST /api/project/items \u2014 missing 'item' object");
        return json_err(400, "missing 'item' object");
    }
    // value() gives the default only for a missing key. A uuid sent as a number throws a
    // type_error instead, which with_json_body turns into a 400.
    const std::string uuid = item->value("uuid", std::string());
    const std::string name = item->value("displayName", std::string());
    const std::string parent = body.value("parentUuid", std::string());
    const bool cart_only = body.value("cartOnly", false);
    api_request_line(server, request, "POST /api/project/items uuid='{}' name='{}'{}{}", uuid, name,
                     parent.empty() ? std::string() : fmt::format(" parent='{}'", parent),
                     cart_only ? " [cartOnly]" : "");
    // Only an item that is added is announced: one the show cannot
    // take (no uuid, or one already used) is refused.
    if (uuid.empty()) {
        Logger::warn("POST /api/project/items \u2014 item has no uuid");
        return json_err(400, "item has no uuid");
    }
    // The other routes and the pushes name an item by its uuid alone, so a second item with the
    // same uuid could not be told from the first.
    if (item_exists(server, uuid)) {
        Logger::warn("POST /api/project/items uuid='{}' \u2014 uuid already used", uuid);
        return json_err(400, "item uuid already exists");
    }
    // Comes before add_item, so a refused media path leaves the show unchanged and nothing is
    // pushed.
    if (auto refused = core::item_tree_media_path_refusal(*item)) {
        Logger::warn("POST /api/project/items uuid='{}' \u2014 {}", uuid, *refused);
        return json_err(400, *refused);
    }
    // The show with the item counted as it opens again: past its limits,
    // the item is refused.
    std::string refusal;
    // Success is judged by refusal staying empty, not by the cue id, which goes into the reply and
    // the push as it came, even when empty.
    const std::string cue_id = server.project().add_item(*item, parent, cart_only, &refusal);
    if (!refusal.empty()) {
        Logger::warn("POST /api/project/items uuid='{}' \u2014 {}", uuid, refusal);
        return json_err(413, refusal);
    }
    api_response_line(server, request, "POST /api/project/items OK \u2014 uuid='{}' cueId='{}'", uuid, cue_id);
    // Receivers get the item as the client sent it, together with the parent and cart flag that
    // place it and the cue id from the project.
    json patch = doc_patch("item_added");
    patch["uuid"] = uuid;
    patch["parentUuid"] = parent;
    patch["cartOnly"] = cart_only;
    patch["item"] = *item;
    patch["cueId"] = cue_id;
    server.broadcast_doc_patch(patch);
    return json_ok({{"ok", true}, {"uuid", uuid}, {"cueId", cue_id}});
}

// Takes the body by value because it is moved into the push once the update has succeeded.
Reply patch_route(ControlServer& server, const Request& request, json body) {
    const std::string& uuid = request.string_param(0);
    // An optional id the client sends with its edit; the push repeats it so that this client can
    // tell its own change from another's.
    const std::string_view mutation_id = request.header("X-VEXOR-Mutation-ID");
    api_request_line(server, request, "PATCH /api/project/items/{}", uuid);
    if (auto refused = core::item_media_path_refusal(body)) {
        Logger::warn("PATCH /api/project/items/{} \u2014 {}", uuid, *refused);
        return json_err(400, *refused);
    }
    std::string refusal;
    // False has two meanings that refusal tells apart: with a text the project turned the change
    // down, without one there is no item with this uuid.
    if (!server.project().update_item(uuid, body, &refusal)) {
        if (!refusal.empty()) {
            Logger::warn("PATCH /api/project/items/{} \u2014 {}", uuid, refusal);
            return json_err(413, refusal);
        }
        Logger::warn("PATCH /api/project/items/{} \u2014 item not found", uuid);
        return json_err(404, "item not found");
    }
    api_response_line(server, request, "PATCH /api/project/items/{} OK", uuid);
    json patch = doc_patch("item_updated");
    patch["uuid"] = uuid;
    // The body is moved from here on, so the media path check and update_item have to come first.
    patch["patch"] = std::move(body);
    // An id the client could not recognise again (too long, not UTF-8) is
    // left out; the edit is pushed all the same.
    if (!mutation_id.empty() && mutation_id.size() <= kMaxMutationIdBytes &&
        replace_invalid_utf8(mutation_id) == mutation_id)
        patch["clientMutationId"] = std::string(mutation_id);
    server.broadcast_doc_patch(patch);
    return json_ok({{"ok", true}, {"uuid", uuid}});
}

Reply delete_route(ControlServer& server, const Request& request) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "DELETE /api/project/items/{}", uuid);
    std::string refusal;
    // As with an update, false needs a look at refusal before it can be reported as an unknown
    // uuid.
    if (!server.project().remove_item(uuid, &refusal)) {
        if (!refusal.empty()) {
            Logger::warn("DELETE /api/project/items/{} \u2014 {}", uuid, refusal);
            return json_err(413, refusal);
        }
        Logger::warn("DELETE /api/project/items/{} \u2014 not found", uuid);
        return json_err(404, "item not found");
    }
    api_response_line(server, request, "DELETE /api/project/items/{} OK", uuid);
    json patch = doc_patch("item_removed");
    patch["uuid"] = uuid;
    server.broadcast_doc_patch(patch);
    return json_ok({{"ok", true}, {"uuid", uuid}});
}

Reply reorder_route(ControlServer& server, const Request& request, const json& body) {
    // On a body that is not an object, value() throws here and the client gets a 400 saying that
    // the body must be one, so the code below can count on an object.
    const std::string parent = body.value("parentUuid", std::string());
    std::vector<std::string> uuids;
    // Lenient on purpose of the loop's own test: a missing or mistyped list counts as empty, and
    // elements that are not strings are dropped, so ["a", 5, "b"] is handed on as a, b.
    if (const auto listed = body.find("uuids"); listed != body.end() && listed->is_array()) {
        for (const json& element : *listed)
            if (element.is_string()) uuids.push_back(element.get<std::string>());
    }
    api_request_line(server, request, "POST /api/project/items/reorder ({} items){}", uuids.size(),
                     parent.empty() ? std::string() : fmt::format(" parent='{}'", parent));
    // Nothing reordered is nothing to announce.
    std::string refusal;
    if (!server.project().reorder_items(uuids, parent, &refusal)) {
        if (!refusal.empty()) {
            Logger::warn("POST /api/project/items/reorder \u2014 {}", refusal);
            return json_err(413, refusal);
        }
        Logger::warn("POST /api/project/items/reorder \u2014 no group '{}' to reorder", parent);
        return json_err(404, "parent not found");
    }
    api_response_line(server, request, "POST /api/project/items/reorder OK");
    json patch = doc_patch("items_reordered");
    patch["parentUuid"] = parent;
    // Pushes the filtered list that the project was given, not the raw array from the body, so
    // receivers apply the same order.
    patch["uuids"] = uuids;
    server.broadcast_doc_patch(patch);
    return json_ok({{"ok", true}});
}

// ------------------------------------------------------------ playback

Reply play_route(ControlServer& server, const Request& request) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "{} /api/project/items/{}/play", request.method, uuid);
    // Logged before the attempt, so the playback log also shows a play that then fails.
    Logger::playback("PLAY: {}", item_playback_info(uuid, server.project()));
    bool played = false;
    {
        // The inner block ends this scope right after play_item, so the reply is built outside it.
        core::ShowControl::FileWaitScope waits;
        played = server.project().play_item(uuid, -1.0, audio::CueId(), -1.0);
    }
    if (!played) {
        // A file that no longer opens says so; anything else is as before.
        std::string reason = core::ShowControl::take_start_failure();
        if (reason.empty()) reason = "item not loaded into engine";
        Logger::warn("PLAY item_uuid={} \u2014 {}", uuid, reason);
        return json_err(404, reason);
    }
    api_response_line(server, request, "{} /api/project/items/{}/play OK", request.method, uuid);
    return json_ok({{"ok", true}});
}

Reply by_index_route(ControlServer& server, const Request& request) {
    const std::string& raw = request.string_param(0);
    api_request_line(server, request, "{} /api/project/items/by-index/{}", request.method, raw);
    // Failures are told apart by status: text that is no index path is a 400, while a path that
    // leads to no item, or to one that cannot be triggered, is a 404.
    const std::optional<std::vector<int>> index = parse_index_path(raw);
    if (!index) {
        Logger::warn("TRIGGER by-index '{}' \u2014 invalid index path", raw);
        return json_err(400, "invalid index path");
    }
    // The index is resolved once, and the uuid is used from here on. The reply returns both, so
    // the client learns which item it triggered.
    const std::string uuid = server.project().item_uuid_by_index(*index);
    if (uuid.empty()) {
        Logger::warn("TRIGGER by-index '{}' \u2014 no item at that index", raw);
        return json_err(404, "no item at that index");
    }
    Logger::playback("TRIGGER: {}", item_playback_info(uuid, server.project()));
    // Opens no FileWaitScope, unlike play_route: this route is not marked slow, and a wait for a
    // file here could hold up other clients.
    if (!server.project().trigger_item(uuid, -1.0, audio::CueId(), true)) {
        Logger::warn("TRIGGER by-index '{}' uuid={} \u2014 item not loaded into engine", raw, uuid);
        return json_err(404, "item not loaded into engine");
    }
    api_response_line(server, request, "{} /api/project/items/by-index/{} OK -> uuid={}", request.method, raw, uuid);
    return json_ok({{"ok", true}, {"uuid", uuid}, {"index", *index}});
}

Reply stop_route(ControlServer& server, const Request& request) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "POST /api/project/items/{}/stop", uuid);
    Logger::playback("STOP: {}", item_playback_info(uuid, server.project()));
    // Takes the uuid directly, so no cue lookup comes first; a false is reported as an item that
    // is not loaded.
    if (!server.project().stop_item(uuid)) {
        Logger::warn("STOP item_uuid={} \u2014 item not loaded into engine", uuid);
        return json_err(404, "item not loaded into engine");
    }
    api_response_line(server, request, "POST /api/project/items/{}/stop OK", uuid);
    return json_ok({{"ok", true}});
}

Reply pause_or_resume_route(ControlServer& server, const Request& request, bool pause) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "POST /api/project/items/{}/{}", uuid, pause ? "pause" : "resume");
    // The only source of a 404 here, since the outcome of the pause or resume call is not looked
    // at: pausing a cue that is not playing is still answered with ok.
    const std::optional<audio::CueId> cue_id = loaded_cue_id(server, uuid);
    if (!cue_id) return json_err(404, "item not loaded into engine");
    Logger::playback("{}: {}", pause ? "PAUSE" : "RESUME", item_playback_info(uuid, server.project()));
    // Only a playing (or fading-in) cue pauses, only a paused one resumes.
    if (pause) {
        server.project().pause_cue(*cue_id);
    } else {
        server.project().resume_cue(*cue_id);
    }
    return json_ok({{"ok", true}});
}

Reply seek_route(ControlServer& server, const Request& request, const json& body) {
    const std::string& uuid = request.string_param(0);
    const double seconds = double_or(body, "seconds", 0.0);
    api_request_line(server, request, "POST /api/project/items/{}/seek seconds={:.2f}", uuid, seconds);
    Logger::playback("SEEK: {} \u2192 {:.2f}s", item_playback_info(uuid, server.project()), seconds);
    // Only the binding to a cue is checked, not the engine as in pause and resume, so a bound cue
    // that is no longer loaded still gets an ok. The log shows the seconds as sent, while the seek
    // clamps them: -3 is logged as -3.00 and seeks to 0.
    const std::optional<audio::CueId> cue_id = server.project().item_to_cue_id(uuid);
    if (!cue_id) {
        Logger::warn("SEEK item_uuid={} \u2014 not loaded into engine", uuid);
        return json_err(404, "item not loaded into engine");
    }
    // A cue unloaded since it was bound has nothing to seek.
    server.project().seek_cue(*cue_id, std::max(0.0, seconds));
    return json_ok({{"ok", true}});
}

}  // namespace

std::optional<std::vector<int>> parse_index_path(std::string_view text) {
    std::vector<int> path;
    bool valid = true;
    std::size_t start = 0;
    // Runs one position past the end, so the last token is closed without a separator after it.
    // "1/2,3" gives 1, 2, 3, and "/0//4/" gives 0, 4.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '/' && text[at] != ',') continue;
        // start is at most text.size() here, even after a trailing separator, so substr cannot
        // throw.
        const std::string_view token = text.substr(start, at - start);
        start = at + 1;
        if (token.empty()) continue;
        if (const std::optional<int> value = index_token(token)) {
            path.push_back(*value);
        } else {
            // One bad token refuses the whole path: "1/x" gives nothing, since a shortened path of
            // 1 would name a different item.
            valid = false;
        }
    }
    if (!valid || path.empty()) return std::nullopt;
    return path;
}

// The handlers capture server by reference, so it has to outlive the routes registered here.
void add_item_routes(Router& router, ControlServer& server) {
    router.add(
        {"POST"}, "/api/project/items", [&server](const Request& r) {
            return with_json_body(
                r, [&](const json& body) { return add_route(server, r, body); },
                {.origin = "POST /api/project/items"});
        }, kEdit);
    // Does not clash with an item whose uuid is "reorder": the <string> patterns of the same depth
    // answer only PATCH and DELETE.
    router.add(
        {"POST"}, "/api/project/items/reorder", [&server](const Request& r) {
            return with_json_body(
                r, [&](const json& body) { return reorder_route(server, r, body); },
                {.origin = "POST /api/project/items/reorder"});
        },
        kJsonBody);
    router.add(
        {"PATCH"}, "/api/project/items/<string>", [&server](const Request& r) {
            // BadInputReply holds origin as a view, so the text needs a named string that lives
            // until with_json_body returns; the literals above do not.
            const std::string origin = "PATCH /api/project/items/" + r.string_param(0);
            return with_json_body(
                r, [&](json body) { return patch_route(server, r, std::move(body)); }, {.origin = origin});
        },
        kEdit);
    router.add(
        {"DELETE"}, "/api/project/items/<string>", [&server](const Request& r) { return delete_route(server, r); },
        kBodylessEdit);
    router.add(
        {"POST"}, "/api/project/items/<string>/play", [&server](const Request& r) { return play_route(server, r); },
        kBodylessPlay);
    // A <path> parameter because an index path can itself contain slashes, as in "by-index/2/0/1".
    router.add(
        {"POST"}, "/api/project/items/by-index/<path>",
        [&server](const Request& r) { return by_index_route(server, r); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/stop", [&server](const Request& r) { return stop_route(server, r); },
        kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/pause",
        [&server](const Request& r) { return pause_or_resume_route(server, r, true); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/resume",
        [&server](const Request& r) { return pause_or_resume_route(server, r, false); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/seek", [&server](const Request& r) {
            // Includes the uuid, so the Error line of a refused seek tells which item it was meant
            // for.
            const std::string origin = "POST /api/project/items/" + r.string_param(0) + "/seek";
            return with_json_body(
                r, [&](const json& body) { return seek_route(server, r, body); }, {.origin = origin});
        },
        kJsonBody);
}

}  // namespace tavrosen::net
