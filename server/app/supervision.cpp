#include "app/supervision.h"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "base/durable_file.h"
#include "base/logger.h"
#include "base/util.h"
#include "core/build_options.h"

namespace tavrosen {
namespace {

constexpr auto kStableRun = std::chrono::seconds(30);
constexpr auto kHeartbeatEvery = std::chrono::seconds(30);
constexpr auto kResumeDelay = std::chrono::seconds(3);
constexpr int kResumeLoadPolls = 601;  // about 120 s at one poll per 200 ms
constexpr double kResumeSeekFromSec = 1.0;

// Test hook: with VEXOR_TEST_RESUME_STATE naming a file, every tick replaces
// it with the process, the tick's number and what the crash handler holds
// from then on,
// so that a test can crash the server once it holds what the test means to
// resume (nothing outside shows it otherwise).
void note_resume_state(std::uint64_t tick, const PlaybackSnapshotView& held) {
    if constexpr (VEXOR_TEST_HOOKS == 0) return;
    static const char* const path = std::getenv("VEXOR_TEST_RESUME_STATE");
    if (path == nullptr || *path == '\0') return;
    const nlohmann::json note = {{"pid", ::getpid()},
                                 {"tick", tick},
                                 {"projectFile", held.project_file},
                                 {"itemUuid", held.item_uuid},
                                 {"positionSec", held.position_sec},
                                 {"paused", held.paused}};
    const std::filesystem::path file(path);
    (void)durable_file::replace(file, file.filename().string() + ".tmp",
                                note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n');
}

}  // namespace

Supervisor::Supervisor(Clock::time_point start, SnapshotSource snapshots, ResumeHooks hooks)
    : start_(start),
      last_heartbeat_(start),
      snapshots_(std::move(snapshots)),
      hooks_(std::move(hooks)) {}

void Supervisor::begin_crash_resume(const CrashResume& resume, Clock::time_point now) {
    std::error_code ec;
    if (!std::filesystem::exists(util::utf8_to_path(resume.project_file), ec)) {
        Logger::warn("Crash-resume: project file no longer exists: '{}'", resume.project_file);
        return;
    }
    Logger::info("Crash-resume: loading project '{}'", resume.project_file);
    if (!hooks_.load_project || !hooks_.load_project(resume.project_file)) {
        Logger::warn("Crash-resume: failed to load '{}'", resume.project_file);
        return;
    }
    if (resume.item_uuid.empty()) return;
    pending_ = PendingResume{resume.item_uuid, resume.position_sec, resume.paused, now + kResumeDelay, 0};
    Logger::info("Crash-resume: will play item '{}' at {:.1f}s once audio loads{}.", resume.item_uuid,
                 resume.position_sec, resume.paused ? ", paused" : "");
}

void Supervisor::drive_resume(Clock::time_point now) {
    PendingResume& p = *pending_;
    if (hooks_.is_audio_loading && hooks_.is_audio_loading()) {
        if (++p.loading_polls == 1) Logger::log(LogLevel::Debug, "Crash-resume: waiting for audio load...");
        if (p.loading_polls >= kResumeLoadPolls) {
            Logger::log(LogLevel::Warn, "Crash-resume: audio load timed out, giving up.");
            pending_.reset();
        }
        return;
    }
    if (now < p.earliest_start) return;
    Logger::info("Crash-resume: playing item '{}'", p.item_uuid);
    // One attempt only, whatever happens.
    if (hooks_.play_item && hooks_.play_item(p.item_uuid)) {
        if (p.position_sec > kResumeSeekFromSec && hooks_.seek_item) hooks_.seek_item(p.item_uuid, p.position_sec);
        if (p.paused && hooks_.pause_item) hooks_.pause_item(p.item_uuid);
    }
    pending_.reset();
}

void Supervisor::tick(Clock::time_point now) {
    if (!guard_reset_ && now - start_ >= kStableRun) {
        reset_crash_restart_guard();
        guard_reset_ = true;
    }
    if (pending_) drive_resume(now);
    // What the engine says now: a position run on by the clock from an
    // older reading would miss every pause, seek and restart since.
    if (snapshots_) {
        const PlaybackSnapshotView s = snapshots_();
        if (!s.project_file.empty()) {
            update_crash_resume_state(s.project_file, s.item_uuid, s.position_sec, s.paused);
            resume_state_held_ = true;
        } else if (resume_state_held_) {
            // The project was closed: a crash from now on must not reopen it.
            update_crash_resume_state({}, {}, 0.0);
            resume_state_held_ = false;
        }
        note_resume_state(++ticks_, resume_state_held_ ? s : PlaybackSnapshotView{});
    }
    if (now - last_heartbeat_ >= kHeartbeatEvery) {
        Logger::log(LogLevel::Debug, "heartbeat \u2014 server running");
        last_heartbeat_ = now;
    }
}

}  // namespace tavrosen
