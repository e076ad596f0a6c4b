// A full show on a busy machine, met from outside: the real server on
// PortAudio over a private PulseAudio daemon's two null sinks, 64 looping
// cues of a play-all group, half on the clock master and half on a
// follower, played 40 s on an idle machine and 40 s beside stress-ng with
// CPU hogs on every core this test may use. Neither a cue's read-ahead nor a
// device may run dry in either stretch: each would be a dropout the
// audience hears (what the host of a virtual machine disturbs is said
// apart). Plain builds only (a sanitizer's slowdown is no show machine),
// and only where real-time scheduling is allowed.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr double kReadAheadBlocks = 16.0;  // a sounding cue's, of 256 frames at 48 kHz
constexpr double kReadAheadSeconds = kReadAheadBlocks * 256 / 48000;
constexpr auto kStretch = 40s;
// A CPU hog per core, and three more for what else a show machine runs
// beside the show (a build, a browser, a backup): with one alone the
// read-ahead ran dry only while other work ran too.
constexpr int kHogsPerCore = 4;
const std::string kToken = "busy-machine-token-0123456789abcdef";

// What the show's dropouts add up to at one moment.
struct Dropouts {
    std::chrono::steady_clock::time_point taken;        // as the cues were asked for
    std::chrono::steady_clock::time_point devices_read;  // as the devices' counters came
    std::uint64_t read_ahead = 0;         // blocks of a cue played as silence
    std::map<std::string, json> devices;  // by sink name, as GET /api/devices lists them
    int playing = 0;
    std::vector<double> stolen;  // seconds the host has taken from each core, as /proc/stat counts them
};

// A virtual machine's host runs other guests on its cores, and /proc/stat
// counts the time it took from each of this machine's (steal).
std::vector<double> seconds_stolen_per_core() {
    std::vector<double> out;
    std::ifstream stat("/proc/stat");
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;  // the total
        std::istringstream fields(line);
        std::string name;
        std::uint64_t user, nice, system, idle, iowait, irq, softirq, steal = 0;
        fields >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        out.push_back(static_cast<double>(steal) * tick);
    }
    return out;
}

