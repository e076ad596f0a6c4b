// Crash-resume of the real server binary: a server that plays an item is
// killed with SIGSEGV; the server the crash handler starts again must load
// the project and play the item from where it was. The sound is checked on
// a PulseAudio sink's monitor (the server plays through PortAudio into it:
// the media is a sweep whose frequency tells the position played), and the
// engine's cue through the snapshot a WebSocket client is sent. A project
// closed through the API before a crash must not be reopened.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/common_missing_tool.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_text_file;

// The sweep: 300 Hz at 0 s, rising 50 Hz per second.
constexpr double kSweepStartHz = 300.0;
constexpr double kSweepHzPerSec = 50.0;
constexpr double kSweepSec = 40.0;
constexpr double kRate = 48000.0;
const std::string kToken = "crash-resume-token-0123456789";

double position_of(double hz) { return (hz - kSweepStartHz) / kSweepHzPerSec; }

// Stretches of sound in a stereo recording, as [first, last) frames; a gap
// shorter than a second (a dropout of the sound server) does not end one.
std::vector<std::pair<std::size_t, std::size_t>> sounding_stretches(const std::vector<float>& stereo) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t frames = stereo.size() / 2;
    const std::size_t window = 480;  // 10 ms
    for (std::size_t at = 0; at + window <= frames; at += window) {
        double peak = 0.0;
        for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::fabs(double(stereo[2 * i])));
        if (peak < 0.05) continue;
        if (!out.empty() && at - out.back().second < std::size_t(kRate)) out.back().second = at + window;
        else out.emplace_back(at, at + window);
    }
    return out;
}

// The sweep position played in the 100 ms from frame `from` on.
double position_at(const std::vector<float>& stereo, std::size_t from) {
    const std::size_t frames = 4800;
    std::vector<float> slice(stereo.begin() + static_cast<std::ptrdiff_t>(2 * from),
                             stereo.begin() + static_cast<std::ptrdiff_t>(2 * (from + frames)));
    const double hz = test::dominant_frequency(slice, 2, 0, kRate, kSweepStartHz - 50.0,
                                               kSweepStartHz + kSweepHzPerSec * kSweepSec);
    // The frequency is that of the slice's middle.
    return position_of(hz) - 0.05;
}

// The first "playback_snapshot" a new WebSocket client is sent: the engine's
// cues with their transport and playhead.
constexpr const char* kSnapshotClient = R"PY(
import asyncio, json, sys
import websockets

async def main(url):
    async with websockets.connect(url, ping_interval=None, compression=None, max_size=None) as ws:
        while True:
            m = await ws.recv()
            if isinstance(m, str) and json.loads(m).get("type") == "playback_snapshot":
                print(m)
                return

asyncio.run(main(sys.argv[1]))
)PY";

// The snapshot's cue of the item; null when it lists none.
const json* cue_of_item(const json& snapshot, const std::string& item_uuid) {
    for (const json& cue : snapshot["cues"])
        if (cue.value("item_uuid", std::string()) == item_uuid) return &cue;
    return nullptr;
}

bool log_has(const fs::path& log, const std::string& text, std::size_t times = 1) {
    const std::string all = read_text_file(log);
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n >= times;
}

