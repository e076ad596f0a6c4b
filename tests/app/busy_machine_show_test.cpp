// A full show on a busy machine, met from outside: the real server on
// PortAudio over a private PulseAudio daemon's two null sinks, 64 looping
// cues of a play-all group, half on the clock master and half on a
// follower, played 40 s on an idle machine and 40 s beside stress-ng with
// CPU hogs on every core this test may use. Neither a cue's read-ahead nor a
// device may run dry in either stretch: each would be a dropout the
// audience hears. Plain builds only (a sanitizer's slowdown is no show
// machine), and only where real-time scheduling is allowed.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/audio_media.h"
#include "support/common_child_process.h"
#include "support/common_missing_tool.h"
#include "support/common_realtime.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"
#include "support/net_server_program.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCues = 64;
constexpr auto kStretch = 40s;
// A CPU hog per core, and three more for what else a show machine runs
// beside the show (a build, a browser, a backup): with one alone the
// read-ahead ran dry only while other work ran too.
constexpr int kHogsPerCore = 4;
const std::string kToken = "busy-machine-token-0123456789abcdef";

// What the show's dropouts add up to at one moment.
struct Dropouts {
    std::uint64_t read_ahead = 0;              // blocks of a cue played as silence
    std::map<std::string, json> devices;       // by sink name, as GET /api/devices lists them
    int playing = 0;
};

class BusyMachineShow : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::kSanitizedBuild) GTEST_SKIP() << "a soak of the plain build: under a sanitizer no machine keeps up";
        if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
        if (!fs::exists("/usr/bin/stress-ng")) VEXOR_SKIP_MISSING_TOOL("stress-ng is missing");
        if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("ffmpeg is missing");
        // The server holds a show on a busy machine only where it may run real-time.
        VEXOR_REQUIRE_REALTIME();
        pulse_ = std::make_unique<test::PulseServer>();
        ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    }

    // The group "G" of looping tones, each its own pitch and length (2 to
    // 4.5 s, so the loops wrap at different blocks), quiet enough that 64
    // stay below the limiter; the odd ones on the follower's sink.
    fs::path write_show() {
        const fs::path media = dir_.path() / "show" / "media";
        fs::create_directories(media);
        json children = json::array();
        for (int i = 0; i < kCues; ++i) {
            test::ToneSpec tone;
            tone.seconds = 2.0 + 0.04 * i;
            tone.frequency_hz = 200.0 + 25.0 * i;
            const std::string name = fmt::format("loop{}.wav", i);
            if (test::make_tone(media, name, tone).empty()) return {};
            json child = {{"uuid", fmt::format("L{}", i)},
                          {"type", "audio"},
                          {"mediaPath", "media/" + name},
                          {"volume", 0.02},
                          {"endBehavior", {{"action", "loop"}}}};
            if (i % 2 == 1) child["deviceOverride"] = "vexor_b";
            children.push_back(child);
        }
        const json group = {{"uuid", "G"}, {"type", "group"}, {"startBehavior", {{"action", "play-all"}}},
                            {"children", children}};
        const fs::path project = dir_.path() / "show" / "busy.vexor";
        test::write_text_file(project, json{{"name", "Busy"},
                                            {"items", json::array({group})},
                                            {"settings", {{"defaultOutputDevice", "vexor_a"}}}}
                                           .dump());
        return project;
    }

    json get(const std::string& route) {
        const auto reply = server_->curl({server_->base_url() + route});
        return json::parse(reply.body, nullptr, false);
    }
    json post(const std::string& route, const json& body) {
        const auto reply = server_->curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump(),
                                          server_->base_url() + route});
        return json::parse(reply.body, nullptr, false);
    }

    Dropouts read_dropouts() {
        Dropouts out;
        const json cues = get("/api/cues");
        if (cues.is_array())
            for (const json& cue : cues) {
                out.read_ahead += cue.value("read_ahead_underruns", std::uint64_t{0});
                if (cue.value("transport", 0) == 1) ++out.playing;
            }
        const json devices = get("/api/devices");
        if (devices.is_array())
            for (const json& d : devices)
                for (const char* sink : {"vexor_a", "vexor_b"})
                    if (d.value("is_open", false) && d.value("display_name", "").find(sink) != std::string::npos)
                        out.devices[sink] = d;
        return out;
    }

    // The counters' growth from `before` to `after`, said for the log and
    // checked: none of the dropouts the audience would hear.
    void expect_no_dropouts(const char* stretch, const Dropouts& before, const Dropouts& after) {
        const auto grew = [&](const std::string& sink, const char* key) {
            return after.devices.at(sink).value(key, std::uint64_t{0}) -
                   before.devices.at(sink).value(key, std::uint64_t{0});
        };
        std::printf("%s: read-ahead underruns %llu; master underruns %llu (xruns %llu), follower underruns %llu "
                    "(xruns %llu); cues playing %d\n",
                    stretch, static_cast<unsigned long long>(after.read_ahead - before.read_ahead),
                    static_cast<unsigned long long>(grew(master_, "underrun_count")),
                    static_cast<unsigned long long>(grew(master_, "xrun_count")),
                    static_cast<unsigned long long>(grew(follower_, "underrun_count")),
                    static_cast<unsigned long long>(grew(follower_, "xrun_count")), after.playing);
        EXPECT_EQ(after.read_ahead - before.read_ahead, 0u) << stretch;
        EXPECT_EQ(grew(master_, "underrun_count"), 0u) << stretch << ": the clock master";
        EXPECT_EQ(grew(follower_, "underrun_count"), 0u) << stretch << ": the follower";
        EXPECT_EQ(after.playing, kCues) << stretch;
    }

    // The server runs its audio threads real-time and, where this process
    // may lock memory without bound, holds its memory in RAM.
    static void expect_real_time(pid_t server) {
        const auto threads = test::threads_by_name(server);
        for (const char* name : {"vexor-render", "vexor-decode"}) {
            const auto it = threads.find(name);
            ASSERT_NE(it, threads.end()) << name;
            EXPECT_EQ(it->second.policy, SCHED_FIFO) << name;
        }
        if (!test::has_capability(CAP_IPC_LOCK)) return;
        long locked_kib = 0;
        std::ifstream status("/proc/" + std::to_string(server) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmLck:", 0) == 0) locked_kib = std::stol(line.substr(6));
        EXPECT_GT(locked_kib, 16 * 1024) << "KiB locked";
    }

    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> pulse_;
    std::unique_ptr<test::ServerProgram> server_;
    std::string master_, follower_;
};