std::uint64_t counter(const Dropouts& d, const std::string& sink, const char* key) {
    const auto it = d.devices.find(sink);
    return it == d.devices.end() ? 0 : it->second.value(key, std::uint64_t{0});
}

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
        out.stolen = seconds_stolen_per_core();
        out.taken = std::chrono::steady_clock::now();
        const json cues = get("/api/cues");
        if (cues.is_array())
            for (const json& cue : cues) {
                out.read_ahead += cue.value("read_ahead_underruns", std::uint64_t{0});
                if (cue.value("transport", 0) == 1) ++out.playing;
            }
        const json devices = get("/api/devices");
        out.devices_read = std::chrono::steady_clock::now();
        if (devices.is_array())
            for (const json& d : devices)
                for (const char* sink : {"vexor_a", "vexor_b"})
                    if (d.value("is_open", false) && d.value("display_name", "").find(sink) != std::string::npos)
                        out.devices[sink] = d;
        return out;
    }

    // The show's counters every quarter of a second for `length`, from `start` on.
    std::vector<Dropouts> play_on(const Dropouts& start, std::chrono::seconds length) {
        std::vector<Dropouts> samples = {start};
        while (samples.back().taken - start.taken < length) {
            std::this_thread::sleep_for(250ms);
            samples.push_back(read_dropouts());
        }
        return samples;
    }

    // The dropouts of a stretch, said for the log and checked: none the
    // audience would hear. What the host disturbs is said apart and not held
    // against the server, with the quarters beside it: a core taken from
    // this machine for longer than the buffer that must cover it lasts (a
    // cue's read-ahead, a device's latency), and a host that stalls and then
    // asks for everything it missed at once, the clock master's callbacks
    // rendering many times faster than the devices play (on this machine's
    // PulseAudio rig, 150 blocks in 250 ms), which no read-ahead of 16
    // blocks covers however promptly it is refilled.
    void expect_no_dropouts(const std::string& stretch, const std::vector<Dropouts>& samples) {
        ASSERT_GE(samples.size(), 3u);
        const std::size_t quarters = samples.size() - 1;
        // The clock master's callbacks (a block each) in each quarter beyond
        // what the devices' usual pace gives, and the most the host took
        // from one core.
        const auto callbacks = [&](std::size_t i) {
            return static_cast<double>(counter(samples[i], master_, "callback_entry_count"));
        };
        const auto seconds = [&](std::size_t i) {
            return std::chrono::duration<double>(samples[i].devices_read - samples[i - 1].devices_read).count();
        };
        const std::chrono::duration<double> span = samples.back().devices_read - samples.front().devices_read;
        const double usual = (callbacks(quarters) - callbacks(0)) / span.count();
        std::vector<double> beyond, stolen;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            beyond.push_back(callbacks(i) - callbacks(i - 1) - usual * seconds(i));
            double most = 0.0;
            for (std::size_t core = 0; core < samples[i].stolen.size() && core < samples[i - 1].stolen.size(); ++core)
                most = std::max(most, samples[i].stolen[core] - samples[i - 1].stolen[core]);
            stolen.push_back(most);
        }
        const auto disturbed = [&](std::size_t w, double buffer_seconds) {
            const auto at = [&](std::size_t q) {
                return q < quarters && (beyond[q] > kReadAheadBlocks || stolen[q] > buffer_seconds);
            };
            return at(w) || (w > 0 && at(w - 1)) || at(w + 1);
        };

        struct Watch {
            std::string what;
            double buffer_seconds;
            std::function<std::uint64_t(const Dropouts&)> count;
            std::uint64_t held = 0, excused = 0;
            std::size_t held_quarters = 0;
        };
        const auto latency = [&](const std::string& sink) {
            const auto it = samples.front().devices.find(sink);
            const double ms = it == samples.front().devices.end() ? 0.0 : it->second.value("device_latency_ms", 0.0);
            return ms > 0.0 ? ms / 1000 : kReadAheadSeconds;
        };
        std::vector<Watch> watches = {
            {"read-ahead underruns", kReadAheadSeconds, [](const Dropouts& d) { return d.read_ahead; }},
            {"clock master underruns", latency(master_),
             [&](const Dropouts& d) { return counter(d, master_, "underrun_count"); }},
            {"follower underruns", latency(follower_),
             [&](const Dropouts& d) { return counter(d, follower_, "underrun_count"); }},
        };
        for (Watch& watch : watches) {
            for (std::size_t w = 0; w < quarters; ++w) {
                const std::uint64_t grew = watch.count(samples[w + 1]) - watch.count(samples[w]);
                if (disturbed(w, watch.buffer_seconds)) {
                    watch.excused += grew;
                    continue;
                }
                ++watch.held_quarters;
                watch.held += grew;
                if (grew > 0)
                    fmt::print("{}: {} {} in the quarter from {:.2f} s ({:.0f} blocks beyond the pace, {:.0f} ms of a "
                               "core taken)\n",
                               stretch, grew, watch.what,
                               std::chrono::duration<double>(samples[w].taken - samples.front().taken).count(),
                               beyond[w], stolen[w] * 1000);
            }
            fmt::print("{}: {} {} in {} quarters of a second; {} in the {} beside what the host disturbed (more than "
                       "{:.0f} ms of a core taken, or a catch-up)\n",
                       stretch, watch.held, watch.what, watch.held_quarters, watch.excused,
                       quarters - watch.held_quarters, watch.buffer_seconds * 1000);
        }
        const Dropouts& first = samples.front();
        const Dropouts& last = samples.back();
        const auto xruns = [&](const std::string& sink) {
            return counter(last, sink, "xrun_count") - counter(first, sink, "xrun_count");
        };
        fmt::print("{}: at most {:.0f} blocks beyond the pace and {:.0f} ms of a core taken in a quarter; xruns {} "
                   "master, {} follower; cues playing {}\n",
                   stretch, *std::max_element(beyond.begin(), beyond.end()),
                   *std::max_element(stolen.begin(), stolen.end()) * 1000, xruns(master_), xruns(follower_),
                   last.playing);
        std::fflush(stdout);
        for (const Watch& watch : watches) EXPECT_EQ(watch.held, 0u) << stretch << ": " << watch.what;
        EXPECT_EQ(last.playing, kCues) << stretch;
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

    const std::vector<Dropouts> idle = play_on(start, kStretch);
    expect_no_dropouts("idle", idle);

    // Hogs on every core this process may run on (they inherit its affinity).
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const int hogs = kHogsPerCore * CPU_COUNT(&cpus);
    test::ChildProcess stress({.argv = {"/usr/bin/stress-ng", "--cpu", std::to_string(hogs), "--timeout",
                                        std::to_string(kStretch.count() + 20) + "s", "--quiet"}});
    const std::vector<Dropouts> busy = play_on(idle.back(), kStretch);
    stress.send_signal(SIGTERM);
    EXPECT_TRUE(stress.wait(30s).has_value());
    expect_no_dropouts(fmt::format("beside {} CPU hogs on {} cores", hogs, CPU_COUNT(&cpus)), busy);

    // Both sinks still sound.
    for (const std::string& sink : {master_, follower_})
        EXPECT_GT(test::channel_peak(pulse_->record_monitor(sink, 0.5), 2, 0), 0.05) << sink;
}

}  // namespace
}  // namespace tavrosen
