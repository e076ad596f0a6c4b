#include "net/routes/item_routes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_reply.h"
#include "net/routes/api_log.h"
#include "net/routes/item_playback_info.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {

using nlohmann::json;

namespace {

// Playback routes take no body; a stray "{}" is tolerated.
const RouteOptions kBodyless{.body_limit = kBodylessRouteLimit};
const RouteOptions kJsonBody{.body_limit = kProjectJsonBodyLimit};

// One token of an index path: a whole base-10 number of 0..INT32_MAX.
std::optional<int> index_token(std::string_view token) {
    std::size_t at = 0;
    while (at < token.size() && std::isspace(static_cast<unsigned char>(token[at]))) ++at;
    bool negative = false;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) negative = token[at++] == '-';
    if (at == token.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < token.size(); ++at) {
        const char c = token[at];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// The engine's object of the item's cue; null when it has none loaded.
std::shared_ptr<audio::PlaybackItem> loaded_cue(ControlServer& server, const std::string& uuid) {
    const std::optional<audio::CueId> cue_id = server.project().item_to_cue_id(uuid);
    if (!cue_id) return nullptr;
    return server.engine().find_cue(*cue_id);
}

// ------------------------------------------------------------ playback

Reply play_route(ControlServer& server, const Request& request) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "{} /api/project/items/{}/play", request.method, uuid);
    Logger::playback("PLAY: {}", item_playback_info(uuid, server.project()));
    if (!server.project().play_item(uuid, -1.0, audio::CueId(), -1.0)) {
        Logger::warn("PLAY item_uuid={} \u2014 item not loaded into engine", uuid);
        return json_err(404, "item not loaded into engine");
    }
    api_response_line(server, request, "{} /api/project/items/{}/play OK", request.method, uuid);
    return json_ok({{"ok", true}});
}

Reply by_index_route(ControlServer& server, const Request& request) {
    const std::string& raw = request.string_param(0);
    api_request_line(server, request, "{} /api/project/items/by-index/{}", request.method, raw);
    const std::optional<std::vector<int>> index = parse_index_path(raw);
    if (!index) {
        Logger::warn("TRIGGER by-index '{}' \u2014 invalid index path", raw);
        return json_err(400, "invalid index path");
    }
    const std::string uuid = server.project().item_uuid_by_index(*index);
    if (uuid.empty()) {
        Logger::warn("TRIGGER by-index '{}' \u2014 no item at that index", raw);
        return json_err(404, "no item at that index");
    }
    Logger::playback("TRIGGER: {}", item_playback_info(uuid, server.project()));
    if (!server.project().trigger_item(uuid, -1.0, audio::CueId(), true)) {
        Logger::warn("TRIGGER by-index '{}' uuid={} \u2014 item not loaded into engine", raw, uuid);
        return json_err(404, "item not loaded into engine");
    }
    api_response_line(server, request, "{} /api/project/items/by-index/{} OK -> uuid={}", request.method, raw, uuid);
    return json_ok({{"ok", true}, {"uuid", uuid}, {"index", *index}});
}

Reply pause_or_resume_route(ControlServer& server, const Request& request, bool pause) {
    const std::string& uuid = request.string_param(0);
    api_request_line(server, request, "POST /api/project/items/{}/{}", uuid, pause ? "pause" : "resume");
    const std::shared_ptr<audio::PlaybackItem> cue = loaded_cue(server, uuid);
    if (!cue) return json_err(404, "item not loaded into engine");
    Logger::playback("{}: {}", pause ? "PAUSE" : "RESUME", item_playback_info(uuid, server.project()));
    // Only a playing (or fading-in) cue pauses, only a paused one resumes.
    if (pause) {
        cue->pause();
    } else {
        cue->resume();
    }
    return json_ok({{"ok", true}});
}

Reply seek_route(ControlServer& server, const Request& request) {
    const std::string& uuid = request.string_param(0);
    try {
        const json body = json::parse(request.body);
        const double seconds = body.value("seconds", 0.0);
        api_request_line(server, request, "POST /api/project/items/{}/seek seconds={:.2f}", uuid, seconds);
        Logger::playback("SEEK: {} \u2192 {:.2f}s", item_playback_info(uuid, server.project()), seconds);
        const std::optional<audio::CueId> cue_id = server.project().item_to_cue_id(uuid);
        if (!cue_id) {
            Logger::warn("SEEK item_uuid={} \u2014 not loaded into engine", uuid);
            return json_err(404, "item not loaded into engine");
        }
        // A cue unloaded since it was bound has nothing to seek.
        if (const auto cue = server.engine().find_cue(*cue_id)) cue->seek_seconds(std::max(0.0, seconds));
        return json_ok({{"ok", true}});
    } catch (const std::exception& e) {
        Logger::error("POST /api/project/items/{}/seek threw: {}", uuid, e.what());
        return json_err(400, e.what());
    }
}

}  // namespace

std::optional<std::vector<int>> parse_index_path(std::string_view text) {
    std::vector<int> path;
    bool valid = true;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '/' && text[at] != ',') continue;
        const std::string_view token = text.substr(start, at - start);
        start = at + 1;
        if (token.empty()) continue;
        if (const std::optional<int> value = index_token(token)) {
            path.push_back(*value);
        } else {
            valid = false;
        }
    }
    if (!valid || path.empty()) return std::nullopt;
    return path;
}

void add_item_routes(Router& router, ControlServer& server) {
    router.add(
        {"POST"}, "/api/project/items/<string>/play", [&server](const Request& r) { return play_route(server, r); },
        kBodyless);
    router.add(
        {"POST"}, "/api/project/items/by-index/<path>",
        [&server](const Request& r) { return by_index_route(server, r); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/pause",
        [&server](const Request& r) { return pause_or_resume_route(server, r, true); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/resume",
        [&server](const Request& r) { return pause_or_resume_route(server, r, false); }, kBodyless);
    router.add(
        {"POST"}, "/api/project/items/<string>/seek", [&server](const Request& r) { return seek_route(server, r); },
        kJsonBody);
}

}  // namespace tavrosen::net
