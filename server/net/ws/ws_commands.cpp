/*
 * Builds the table of client commands, from play, stop and seek to gain, fades, selection and
 * locale. A handler reads its members from the parsed JSON, works out which cue or item is meant,
 * calls the project state and returns a WsOutcome: done, failed with a text for the client, or a
 * ready reply. Handlers keep no state between calls. The lambdas registered at the end hold the
 * engine and the project by reference, so both must outlive the table.
 */
#include "net/ws/ws_commands.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/json_numbers.h"
#include "net/routes/item_playback_info.h"
#include "net/routes/operator_routes.h"
#include "net/routes/selection_anchors.h"
#include "net/routes/transport_routes.h"

namespace tavrosen::net {

namespace {

using nlohmann::json;

// The member when it is present and a string.
const std::string* string_member(const json& message, const char* key) {
    // The pointer refers into the message and is good only while the message lives. A member of
    // another type counts as missing, so {"item_uuid": 5} gives a null pointer.
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The cue a command names: the item's cue when "item_uuid" is a string (no
// fallback to "cue_id"), else "cue_id" when it is a string.
std::optional<audio::CueId> resolve_cue_target(const json& message, const core::ProjectState& project) {
    // An item_uuid that yields no cue ends the search with an empty result, even if the same
    // message carries a usable cue_id.
    if (const std::string* item = string_member(message, "item_uuid")) return project.item_to_cue_id(*item);
    if (const std::string* cue = string_member(message, "cue_id")) return audio::CueId(*cue);
    return std::nullopt;
}

// A high-rate command's own lines go to Debug (formatted only when kept).
template <typename... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
    // Only the formatting is saved: arguments such as target->str() are evaluated at the call
    // whatever the level.
    if (Logger::min_level() <= LogLevel::Debug) Logger::debug(format, std::forward<Args>(args)...);
}

// One body serves both commands: the flag picks the call and the log word, while failure texts
// take their prefix from the message's type, as in "pause: no valid cue target".
WsOutcome pause_or_resume(const WsCommand& command, core::ProjectState& project, bool pause) {
    const std::string& type = command.type;
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        Logger::warn("WS {}: no valid cue target", type);
        return WsOutcome::failed(type + ": no valid cue target");
    }
    // Only a playing (or fading-in) cue pauses, only a paused one resumes;
    // either way the command is done when the engine holds the cue.
    if (!(pause ? project.pause_cue(*target) : project.resume_cue(*target))) {
        Logger::warn("WS {}: cue_id={} not live in engine", type, target->str());
        return WsOutcome::failed(type + ": cue not loaded into engine");
    }
    Logger::playback("{} cue_id={}", pause ? "PAUSE" : "RESUME", target->str());
    return WsOutcome::done();
}

WsOutcome seek(const WsCommand& command, core::ProjectState& project) {
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        debug_line("WS seek: no valid cue target");
        return WsOutcome::failed("seek: no valid cue target");
    }
    // A seek without "seconds" goes to position 0.0 instead of failing.
    double seconds = 0.0;
    if (const auto member = command.message.find("seconds"); member != command.message.end()) {
        seconds = to_double(*member);
    }
    debug_line("SEEK {:.2f}s → cue_id={}", seconds, target->str());
    if (!project.seek_cue(*target, seconds)) {
        debug_line("WS seek: cue_id={} not live in engine", target->str());
        return WsOutcome::failed("seek: cue not loaded into engine");
    }
    return WsOutcome::done();
}

// The cue a gain or fade command names, loaded in the engine; else the
// command's failure.
std::optional<audio::CueId> loaded_target(const WsCommand& command, audio::AudioEngine& engine,
                                          const core::ProjectState& project, WsOutcome& failure) {
    // Writes failure only when it returns no cue, so callers must test the result before they look
    // at failure.
    const auto target = resolve_cue_target(command.message, project);
    if (!target) {
        failure = WsOutcome::failed(command.type + ": no valid cue target");
        return std::nullopt;
    }
    // Gain and fade read no result from the setters they call next, so this look-up is what tells
    // a client that its cue is not loaded.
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
    // A starting value only: whenever loaded_target returns no cue it has overwritten this, so the
    // early return below cannot report done.
    WsOutcome failure = WsOutcome::done();
    const auto cue = loaded_target(command, engine, project, failure);
    if (!cue) return failure;
    float db = 0.0f;
    if (const auto member = command.message.find("db"); member != command.message.end()) {
        // Out-of-range values are held, not refused: a converted 20 becomes 12 and -200 becomes
        // -120. Without "db" the cue is set to 0 dB.
        db = std::clamp(to_gain_db(*member, "gain: db"), kMinGainDb, kMaxGainDb);
    }
    debug_line("Client ({}) -> Server ({}) : WS gain cue_id={} db={:.1f}", command.remote_address,
               command.server_label, cue->str(), db);
    project.set_cue_gain_db(*cue, db);
    return WsOutcome::done();
}