// Waits for a process that is not our child by birth (the restarted server
// is reparented to this subreaper).
std::optional<int> wait_any(pid_t pid, std::chrono::seconds timeout) {
    int status = 0;
    if (test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return status;
    return std::nullopt;
}

pid_t pid_in(const fs::path& pidfile) {
    try {
        return static_cast<pid_t>(json::parse(read_text_file(pidfile)).value("pid", 0LL));
    } catch (const std::exception&) {
        return 0;
    }
}

struct ShowFolder {
    test::TempDir root;
    fs::path project;
    fs::path run;

    ShowFolder() {
        project = root / "show" / "show.vexor";
        run = root / "run";
        fs::create_directories(root / "show" / "media");
        fs::create_directories(run);
        fs::create_directories(root / "tmp");
    }
    fs::path log() const { return run / "logs" / "vexor-server.log"; }
    fs::path pidfile() const { return run / "server.pid"; }
    // Where each tick of a server's supervisor notes what its crash handler
    // holds (VEXOR_TEST_RESUME_STATE).
    fs::path resume_state() const { return run / "resume-state.json"; }
    // The real server on this folder's state, with the test's token.
    test::ChildSpec server(const std::string& port, const fs::path& home, const std::string& backend) const {
        return {.argv = {VEXOR_SERVER_EXE, "-p", port, "--pidfile", pidfile().string()},
                .env = {{"HOME", home.string()},
                        {"TMPDIR", (root / "tmp").string()},
                        {"TAVROSEN_STATE_DIR", std::nullopt},
                        {"TAVROSEN_PORT", std::nullopt},
                        {"TAVROSEN_ACCESS_TOKEN", kToken},
                        {"TAVROSEN_AUDIO_BACKEND", backend},
                        {"VEXOR_TEST_RESUME_STATE", resume_state().string()},
                        {"NO_COLOR", "1"}}};
    }
};

// The last note of what the crash handler of that process holds: the item
// and its position, or an empty project file; null while it has noted none.
json held_by(const ShowFolder& show, pid_t pid) {
    try {
        json note = json::parse(read_text_file(show.resume_state()));
        if (note.value("pid", 0) == pid) return note;
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Waits until the crash handler of that process holds the item of the
// project at the position or past it.
bool holds_item(const ShowFolder& show, pid_t pid, double from_sec) {
    return test::wait_until(
        [&] {
            const json held = held_by(show, pid);
            return held.is_object() && held["projectFile"] == show.project.string() && held["itemUuid"] == "song" &&
                   held["positionSec"].get<double>() >= from_sec;
        },
        30s);
}

TEST(ServerCrashResume, TheRestartedServerPlaysTheItemFromWhereItWas) {
    if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ShowFolder show;
    const fs::path sweep = show.root / "show" / "media" / "sweep.wav";
    // Phase 2π(f0·t + k·t²/2): the frequency at t is f0 + k·t.
    const std::string phase = "2*PI*(" + std::to_string(kSweepStartHz) + "*t+" + std::to_string(kSweepHzPerSec / 2) + "*t*t)";
    const test::ChildRun made = test::run_child(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "aevalsrc=0.5*sin(" + phase + ")|0.5*sin(" + phase + "):s=48000:d=" + std::to_string(kSweepSec),
                  "-c:a", "pcm_s16le", sweep.string()}});
    ASSERT_TRUE(made.exit && made.exit->exit_code() == 0) << made.err;
    test::write_text_file(show.project,
                          json{{"name", "Resume"},
                               {"items", {{{"uuid", "song"}, {"type", "audio"}, {"mediaPath", "media/sweep.wav"}}}},
                               {"settings", {{"defaultOutputDevice", "vexor_a"}}}}
                              .dump(2));
    // The first server finds the project playing already, as a restarted one
    // would: that is how it comes to load it and play the item from the start.
    test::write_text_file(show.run / ".crash-resume.json",
                          json{{"projectFile", show.project.string()}, {"itemUuid", "song"}, {"positionSec", 0.0}}
                              .dump());

    const std::string port = std::to_string(test::free_loopback_port());
    test::ChildProcess first(show.server(port, pulse.home(), "portaudio"));
    // Recording starts once the project has loaded: the item plays 3 s later.
    // How long a server takes to start is left out of the recording, so that
    // a slow start (a sanitizer build on a busy machine) cannot push the
    // resumed sound past its end.
    ASSERT_TRUE(test::wait_until(
        [&] { return log_has(show.log(), "Crash-resume: will play item 'song' at 0.0s once audio loads."); }, 60s))
        << read_text_file(show.log());
    std::vector<float> recording;
    // Joined on every way out, a failed assertion too.
    std::jthread recorder([&] { recording = pulse.record_monitor("vexor_a", 30.0); });
    ASSERT_TRUE(test::wait_until([&] { return log_has(show.log(), "Crash-resume: playing item 'song'"); }, 30s))
        << read_text_file(show.log());
    ASSERT_TRUE(holds_item(show, first.pid(), 5.0)) << "the item plays for about 5 s";
    first.send_signal(SIGSEGV);
    const auto crashed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.wait(30s));

    ASSERT_TRUE(test::wait_until([&] { return log_has(show.log(), "Crash-resume: playing item 'song'", 2); }, 60s))
        << read_text_file(show.log());
    const auto resumed_after = std::chrono::steady_clock::now() - crashed_at;
    // What the restarted server's engine plays, as a client sees it.
    test::write_text_file(show.root / "snapshot.py", kSnapshotClient);
    const test::ChildRun client = test::run_child(
        {.argv = {"/usr/bin/python3", (show.root / "snapshot.py").string(),
                  "ws://127.0.0.1:" + port + "/ws?access_token=" + kToken}},
        20s);
    const auto snapshot_after = std::chrono::steady_clock::now() - crashed_at;
    const pid_t second = pid_in(show.pidfile());
    recorder.join();
    if (second > 0 && second != first.pid()) {
        ::kill(second, SIGTERM);
        if (!wait_any(second, 30s)) ::kill(second, SIGKILL), wait_any(second, 10s);
    }

    ASSERT_TRUE(client.exit && client.exit->exit_code() == 0) << client.err;
    const json snapshot = json::parse(client.out);
    const json* song = cue_of_item(snapshot, "song");
    ASSERT_NE(song, nullptr) << client.out;
    EXPECT_EQ((*song)["transport"], 1) << client.out;  // playing

    const std::string log = read_text_file(show.log());
    const std::regex planned("Crash-resume: will play item 'song' at ([0-9.]+)s once audio loads\\.");
    std::vector<double> planned_at;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), planned); it != std::sregex_iterator(); ++it)
        planned_at.push_back(std::stod((*it)[1]));
    ASSERT_EQ(planned_at.size(), 2u) << log;
    EXPECT_EQ(planned_at[0], 0.0);
    const double saved = planned_at[1];
    // The restart waits 5 s and the restarted server 3 s more before it
    // plays: sooner would mean a delay was skipped. How much longer it takes
    // to start and load depends on the machine, and is not asserted.
    EXPECT_GE(resumed_after, 8s);

    const auto stretches = sounding_stretches(recording);
    ASSERT_EQ(stretches.size(), 2u) << "sound must stop at the crash and come back once";
    const double first_start = position_at(recording, stretches[0].first);
    // Where the sound stopped: the position of its last 100 ms, and those.
    const double played_until = position_at(recording, stretches[0].second - 4800) + 0.1;
    const double resumed_from = position_at(recording, stretches[1].first);
    std::printf("played from %.2f s to %.2f s, saved %.1f s, resumed from %.2f s, %.1f s after the crash\n",
                first_start, played_until, saved, resumed_from, std::chrono::duration<double>(resumed_after).count());
    EXPECT_NEAR(first_start, 0.0, 0.2);
    EXPECT_NEAR(played_until, 5.0, 1.0);
    // The sound goes on past the saved position for as long as the crash
    // handler works and the device's buffers last: a fraction of a second,
    // more on a busy machine. The resumed sound starts at the saved position.
    EXPECT_NEAR(saved, played_until, 1.0);
    EXPECT_NEAR(resumed_from, saved, 0.3);
    // The engine's playhead had moved on from there by the time the client asked.
    const double playhead = (*song)["playhead_seconds"].get<double>();
    EXPECT_GE(playhead, saved - 0.1);
    EXPECT_LE(playhead, saved + std::chrono::duration<double>(snapshot_after - resumed_after).count() + 0.5);
}

