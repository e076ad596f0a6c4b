#include "net/ws_commands.h"

#include <algorithm>
#include <optional>

#include "app/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"

namespace tavrosen::net {

namespace {

using nlohmann::json;

// The cue a command names: the item's cue when "item_uuid" is a string (no
// fallback to "cue_id"), else "cue_id" when it is a string.
std::optional<audio::CueId> resolve_cue_target(const json& message, const core::ProjectState& project) {
    if (const auto item = message.find("item_uuid"); item != message.end() && item->is_string()) {
        return project.item_to_cue_id(item->get<std::string>());
    }
    if (const auto cue = message.find("cue_id"); cue != message.end() && cue->is_string()) {
        return audio::CueId(cue->get<std::string>());
    }
    return std::nullopt;
}

// A high-rate command's own lines go to Debug (formatted only when kept).
template <typename... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
    if (Logger::min_level() <= LogLevel::Debug) Logger::debug(format, std::forward<Args>(args)...);
}

WsOutcome pause_or_resume(const WsCommand& command, audio::AudioEngine& engine, const core::ProjectState& project,
                          bool pause) {
    const std::string& type = command.type;
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        Logger::warn("WS {}: no valid cue target", type);
        return WsOutcome::failed(type + ": no valid cue target");
    }
    const auto item = engine.find_cue(*target);
    if (!item) {
        Logger::warn("WS {}: cue_id={} not live in engine", type, target->str());
        return WsOutcome::failed(type + ": cue not loaded into engine");
    }
    Logger::playback("{} cue_id={}", pause ? "PAUSE" : "RESUME", target->str());
    if (pause) {
        item->pause();
    } else {
        item->resume();
    }
    return WsOutcome::done();
}

WsOutcome seek(const WsCommand& command, audio::AudioEngine& engine, const core::ProjectState& project) {
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        debug_line("WS seek: no valid cue target");
        return WsOutcome::failed("seek: no valid cue target");
    }
    double seconds = 0.0;
    if (const auto member = command.message.find("seconds"); member != command.message.end()) {
        seconds = ws_double(*member, "seek: seconds");
    }
    debug_line("SEEK {:.2f}s → cue_id={}", seconds, target->str());
    const auto item = engine.find_cue(*target);
    if (!item) {
        debug_line("WS seek: cue_id={} not live in engine", target->str());
        return WsOutcome::failed("seek: cue not loaded into engine");
    }
    item->seek_seconds(seconds);
    return WsOutcome::done();
}

// The cue a gain or fade command names, loaded in the engine; else the
// command's failure.
std::optional<audio::CueId> loaded_target(const WsCommand& command, audio::AudioEngine& engine,
                                          const core::ProjectState& project, WsOutcome& failure) {
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        failure = WsOutcome::failed(command.type + ": no valid cue target");
        return std::nullopt;
    }
    if (!engine.find_cue(*target)) {
        failure = WsOutcome::failed(command.type + ": cue not loaded into engine");
        return std::nullopt;
    }
    return target;
}

// The gain is held to the master's range, as the cue routes hold it.
constexpr float kMinGainDb = -120.0f;
constexpr float kMaxGainDb = 12.0f;

WsOutcome gain(const WsCommand& command, audio::AudioEngine& engine, core::ProjectState& project) {
    WsOutcome failure = WsOutcome::done();
    const auto cue = loaded_target(command, engine, project, failure);
    if (!cue) return failure;
    float db = 0.0f;
    if (const auto member = command.message.find("db"); member != command.message.end()) {
        db = std::clamp(ws_float(*member, "gain: db"), kMinGainDb, kMaxGainDb);
    }
    debug_line("Client ({}) -> Server ({}) : WS gain cue_id={} db={:.1f}", command.remote_address,
               command.server_label, cue->str(), db);
    project.set_cue_gain_db(*cue, db);
    return WsOutcome::done();
}

WsOutcome fade(const WsCommand& command, audio::AudioEngine& engine, core::ProjectState& project) {
    WsOutcome failure = WsOutcome::done();
    const auto cue = loaded_target(command, engine, project, failure);
    if (!cue) return failure;
    // A missing member sets that fade to 0 ms.
    std::int64_t in_ms = 0;
    std::int64_t out_ms = 0;
    if (const auto member = command.message.find("in_ms"); member != command.message.end()) {
        in_ms = ws_int64(*member, "fade: in_ms");
    }
    if (const auto member = command.message.find("out_ms"); member != command.message.end()) {
        out_ms = ws_int64(*member, "fade: out_ms");
    }
    Logger::api_request("Client ({}) -> Server ({}) : WS fade cue_id={} in={}ms out={}ms", command.remote_address,
                        command.server_label, cue->str(), in_ms, out_ms);
    project.set_cue_fade_in(*cue, in_ms);
    project.set_cue_fade_out(*cue, out_ms);
    return WsOutcome::done();
}

}  // namespace

WsCommandTable make_ws_commands(audio::AudioEngine& engine, core::ProjectState& project) {
    WsCommandTable table;
    // Quick: lock-free transport changes and look-ups under brief locks.
    const WsCommandTable::Traits quick{.high_rate = false, .quick = true};
    table.add("ping", [](const WsCommand&) { return WsOutcome::reply(R"({"type":"pong"})"); }, quick);
    table.add(
        "pause", [&engine, &project](const WsCommand& c) { return pause_or_resume(c, engine, project, true); }, quick);
    table.add(
        "resume", [&engine, &project](const WsCommand& c) { return pause_or_resume(c, engine, project, false); },
        quick);
    // A seek keeps the render thread out while the decoder moves; gain and
    // fade go through the project state's lock.
    table.add("seek", [&engine, &project](const WsCommand& c) { return seek(c, engine, project); },
              {.high_rate = true, .quick = false});
    table.add("gain", [&engine, &project](const WsCommand& c) { return gain(c, engine, project); },
              {.high_rate = true, .quick = false});
    table.add("fade", [&engine, &project](const WsCommand& c) { return fade(c, engine, project); });
    // Not yet: play, stop, stop_all, go, cue_to_continue, preview_range,
    // set_next_item, set_selection, select_step, set_show_mode and
    // set_locale need the project state's show operations and operator state.
    return table;
}

}  // namespace tavrosen::net