// Writes both fades each time. A message with only "in_ms" thus also sets the fade-out to 0, so a
// client that changes one must send the other along.
WsOutcome fade(const WsCommand& command, audio::AudioEngine& engine, core::ProjectState& project) {
    WsOutcome failure = WsOutcome::done();
    const auto cue = loaded_target(command, engine, project, failure);
    if (!cue) return failure;
    // A missing member sets that fade to 0 ms.
    std::int64_t in_ms = 0;
    std::int64_t out_ms = 0;
    if (const auto member = command.message.find("in_ms"); member != command.message.end()) {
        in_ms = to_fade_ms(*member, "fade: in_ms");
    }
    // Both members are converted before either fade is set, so a conversion that throws leaves the
    // cue as it was.
    if (const auto member = command.message.find("out_ms"); member != command.message.end()) {
        out_ms = to_fade_ms(*member, "fade: out_ms");
    }
    Logger::api_request("Client ({}) -> Server ({}) : WS fade cue_id={} in={}ms out={}ms", command.remote_address,
                        command.server_label, cue->str(), in_ms, out_ms);
    project.set_cue_fade_in(*cue, in_ms);
    project.set_cue_fade_out(*cue, out_ms);
    return WsOutcome::done();
}

// Plays in one of three ways: the item named by item_uuid, the item that owns the cue named by
// cue_id, or, for a cue without an item, the cue itself. A string item_uuid settles the choice
// even if that item cannot be played, and start_seconds is read only on that path.
WsOutcome play(const WsCommand& command, core::ProjectState& project) {
    const json& message = command.message;
    if (const std::string* uuid = string_member(message, "item_uuid")) {
        Logger::playback("PLAY: {}", item_playback_info(*uuid, project));
        const auto start = message.find("start_seconds");
        if (start == message.end()) {
            if (!project.trigger_item(*uuid, -1.0, {}, true)) return WsOutcome::failed("play: item not loaded into engine");
            return WsOutcome::done();
        }
        if (!start->is_number()) return WsOutcome::failed("play: start_seconds must be a number");
        const double seconds = to_double(*start);
        // NaN < 0.0 is false, so the isfinite test is needed to refuse NaN as well as infinity.
        if (!std::isfinite(seconds) || seconds < 0.0) return WsOutcome::failed("play: invalid start_seconds");
        if (!project.item_to_cue_id(*uuid)) return WsOutcome::failed("play: start_seconds requires an audio item");
        // Minus zero passes the check above because -0.0 < 0.0 is false; the sum -0.0 + 0.0 is
        // 0.0, which drops the sign, and other values are unchanged.
        if (!project.play_item(*uuid, -1.0, {}, seconds + 0.0)) {  // + 0.0: minus zero is the start
            return WsOutcome::failed("play: item not loaded into engine");
        }
        return WsOutcome::done();
    }
    const auto target = resolve_cue_target(message, project);
    if (!target) {
        Logger::warn("WS play: no valid cue target in message");
        return WsOutcome::failed("play: no valid cue target");
    }
    if (const auto item = project.cue_to_item_uuid(*target)) {
        Logger::playback("PLAY: {}", item_playback_info(*item, project));
        // The -1.0 in the place of the start position lies outside what the start_seconds check
        // accepts, so it cannot be confused with a start chosen by a client.
        if (!project.play_item(*item, -1.0, {}, -1.0)) return WsOutcome::failed("play: item not loaded into engine");
        return WsOutcome::done();
    }
    Logger::playback("PLAY: cue_id={} (orphan)", target->str());
    if (!project.play_cue(*target)) return WsOutcome::failed("play: cue not loaded into engine");
    return WsOutcome::done();
}