// An item paused before a crash comes back paused where it was, and silent;
// its position is the one the engine had, not one run on by the clock.
TEST(ServerCrashResume, APausedItemIsResumedPausedWhereItWas) {
    if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ShowFolder show;
    test::make_wav(show.root / "show" / "media", "song.wav", 60.0);
    test::write_text_file(show.project,
                          json{{"name", "Resume"},
                               {"items", {{{"uuid", "song"}, {"type", "audio"}, {"mediaPath", "media/song.wav"}}}},
                               {"settings", {{"defaultOutputDevice", "vexor_a"}}}}
                              .dump(2));
    const std::string port = std::to_string(test::free_loopback_port());
    const std::string base = "http://127.0.0.1:" + port;
    const auto curl = [&](const std::string& method, const std::string& route) {
        const test::ChildRun run = test::run_child(
            {.argv = {"/usr/bin/curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "1", "-X", method,
                      "-H", "Authorization: Bearer " + kToken, "-w", "\n%{http_code}", base + route}},
            60s);
        EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
        return run.out;
    };
    test::write_text_file(show.run / ".crash-resume.json",
                          json{{"projectFile", show.project.string()}, {"itemUuid", "song"}, {"positionSec", 0.0}}
                              .dump());
    test::ChildProcess first(show.server(port, pulse.home(), "portaudio"));
    ASSERT_TRUE(test::wait_until([&] { return log_has(show.log(), "Crash-resume: playing item 'song'"); }, 60s))
        << read_text_file(show.log());
    ASSERT_TRUE(holds_item(show, first.pid(), 3.0));
    EXPECT_TRUE(curl("POST", "/api/project/items/song/pause").ends_with("\n200"));
    // Held paused for 13 ticks of the supervisor (2.6 s): longer than the 2 s
    // a position used to be run on by the clock for. Where it paused is what
    // the crash handler held at the first paused tick: the engine's reading,
    // whenever the pause came.
    std::uint64_t paused_at_tick = 0;
    double paused_at = 0.0;
    double held_last = 0.0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const json held = held_by(show, first.pid());
            if (!held.is_object() || !held["paused"].get<bool>()) return false;
            if (paused_at_tick == 0) {
                paused_at_tick = held["tick"].get<std::uint64_t>();
                paused_at = held["positionSec"].get<double>();
            }
            held_last = held["positionSec"].get<double>();
            return held["tick"].get<std::uint64_t>() >= paused_at_tick + 13;
        },
        30s));
    std::vector<float> recording;
    std::jthread recorder([&] { recording = pulse.record_monitor("vexor_a", 20.0); });
    first.send_signal(SIGSEGV);
    ASSERT_TRUE(first.wait(30s));

    ASSERT_TRUE(test::wait_until([&] { return log_has(show.log(), "Crash-resume: playing item 'song'", 2); }, 60s))
        << read_text_file(show.log());
    test::write_text_file(show.root / "snapshot.py", kSnapshotClient);
    const test::ChildRun client = test::run_child(
        {.argv = {"/usr/bin/python3", (show.root / "snapshot.py").string(),
                  "ws://127.0.0.1:" + port + "/ws?access_token=" + kToken}},
        20s);
    const pid_t second = pid_in(show.pidfile());
    recorder.join();
    if (second > 0 && second != first.pid()) {
        ::kill(second, SIGTERM);
        if (!wait_any(second, 30s)) ::kill(second, SIGKILL), wait_any(second, 10s);
    }

    const std::string log = read_text_file(show.log());
    const std::regex planned("Crash-resume: will play item 'song' at ([0-9.]+)s once audio loads, paused\\.");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, planned)) << log;
    const double saved = std::stod(found[1]);
    std::printf("paused at %.3f s, held %.3f s 13 ticks later: saved %.1f s\n", paused_at,
                held_last, saved);
    EXPECT_GE(paused_at, 3.0);
    // Paused, the held position stays where the engine stopped.
    EXPECT_NEAR(held_last, paused_at, 0.001);
    // The saved position is the one held, written with one decimal.
    EXPECT_NEAR(saved, held_last, 0.051);
    ASSERT_TRUE(client.exit && client.exit->exit_code() == 0) << client.err;
    const json snapshot = json::parse(client.out);
    const json* song = cue_of_item(snapshot, "song");
    ASSERT_NE(song, nullptr) << client.out;
    EXPECT_EQ((*song)["transport"], 4) << client.out;  // paused
    EXPECT_NEAR((*song)["playhead_seconds"].get<double>(), saved, 0.1) << client.out;
    // From the crash on: nothing sounds, before the restart or after it.
    EXPECT_TRUE(sounding_stretches(recording).empty()) << "the resumed item sounded";
}

