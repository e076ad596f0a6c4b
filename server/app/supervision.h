#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/crash_recovery.h"
#include "base/util.h"

namespace tavrosen {

// How the supervision loop reaches the live project for a crash-resume.
struct ResumeHooks {
    std::function<bool(const std::string& project_file)> load_project;
    std::function<bool()> is_audio_loading;
    // Starts the item from its own start point, without fade-in.
    std::function<bool(const std::string& item_uuid)> play_item;
    // Moves the item's loaded cue, when it has one, to the position.
    std::function<void(const std::string& item_uuid, double position_sec)> seek_item;
    // Pauses the item's loaded cue, when it has one.
    std::function<void(const std::string& item_uuid)> pause_item;
};

// The project file and the playing (or paused) item, as the crash handler
// keeps them.
struct PlaybackSnapshotView {
    std::string project_file;
    std::string item_uuid;
    double position_sec = 0.0;
    bool paused = false;
};
using SnapshotSource = std::function<PlaybackSnapshotView()>;

// The work of the main thread between start-up and shutdown, one tick every
// 200 ms: the crash counter reset after 30 s, the pending crash-resume, the
// resume state from the project on every tick (the position the engine
// gives, cleared once the project it named is closed) and the heartbeat
// every 30 s.
class Supervisor {
public:
    using Clock = std::chrono::steady_clock;

    Supervisor(Clock::time_point start, SnapshotSource snapshots, ResumeHooks hooks);

    // Reloads the remembered project; when an item was playing, it is played
    // once audio has loaded and at least 3 s have passed (and paused again
    // when it was paused).
    void begin_crash_resume(const CrashResume& resume, Clock::time_point now);

    void tick(Clock::time_point now);

    bool resume_pending() const { return pending_.has_value(); }

private:
    struct PendingResume {
        std::string item_uuid;
        double position_sec = 0.0;
        bool paused = false;
        Clock::time_point earliest_start;
        int loading_polls = 0;
    };

    void drive_resume(Clock::time_point now);

    Clock::time_point start_;
    Clock::time_point last_heartbeat_;
    bool guard_reset_ = false;
    // The crash handler holds a project of this run (cleared when it closes).
    bool resume_state_held_ = false;
    std::uint64_t ticks_ = 0;
    SnapshotSource snapshots_;
    ResumeHooks hooks_;
    std::optional<PendingResume> pending_;
};

// Hooks over the project state and the engine.
template <class State, class Engine>
ResumeHooks project_resume_hooks(State& state, Engine& engine) {
    ResumeHooks h;
    h.load_project = [&state](const std::string& project_file) { return state.load(util::utf8_to_path(project_file)); };
    h.is_audio_loading = [&state] { return state.is_audio_loading(); };
    // Inside the group runs of its groups, so that their ends still follow.
    h.play_item = [&state](const std::string& uuid) { return state.resume_item(uuid, std::nullopt, false); };
    h.seek_item = [&state, &engine](const std::string& uuid, double position_sec) {
        if (auto cue = state.item_to_cue_id(uuid)) {
            if (auto item = engine.find_cue(*cue)) item->seek_seconds(position_sec);
        }
    };
    h.pause_item = [&state, &engine](const std::string& uuid) {
        if (auto cue = state.item_to_cue_id(uuid)) {
            if (auto item = engine.find_cue(*cue)) item->pause();
        }
    };
    return h;
}

template <class State>
SnapshotSource project_snapshot_source(const State& state) {
    return [&state] {
        auto s = state.current_playback_snapshot();
        return PlaybackSnapshotView{s.project_file, s.item_uuid, s.position_sec, s.paused};
    };
}

}  // namespace tavrosen