WsOutcome stop(const WsCommand& command, core::ProjectState& project) {
    const json& message = command.message;
    // Shared by both ways to an item, so that stopping by item_uuid and stopping by the cue of
    // that item log and fail alike.
    auto stop_item = [&project](const std::string& uuid) {
        Logger::playback("STOP: {}", item_playback_info(uuid, project));
        if (!project.stop_item(uuid)) return WsOutcome::failed("stop: item not loaded into engine");
        return WsOutcome::done();
    };
    if (const std::string* uuid = string_member(message, "item_uuid")) return stop_item(*uuid);
    const auto target = resolve_cue_target(message, project);
    if (!target) {
        Logger::warn("WS stop: no valid cue target in message");
        return WsOutcome::failed("stop: no valid cue target");
    }
    if (const auto item = project.cue_to_item_uuid(*target)) return stop_item(*item);
    Logger::playback("STOP: cue_id={} (orphan)", target->str());
    // With the cue's own fade-out.
    if (!project.stop_cue(*target)) return WsOutcome::failed("stop: cue not loaded into engine");
    return WsOutcome::done();
}

WsOutcome stop_all(const WsCommand& command, core::ProjectState& project) {
    // Stays empty when "fade_ms" is missing or not a number, null included; stop_all_cues then
    // gets no value, which the log line calls the project default.
    std::optional<long long> fade_ms;
    if (const auto member = command.message.find("fade_ms");
        member != command.message.end() && member->is_number()) {
        fade_ms = to_int64(*member, "stop_all: fade_ms");
    }
    Logger::playback("STOP ALL (fade {})", fade_ms ? fmt::format("{}ms", *fade_ms) : std::string("project default"));
    project.stop_all_cues(fade_ms);
    return WsOutcome::done();
}

WsOutcome go(core::ProjectState& project) {
    if (run_go(project).empty()) {
        Logger::warn("WS go: nothing armed or derivable to play");
        return WsOutcome::failed("nothing armed to GO to");
    }
    return WsOutcome::done();
}

WsOutcome cue_to_continue(const WsCommand& command, core::ProjectState& project) {
    // value() falls back to the empty string only for a missing member. A member of another type
    // makes it throw the JSON library's type error, which the command channel turns into a failure
    // with that text.
    const std::string uuid = command.message.value("item_uuid", std::string());
    if (uuid.empty()) return WsOutcome::failed("cue_to_continue: missing item_uuid");
    if (!project.cue_to_continue(uuid)) return WsOutcome::failed("cue_to_continue: item cannot be cued");
    Logger::playback("CUE TO CONTINUE: {}", item_playback_info(uuid, project));
    return WsOutcome::done();
}

WsOutcome preview_range(const WsCommand& command, core::ProjectState& project) {
    const json& message = command.message;
    const double in = double_or(message, "in_seconds", -1.0);
    const double out = double_or(message, "out_seconds", -1.0);
    using Range = core::Preview::RangeResult;
    // The loop flag is handed over as a callback, so "loop" is read only if set_preview_range asks
    // for it. A "loop" that is not a boolean throws from inside that call.
    switch (project.set_preview_range(in, out, [&] { return message.value("loop", false); })) {
        case Range::Set: return WsOutcome::done();
        case Range::NoPreview: return WsOutcome::failed("preview_range: no preview cue");
        case Range::InvalidRange: return WsOutcome::failed("preview_range: invalid In/Out range");
        case Range::NotLoaded: return WsOutcome::failed("preview_range: preview cue not loaded into engine");
    }
    // Reached only by a result outside the four cases above; a new enumerator without its own case
    // would be reported as done.
    return WsOutcome::done();
}

// An empty string clears the override, so a missing or non-string member has to be refused: read
// as empty, it would clear by accident.
WsOutcome set_next_item(const WsCommand& command, core::ProjectState& project) {
    const std::string* uuid = string_member(command.message, "item_uuid");
    if (uuid == nullptr) return WsOutcome::failed("set_next_item: item_uuid must be a string");
    if (!project.set_next_item_override(*uuid, true)) return WsOutcome::failed("set_next_item: target does not exist");
    if (uuid->empty()) {
        Logger::playback("SET NEXT: <clear>");
    } else {
        Logger::playback("SET NEXT: {}", item_playback_info(*uuid, project));
    }
    return WsOutcome::done();
}