// A project open at one crash is reopened; once the operator has closed it,
// the next crash starts the server with no project. The null backend: no
// sound is checked here.
TEST(ServerCrashResume, AProjectClosedBeforeACrashIsNotReopened) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ShowFolder show;
    test::make_wav(show.root / "show" / "media", "song.wav", 60.0);
    test::write_text_file(show.project,
                          json{{"name", "Resume"},
                               {"items", {{{"uuid", "song"}, {"type", "audio"}, {"mediaPath", "media/song.wav"}}}}}
                              .dump(2));
    const std::string port = std::to_string(test::free_loopback_port());
    const std::string base = "http://127.0.0.1:" + port;
    const auto curl = [&](const std::string& method, const std::string& route, const std::string& body) {
        const test::ChildRun run = test::run_child(
            {.argv = {"/usr/bin/curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "1", "-X", method,
                      "-H", "Authorization: Bearer " + kToken, "-H", "Content-Type: application/json", "--data", body,
                      "-w", "\n%{http_code}", base + route}},
            60s);
        EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
        return run.out;
    };
    const auto listening = [&](std::size_t times) {
        return test::wait_until([&] { return log_has(show.log(), "Control server listening on", times); }, 60s);
    };

    test::ChildProcess first(show.server(port, show.root.path(), "null"));
    ASSERT_TRUE(listening(1)) << read_text_file(show.log());
    EXPECT_TRUE(curl("POST", "/api/project/load", json{{"path", show.project.string()}}.dump()).ends_with("\n200"));
    // Played once its audio has loaded (until then the item has no cue: 404).
    ASSERT_TRUE(test::wait_until([&] { return curl("POST", "/api/project/items/song/play", "").ends_with("\n200"); },
                                 30s))
        << read_text_file(show.log());
    // The crash handler holds the open project and the playing item.
    ASSERT_TRUE(holds_item(show, first.pid(), 0.0));
    first.send_signal(SIGSEGV);
    ASSERT_TRUE(first.wait(30s));

    // The restarted server reopens it and plays the item again.
    ASSERT_TRUE(listening(2)) << read_text_file(show.log());
    ASSERT_TRUE(test::wait_until([&] { return log_has(show.log(), "Crash-resume: playing item 'song'"); }, 60s))
        << read_text_file(show.log());
    EXPECT_TRUE(log_has(show.log(), "Crash-resume: reloading '" + show.project.string() + "'"));
    const pid_t second = pid_in(show.pidfile());
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first.pid());
    ASSERT_TRUE(holds_item(show, second, 0.0));
    EXPECT_EQ(curl("POST", "/api/project/close", ""), "{\"closed\":true}\n200");
    // Once closed, the crash handler holds no project.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const json held = held_by(show, second);
            return held.is_object() && held["projectFile"] == "";
        },
        30s));
    ::kill(second, SIGSEGV);
    ASSERT_TRUE(wait_any(second, 30s));

    // The third server has decided before it listens: nothing to reopen.
    ASSERT_TRUE(listening(3)) << read_text_file(show.log());
    const pid_t third = pid_in(show.pidfile());
    const std::string header = curl("GET", "/api/project/header", "");
    if (third > 0 && third != second) {
        ::kill(third, SIGTERM);
        if (!wait_any(third, 30s)) ::kill(third, SIGKILL), wait_any(third, 10s);
    }
    ASSERT_TRUE(header.ends_with("\n200")) << header;
    const json reply = json::parse(header.substr(0, header.rfind('\n')));
    EXPECT_EQ(reply["hasOpenProject"], false) << header;
    EXPECT_EQ(reply["server"]["projectFilePath"], "");
    const std::string log = read_text_file(show.log());
    EXPECT_FALSE(log_has(show.log(), "Crash-resume: reloading", 2)) << log;
    EXPECT_FALSE(log_has(show.log(), "Crash-resume: playing item 'song'", 2)) << log;
}

}  // namespace
}  // namespace tavrosen
