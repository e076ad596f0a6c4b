#include "net/routes/cue_routes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/util.h"
#include "audio/decode/local_media_file.h"
#include "audio/dsp/gain.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_numbers.h"
#include "net/http/json_reply.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// A cue can be made no louder than the master bus allows: a request must
// never put an unbounded gain on a playing cue.
constexpr float kCueGainMaxDb = 12.0f;

// LTC frame-rate codes 0..4: 24, 25, 29.97, 29.97 drop-frame, 30.
constexpr std::array<std::int64_t, 5> kFpsInt = {24, 25, 30, 30, 30};
constexpr std::array<double, 5> kFps = {24.0, 25.0, 30000.0 / 1001.0, 30000.0 / 1001.0, 30.0};

// One "%d" field as sscanf reads it: blanks, a sign, digits. Refuses a
// number beyond int, which sscanf would leave undefined.
bool read_int_field(std::string_view text, std::size_t& pos, std::int64_t& out) {
    std::size_t i = pos;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) throw NumberOutOfRange("start_timecode is out of range");
    }
    if (i == digits) return false;
    if (negative) value = -value;
    if (value > 2147483647LL) throw NumberOutOfRange("start_timecode is out of range");
    out = value;
    pos = i;
    return true;
}

// "HH:MM:SS:FF", or "HH:MM:SS;FF" with the drop-frame separator, as an
// offset in nanoseconds at the code's rate. Fields that are missing count
// as 0; frames are clamped to the rate, the others are taken as written.
// Drop-frame is counted like 29.97 non-drop: no frame numbers are skipped.
std::int64_t timecode_offset_ns(std::string_view text, std::int32_t fps_code) {
    std::array<std::int64_t, 4> field = {0, 0, 0, 0};
    std::size_t pos = 0;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (k > 0) {
            if (pos >= text.size()) break;
            const char sep = text[pos];
            if (!(sep == ':' || (k == 3 && sep == ';'))) break;
            ++pos;
        }
        if (!read_int_field(text, pos, field[k])) break;
    }
    const auto index = static_cast<std::size_t>(std::clamp<std::int32_t>(fps_code, 0, 4));
    const std::int64_t nominal = kFpsInt[index];
    const std::int64_t frames = std::clamp<std::int64_t>(field[3], 0, nominal - 1);
    const std::int64_t total = nominal * (field[0] * 3600 + field[1] * 60 + field[2]) + frames;
    const double ns = static_cast<double>(total) / kFps[index] * 1e9;
    if (!(ns >= -0x1p63 && ns < 0x1p63)) throw NumberOutOfRange("start_timecode is out of range");
    return static_cast<std::int64_t>(ns);
}

audio::CueId path_cue_id(const Request& request) { return audio::CueId(request.string_param(0)); }

Reply list_cues(ControlServer& server) {
    json list = json::array();
    for (const core::CueMeta& cue : server.project().list_cues()) list.push_back(cue_to_json(cue, server.engine()));
    return json_ok(list);
}

Reply add_cue(ControlServer& server, const json& body) {
    const std::string file_text = body.at("file_path").get<std::string>();
    if (auto refused = path_text_refusal("file_path", file_text)) return json_err(400, *refused);
    const std::filesystem::path file = util::utf8_to_path(file_text);
    std::string display_name = body.value("display_name", std::string());
    if (!audio::is_local_media_file(file)) return json_err(400, "failed to load file");
    const audio::CueId id = server.project().add_cue_from_file(file, std::move(display_name));
    if (id.empty()) return json_err(400, "failed to load file");
    if (const auto cue = server.project().find_cue(id)) return json_ok(cue_to_json(*cue, server.engine()));
    return json_ok({{"id", id.str()}});
}

Reply get_cue(ControlServer& server, const Request& request) {
    const auto cue = server.project().find_cue(path_cue_id(request));
    if (!cue) return json_err(404, "not found");
    return json_ok(cue_to_json(*cue, server.engine()));
}

Reply remove_cue(ControlServer& server, const Request& request) {
    const audio::CueId id = path_cue_id(request);
    if (!server.project().find_cue(id)) return json_err(404, "not found");
    // A project item's cue stays: it goes only with its item.
    server.project().remove_cue(id);
    return json_ok_true();
}

Reply play_or_stop(ControlServer& server, const Request& request, bool play) {
    const audio::CueId id = path_cue_id(request);
    // Through the project state: a stop of a cue bound to an item also
    // drops that item's record and ducks, so nothing plays on ducked behind it.
    if (!(play ? server.project().play_cue(id) : server.project().stop_cue(id))) return json_err(404, "not found");
    return json_ok_true();
}

