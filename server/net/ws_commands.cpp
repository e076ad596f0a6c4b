#include "net/ws_commands.h"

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
    (void)project;
    if (const auto item = message.find("item_uuid"); item != message.end() && item->is_string()) {
        // Not yet: the project state binds no item to an engine cue.
        return std::nullopt;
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
    // A seek keeps the render thread out while the decoder moves.
    table.add("seek", [&engine, &project](const WsCommand& c) { return seek(c, engine, project); },
              {.high_rate = true, .quick = false});
    // Not yet: play, stop, stop_all, go, cue_to_continue, gain, fade,
    // preview_range, set_next_item, set_selection, select_step,
    // set_show_mode and set_locale need the project state's show operations.
    return table;
}

}  // namespace tavrosen::net