TEST_F(BusyMachineShow, SixtyFourLoopsPlayOnWithoutADropoutBesideCpuHogsOnEveryCore) {
    const fs::path project = write_show();
    ASSERT_FALSE(project.empty()) << "ffmpeg could not make the tones";
    server_ = std::make_unique<test::ServerProgram>(
        test::ServerProgram::Options{.home = pulse_->home(),
                                     .token = kToken,
                                     .env = {{"TAVROSEN_AUDIO_BACKEND", "portaudio"}}});
    ASSERT_TRUE(server_->up());
    expect_real_time(server_->process().pid());
    const json loaded = post("/api/project/load", {{"path", project.string()}});
    ASSERT_TRUE(test::wait_until(
        [&] {
            const json cues = get("/api/cues");
            int n = 0;
            if (cues.is_array())
                for (const json& cue : cues) n += cue.value("file_loaded", false) ? 1 : 0;
            return n == kCues;
        },
        60s))
        << loaded.dump();
    // Only the show's two sinks play: the engine's default device, opened
    // at start, would otherwise be the clock master of both.
    for (const json& d : get("/api/devices"))
        if (d.value("is_open", false) && d.value("display_name", "").find("vexor_") == std::string::npos)
            post("/api/devices/close", {{"id", d.at("id")}});
    post("/api/transport/play_index", {{"index", {0}}});
    Dropouts start;
    ASSERT_TRUE(test::wait_until(
        [&] {
            start = read_dropouts();
            return start.playing == kCues && start.devices.size() == 2;
        },
        30s))
        << start.playing << " cues playing, " << start.devices.size() << " sinks open";
    for (const auto& [sink, d] : start.devices) (d.value("is_clock_master", false) ? master_ : follower_) = sink;
    ASSERT_FALSE(master_.empty() || follower_.empty()) << "one sink is the clock master, the other follows it";

    // Idle.
    std::this_thread::sleep_for(kStretch);
    const Dropouts idle = read_dropouts();
    expect_no_dropouts("idle", start, idle);

    // Hogs on every core this process may run on (they inherit its affinity).
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const int hogs = kHogsPerCore * CPU_COUNT(&cpus);
    test::ChildProcess stress({.argv = {"/usr/bin/stress-ng", "--cpu", std::to_string(hogs), "--timeout",
                                        std::to_string(kStretch.count() + 20) + "s", "--quiet"}});
    std::this_thread::sleep_for(kStretch);
    const Dropouts busy = read_dropouts();
    stress.send_signal(SIGTERM);
    EXPECT_TRUE(stress.wait(30s).has_value());
    expect_no_dropouts(fmt::format("beside {} CPU hogs on {} cores", hogs, CPU_COUNT(&cpus)).c_str(), idle, busy);

    // Both sinks still sound.
    for (const std::string& sink : {master_, follower_})
        EXPECT_GT(test::channel_peak(pulse_->record_monitor(sink, 0.5), 2, 0), 0.05) << sink;
}

}  // namespace
}  // namespace tavrosen