WsOutcome set_selection(const WsCommand& command, core::ProjectState& project) {
    const std::string* member = string_member(command.message, "item_uuid");
    // Unlike in set_next_item, a missing or non-string item_uuid is taken as the empty uuid and
    // passed on.
    const std::string uuid = member != nullptr ? *member : std::string();
    // The project state refuses such a uuid without saying so; the client
    // must not take it as selected.
    if (uuid.size() > core::ProjectState::kMaxItemUuidBytes) {
        return WsOutcome::failed(
            fmt::format("set_selection: item_uuid exceeds {} characters", core::ProjectState::kMaxItemUuidBytes));
    }
    project.set_selected_item(uuid);  // false only when unchanged
    return WsOutcome::done();
}

WsOutcome select_step(const WsCommand& command, audio::AudioEngine& engine, core::ProjectState& project) {
    std::int32_t delta = 0;
    if (const auto member = command.message.find("delta"); member != command.message.end()) {
        delta = to_int32(*member, "select_step: delta");
    }
    // A message without "delta" ends here too, since delta then still has its starting value 0.
    if (delta == 0) return WsOutcome::failed("select_step: delta must be non-zero");
    project.step_selection(delta, selection_anchors(engine, project));
    return WsOutcome::done();
}

// Sets the mode when "enabled" is a boolean and flips it otherwise. A repeated flip undoes the
// first, unless both messages carry the same command_id and the channel still has the recorded
// reply to answer from.
WsOutcome set_show_mode(const WsCommand& command, core::ProjectState& project) {
    if (const auto member = command.message.find("enabled");
        member != command.message.end() && member->is_boolean()) {
        project.set_show_mode(member->get<bool>());
    } else {
        project.toggle_show_mode();
    }
    return WsOutcome::done();
}

WsOutcome set_locale(const WsCommand& command, core::ProjectState& project) {
    const std::string* locale = string_member(command.message, "locale");
    if (locale == nullptr || locale->empty()) return WsOutcome::failed("set_locale: locale must be a non-empty string");
    // Too long, or with a control character: not stored.
    if (!project.set_ui_locale(*locale)) return WsOutcome::failed("set_locale: " + locale_refusal());
    return WsOutcome::done();
}

}  // namespace

// WsEndpoint runs quick commands on the client's network thread, so a handler that may wait long
// must not carry that trait. The ping handler returns a ready reply, which is sent even without a
// command_id; a plain done without one sends nothing.
WsCommandTable make_ws_commands(audio::AudioEngine& engine, core::ProjectState& project) {
    WsCommandTable table;
    // Quick: lock-free transport changes and look-ups under brief locks.
    const WsCommandTable::Traits quick{.high_rate = false, .quick = true};
    // A keep-alive that clients send all the time: logged at debug level.
    table.add("ping", [](const WsCommand&) { return WsOutcome::reply(R"({"type":"pong"})"); },
              {.high_rate = true, .quick = true});
    table.add("pause", [&project](const WsCommand& c) { return pause_or_resume(c, project, true); }, quick);
    table.add("resume", [&project](const WsCommand& c) { return pause_or_resume(c, project, false); }, quick);
    // A seek keeps the render thread out while the decoder moves; gain and
    // fade go through the project state's lock.
    table.add("seek", [&project](const WsCommand& c) { return seek(c, project); },
              {.high_rate = true, .quick = false});
    table.add("gain", [&engine, &project](const WsCommand& c) { return gain(c, engine, project); },
              {.high_rate = true, .quick = false});
    table.add("fade", [&engine, &project](const WsCommand& c) { return fade(c, engine, project); });
    // Through the project state's locks: never on a network thread.
    table.add("play", [&project](const WsCommand& c) { return play(c, project); });
    table.add("stop", [&project](const WsCommand& c) { return stop(c, project); });
    table.add("stop_all", [&project](const WsCommand& c) { return stop_all(c, project); });
    table.add("go", [&project](const WsCommand&) { return go(project); });
    table.add("cue_to_continue", [&project](const WsCommand& c) { return cue_to_continue(c, project); });
    table.add("preview_range", [&project](const WsCommand& c) { return preview_range(c, project); });
    table.add("set_next_item", [&project](const WsCommand& c) { return set_next_item(c, project); });
    table.add("set_selection", [&project](const WsCommand& c) { return set_selection(c, project); });
    // Arrow keys held down on the client.
    table.add("select_step", [&engine, &project](const WsCommand& c) { return select_step(c, engine, project); },
              {.high_rate = true, .quick = false});
    table.add("set_show_mode", [&project](const WsCommand& c) { return set_show_mode(c, project); });
    table.add("set_locale", [&project](const WsCommand& c) { return set_locale(c, project); });
    return table;
}

}  // namespace tavrosen::net
