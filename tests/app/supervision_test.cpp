/*
 * Drives Supervisor with times computed from a start point, so waits of seconds or minutes pass
 * without sleeping. One group of tests crashes a forked child after a run of ticks and reads the
 * resume file it leaves. Another hands a resume state to begin_crash_resume, keeps ticking, and
 * compares the hook calls FakeShow recorded, in order. The rest cover the crash counter, the
 * per-tick snapshot and the heartbeat. The crash handler's settings and the log level are
 * process-wide, so tests that change them in the parent put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "base/logger.h"
#include "app/supervision.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

using namespace std::chrono_literals;
using Clock = Supervisor::Clock;
using test::read_text_file;
using test::TempDir;

// Stands in for the project state and the engine.
struct FakeShow {
    bool load_ok = true;
    int loading_polls_left = 0;  // is_audio_loading answers true this many times
    bool play_ok = true;
    // Hook calls with their arguments, in the order made; loading polls are not recorded.
    std::vector<std::string> calls;

    // The hooks are positional: load, is loading, play, seek, pause. They capture this, so the
    // FakeShow must outlive the Supervisor holding them, which is why tests declare it first. Once
    // loading_polls_left is used up it goes negative and the answer stays false.
    ResumeHooks hooks() {
        return {[this](const std::string& p) {
                    calls.push_back("load " + p);
                    return load_ok;
                },
                [this] { return loading_polls_left-- > 0; },
                [this](const std::string& uuid) {
                    calls.push_back("play " + uuid);
                    return play_ok;
                },
                [this](const std::string& uuid, double sec) { calls.push_back(fmt::format("seek {} {}", uuid, sec)); },
                [this](const std::string& uuid) { calls.push_back("pause " + uuid); }};
    }
};

// Ticks every 200 ms from start until the given time.
void run_until(Supervisor& s, Clock::time_point start, Clock::duration until) {
    // The first tick is at 200 ms, not at start, and until itself is included when it is a
    // multiple of 200 ms. A second call with the same start begins at 200 ms again instead of
    // carrying on.
    for (auto t = 200ms; t <= until; t += 200ms) s.tick(start + t);
}

// Takes both streams, so a test need not know which one the logger uses; stdout's text comes first
// whatever the real order was. Calls cannot be nested, since gtest allows one capture per stream
// at a time. Some callers drop the result just to keep the test output quiet.
std::string captured_log(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

// The resume file a crash writes once the supervision loop has ticked every
// 200 ms up to crash_at, the snapshots taken from snapshot(seconds since the
// start); null when it wrote none.
nlohmann::json resume_file_after_crash(const std::function<PlaybackSnapshotView(double)>& snapshot,
                                       Clock::duration crash_at) {
    TempDir dir;
    const std::filesystem::path resume = dir / ".crash-resume.json";
    // The crash happens in a child process, so the test itself lives on to read the file.
    const int code = test::run_in_fork([&] {
        set_crash_exe_info({}, {}, resume);  // no executable: no restart
        install_crash_handlers(dir / "crash-logs");
        const Clock::time_point t0 = Clock::now();
        Clock::time_point now = t0;
        // The snapshot lambda reads now by reference, and the loop moves now before each tick, so
        // a snapshot sees the time of the tick that asks for it. With crash_at at 7600 ms the last
        // one is taken at 7.6 s.
        Supervisor s(t0, [&] { return snapshot(std::chrono::duration<double>(now - t0).count()); }, {});
        for (now = t0 + 200ms; now <= t0 + crash_at; now += 200ms) s.tick(now);
        std::raise(SIGSEGV);
        return 0;
    });
    // A child that got past the raise would return 0.
    EXPECT_EQ(code, -1);
    // Becomes a JSON null, which callers test with is_null to tell a missing file from a written
    // one.
    if (!std::filesystem::exists(resume)) return nullptr;
    return nlohmann::json::parse(read_text_file(resume));
}

TEST(CrashResume, PlaysOnceAudioHasLoadedAndThreeSecondsPassed) {
    struct Case {
        const char* name;
        double position_sec;
        int loading_polls;
        bool play_ok;
        std::vector<std::string> calls;  // after the load
    };
    // The seek threshold is probed from both sides: 1.5 seeks, exactly 1.0 does not. fmt prints
    // 42.0 as 42, hence the text of the third row.
    const Case cases[] = {
        {"seeks past one second", 1.5, 0, true, {"play item-1", "seek item-1 1.5"}},
        {"one second or less restarts from the start point", 1.0, 0, true, {"play item-1"}},
        {"long loading delays it", 42.0, 30, true, {"play item-1", "seek item-1 42"}},
        {"a failed play is not retried", 42.0, 0, false, {"play item-1"}},
    };
    TempDir dir;
    // The file has to exist, because a missing project ends the resume early. Its content does not
    // matter, as FakeShow never reads it.
    test::write_text_file(dir / "show.vexor", "{}");
    const std::string project = (dir / "show.vexor").string();
    for (const Case& c : cases) {
        FakeShow show;
        show.loading_polls_left = c.loading_polls;
        show.play_ok = c.play_ok;
        const Clock::time_point t0 = Clock::now();
        Supervisor s(t0, {}, show.hooks());
        captured_log([&] { s.begin_crash_resume({project, "item-1", c.position_sec}, t0); });
        ASSERT_TRUE(s.resume_pending()) << c.name;
        run_until(s, t0, 2800ms);
        // The single call is the load, made before any play; 2.8 s is the last tick short of the
        // three seconds.
        EXPECT_EQ(show.calls.size(), 1u) << c.name << ": nothing before 3 s";
        run_until(s, t0, 20s);
        std::vector<std::string> expected = {"load " + project};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        // Comparing the whole list also catches extra calls. After a failed play, the many ticks
        // up to 20 s must add neither a second play nor a seek.
        EXPECT_EQ(show.calls, expected) << c.name;
        EXPECT_FALSE(s.resume_pending()) << c.name;
    }
}

TEST(CrashResume, GivesUpWhenAudioKeepsLoading) {
    TempDir dir;
    test::write_text_file(dir / "show.vexor", "{}");
    FakeShow show;
    // Far more than the 601 polls made here, so loading never ends within the test.
    show.loading_polls_left = 1000000;
    const Clock::time_point t0 = Clock::now();
    Supervisor s(t0, {}, show.hooks());
    const std::string log = captured_log([&] {
        s.begin_crash_resume({(dir / "show.vexor").string(), "item-1", 10.0}, t0);
        // 600 polls at 200 ms make 120 s; the one after them, at 120.2 s, is the one that gives
        // up.
        for (int poll = 1; poll <= 600; ++poll) s.tick(t0 + poll * 200ms);
        EXPECT_TRUE(s.resume_pending()) << "600 polls are still within the wait";
        s.tick(t0 + 601 * 200ms);
    });
    EXPECT_FALSE(s.resume_pending());
    // Only the load was called: giving up does not play the item anyway.
    EXPECT_EQ(show.calls.size(), 1u);
    EXPECT_NE(log.find("Crash-resume: audio load timed out, giving up."), std::string::npos);
}

TEST(CrashResume, NothingIsPendingWhenTheProjectCannotBeLoaded) {
    TempDir dir;
    test::write_text_file(dir / "show.vexor", "{}");
    struct Case {
        const char* name;
        std::string project;
        bool load_ok;
        std::string item;
        // Start of the expected message, up to its opening quote; the check adds the project path
        // and the closing quote.
        const char* log;
    };
    // Each row has one cause. The missing file keeps load_ok true, so the load hook cannot be
    // blamed, and the last row loads well but has no item to play.
    const Case cases[] = {
        {"file gone", (dir / "gone.vexor").string(), true, "item-1", "Crash-resume: project file no longer exists: '"},
        {"load fails", (dir / "show.vexor").string(), false, "item-1", "Crash-resume: failed to load '"},
        {"nothing was playing", (dir / "show.vexor").string(), true, "", "Crash-resume: loading project '"},
    };
    for (const Case& c : cases) {
        FakeShow show;
        show.load_ok = c.load_ok;
        Supervisor s(Clock::now(), {}, show.hooks());
        const std::string log = captured_log([&] { s.begin_crash_resume({c.project, c.item, 3.0}, Clock::now()); });
        EXPECT_FALSE(s.resume_pending()) << c.name;
        EXPECT_NE(log.find(c.log + c.project + "'"), std::string::npos) << c.name << ": " << log;
    }
}

// The resume file a crash writes after the supervision loop has run for a
// while: the playing item's position as last read, and a project closed
// before the crash leaves no file.
TEST(CrashResume, ACrashRecordsWhereTheItemIsAndNothingOnceTheProjectIsClosed) {
    struct Case {
        const char* name;
        Clock::duration crash_at;
        bool closes;
        const char* item;
        double position_sec;  // < 0: no resume file
    };
    // With 10.5 s at t0, a crash at 6.0 s gives 16.5 and one at 7.6 s gives 18.1. By 9 s the item
    // has stopped, so the position is 0 and the item empty.
    const Case cases[] = {
        {"right after a snapshot", 6000ms, false, "song", 16.5},
        {"between snapshots", 7600ms, false, "song", 18.1},
        {"a stopped item is no longer advanced", 9000ms, false, "", 0.0},
        {"closed since", 9000ms, true, "", -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The item plays from 10.5 s at t0 and stops at 8 s.
        const nlohmann::json state = resume_file_after_crash(
            [&](double since) {
                if (since >= 8.0) {
                    // A view without a project stands for a closed one. The earlier ticks did
                    // report a project, so the crash must not write that older state.
                    if (c.closes) return PlaybackSnapshotView{};
                    return PlaybackSnapshotView{"/shows/gala.vexor", "", 0.0};
                }
                return PlaybackSnapshotView{"/shows/gala.vexor", "song", 10.5 + since};
            },
            c.crash_at);
        if (c.position_sec < 0) {
            EXPECT_TRUE(state.is_null());
            continue;
        }
        // Looking up a key in a null JSON value throws, so the test stops here first.
        ASSERT_FALSE(state.is_null());
        EXPECT_EQ(state["projectFile"], "/shows/gala.vexor");
        EXPECT_EQ(state["itemUuid"], c.item);
        EXPECT_NEAR(state["positionSec"].get<double>(), c.position_sec, 0.001);
    }
}

// The position a crash records is the one the engine last gave, within a
// tick of 200 ms: an item seeked or started again is not run on from where
// an older reading had it.
TEST(CrashResume, ACrashRecordsThePositionTheEngineLastGave) {
    struct Case {
        const char* name;
        // The item's position at a time since t0 (the engine's reading).
        std::function<double(double)> position;
        Clock::duration crash_at;
        double position_sec;
    };
    // The jumps fall between two ticks, and running on from the reading before the jump would give
    // another answer. In the first row the tick at 9.2 s reads 9.2 - 8.1 = 1.1, while the reading
    // of 8.0 at 8.0 s run on would give 9.2.
    const Case cases[] = {
        {"seeked to 0 at 8.1 s", [](double t) { return t < 8.1 ? t : t - 8.1; }, 9200ms, 1.1},
        {"started again at 5.1 s", [](double t) { return t < 5.1 ? 20.0 + t : t - 5.1; }, 5800ms, 0.7},
        {"seeked ahead at 6.3 s", [](double t) { return t < 6.3 ? t : 60.0 + t - 6.3; }, 6600ms, 60.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json state = resume_file_after_crash(
            [&](double since) { return PlaybackSnapshotView{"/shows/gala.vexor", "song", c.position(since)}; },
            c.crash_at);
        ASSERT_FALSE(state.is_null());
        EXPECT_EQ(state["itemUuid"], "song");
        EXPECT_NEAR(state["positionSec"].get<double>(), c.position_sec, 0.001);
    }
}

TEST(Supervision, ResetsTheCrashCounterOnceAfterThirtySeconds) {
    TempDir dir;
    const auto counter = dir / ".crash-count";
    test::write_text_file(counter, "3");
    set_crash_restart_guard(counter, 3, 5);
    const Clock::time_point t0 = Clock::now();
    Supervisor s(t0, {}, {});
    run_until(s, t0, 29800ms);
    EXPECT_EQ(read_text_file(counter), "3");
    // Exactly 30 s is already enough; the last tick before it was at 29.8 s.
    s.tick(t0 + 30s);
    EXPECT_EQ(read_text_file(counter), "0");
    // A value other than 0, so that a second reset would show.
    test::write_text_file(counter, "1");
    run_until(s, t0, 90s);
    EXPECT_EQ(read_text_file(counter), "1") << "only once per run";
    // The guard outlives this test, so it is pointed away from the temporary counter file.
    set_crash_restart_guard({}, 0, 5);
}

// A paused item is recorded paused where it stands, and resumed so: played,
// moved there and paused again.
TEST(CrashResume, APausedItemIsRecordedAndResumedPaused) {
    // Plays from 0 and is paused at 4.1 s.
    const nlohmann::json state = resume_file_after_crash(
        [](double since) {
            // The position stops at 4.1 and the last field turns true from then on, so the crash
            // at 5.4 s must record 4.1 and not 5.4.
            return PlaybackSnapshotView{"/shows/gala.vexor", "song", std::min(since, 4.1), since >= 4.1};
        },
        5400ms);
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["itemUuid"], "song");
    EXPECT_NEAR(state["positionSec"].get<double>(), 4.1, 0.001);
    EXPECT_EQ(state["paused"], true);

    TempDir dir;
    const std::filesystem::path resume = dir / ".crash-resume.json";
    // The JSON the crash wrote goes through the real reader, so the two have to agree on the
    // paused field.
    test::write_text_file(resume, state.dump());
    const auto taken = take_crash_resume(resume);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->paused);
    test::write_text_file(dir / "show.vexor", "{}");
    FakeShow show;
    const Clock::time_point t0 = Clock::now();
    Supervisor s(t0, {}, show.hooks());
    captured_log([&] { s.begin_crash_resume({(dir / "show.vexor").string(), "song", 4.1, true}, t0); });
    run_until(s, t0, 4s);
    // The pause comes last: the item has to be playing to be moved, and ends up paused at 4.1.
    EXPECT_EQ(show.calls, (std::vector<std::string>{"load " + (dir / "show.vexor").string(), "play song",
                                                    "seek song 4.1", "pause song"}));
}

// The resume state is read on every tick; the heartbeat every 30 s.
TEST(Supervision, SnapshotOnEveryTickAndHeartbeatEveryThirty) {
    int snapshots = 0;
    const Clock::time_point t0 = Clock::now();
    Supervisor s(t0, [&] {
        ++snapshots;
        return PlaybackSnapshotView{};
    }, {});
    // The heartbeat is logged at debug level, so it shows only with the minimum lowered; the level
    // is shared and is set back right after.
    Logger::set_min_level(LogLevel::Debug);
    const std::string log = captured_log([&] { run_until(s, t0, 61s); });
    Logger::set_min_level(LogLevel::Info);
    // 61 s at 200 ms is 305 ticks, one snapshot each and none from the constructor.
    EXPECT_EQ(snapshots, 305);
    std::size_t beats = 0;
    const std::string beat = "[DBUG] heartbeat \u2014 server running";
    for (std::size_t at = log.find(beat); at != std::string::npos; at = log.find(beat, at + 1)) {
        ++beats;
    }
    // At 30 s and at 60 s.
    EXPECT_EQ(beats, 2u);
}

}  // namespace
}  // namespace tavrosen