// The setters below answer {"ok": true} for an id that names no cue: they
// then change nothing.
Reply set_gain(ControlServer& server, const audio::CueId& id, const json& body) {
    const float db = std::clamp(gain_db_or(body, "db", 0.0f), audio::kSilenceDb, kCueGainMaxDb);
    server.project().set_cue_gain_db(id, db);
    return json_ok_true();
}

Reply set_fades(ControlServer& server, const audio::CueId& id, const json& body) {
    // Both are read before either is set, so a refused request changes nothing.
    const std::int64_t in_ms = fade_ms_or(body, "in_ms", 0);
    const std::int64_t out_ms = fade_ms_or(body, "out_ms", 0);
    server.project().set_cue_fade_in(id, in_ms);
    server.project().set_cue_fade_out(id, out_ms);
    return json_ok_true();
}

Reply set_ltc(ControlServer& server, const audio::CueId& id, const json& body) {
    const bool enabled = body.value("enabled", false);
    const std::int32_t fps = int32_or(body, "fps", 4);
    std::int64_t offset_ns = int64_or(body, "offset_ns", 0);
    const std::string timecode = body.value("start_timecode", std::string("00:00:00:00"));
    if (body.contains("start_timecode")) offset_ns = timecode_offset_ns(timecode, fps);
    // The record keeps the code as sent; the engine gets 4 for a code beyond 0..3.
    server.project().set_cue_ltc(id, enabled, fps, offset_ns);
    return json_ok_true();
}

// A POST "/api/cues/<id>/..." setter: the id and the parsed body.
template <typename Set>
RouteHandler cue_setter(ControlServer& server, Set set) {
    return [&server, set](const Request& request) {
        return with_json_body(request, [&](const json& body) { return set(server, path_cue_id(request), body); });
    };
}

}  // namespace

json cue_to_json(const core::CueMeta& cue, const audio::AudioEngine& engine) {
    json out = {{"id", cue.id.str()},
                {"display_name", cue.display_name},
                {"file_path", cue.file_path.string()},
                {"artist", cue.artist},
                {"title", cue.title},
                {"duration_sec", cue.duration_sec},
                {"gain_db", static_cast<double>(cue.gain_db)},
                {"fade_in_ms", cue.fade_in_ms},
                {"fade_out_ms", cue.fade_out_ms},
                {"ltc",
                 {{"enabled", cue.ltc_enabled},
                  {"fps", cue.ltc_fps},
                  {"offset_ns", cue.ltc_offset_ns},
                  {"start_timecode", cue.ltc_start_timecode}}}};
    if (const auto item = engine.find_cue(cue.id)) {
        const audio::PlaybackStats stats = item->stats();
        out["transport"] = static_cast<int>(stats.state);
        out["playhead_seconds"] = stats.position_seconds;
        out["source_channels"] = stats.source_channels;
        out["file_loaded"] = stats.loaded;
        out["decode_error"] = stats.decode_error;
        out["decoder_result"] = stats.decode_error_code;
        out["read_ahead_underruns"] = stats.underruns;
        out["read_ahead_blocks"] = stats.buffered_blocks;
    }
    return out;
}

void add_cue_routes(Router& router, ControlServer& server) {
    const RouteOptions no_body{.body_limit = kBodylessRouteLimit};
    const RouteOptions json_body{.body_limit = kJsonBodyLimit};
    router.add({"GET"}, "/api/cues", [&server](const Request&) { return list_cues(server); }, no_body);
    // Loading decodes the start of the file and reads its tags; removing
    // may delete a staged clip.
    router.add({"POST"}, "/api/cues",
               [&server](const Request& request) {
                   return with_json_body(request, [&](const json& body) { return add_cue(server, body); });
               },
               {.slow = true, .body_limit = kJsonBodyLimit});
    router.add({"GET"}, "/api/cues/<string>", [&server](const Request& request) { return get_cue(server, request); },
               no_body);
    router.add({"DELETE"}, "/api/cues/<string>",
               [&server](const Request& request) { return remove_cue(server, request); },
               {.slow = true, .body_limit = kBodylessRouteLimit});
    // The bodies of play and stop are not read.
    router.add({"POST"}, "/api/cues/<string>/play",
               [&server](const Request& request) { return play_or_stop(server, request, true); }, json_body);
    router.add({"POST"}, "/api/cues/<string>/stop",
               [&server](const Request& request) { return play_or_stop(server, request, false); }, json_body);
    router.add({"POST"}, "/api/cues/<string>/gain", cue_setter(server, set_gain), json_body);
    router.add({"POST"}, "/api/cues/<string>/fade", cue_setter(server, set_fades), json_body);
    router.add({"POST"}, "/api/cues/<string>/ltc", cue_setter(server, set_ltc), json_body);
}

}  // namespace tavrosen::net
