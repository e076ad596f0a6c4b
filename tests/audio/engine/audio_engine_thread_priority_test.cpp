// The engine's threads on simulated devices and their real-time
// priorities: the decode thread's alone (the real devices' ladder is in the
// PortAudio tests); and what that buys: a decode thread whose core is full
// of busy ordinary threads still keeps every sounding cue's read-ahead from
// running dry.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/playback_item.h"
#include "base/thread_priority.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/common_missing_tool.h"
#include "support/common_realtime.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one thread of this name, which the test needs.
test::ThreadScheduling only_thread(const std::multimap<std::string, test::ThreadScheduling>& threads,
                                   const std::string& name) {
    EXPECT_EQ(threads.count(name), 1u) << name;
    const auto it = threads.find(name);
    return it == threads.end() ? test::ThreadScheduling{} : it->second;
}

TEST(EngineThreadPriorities, OnSimulatedDevicesOnlyTheDecodeThreadRunsRealTime) {
    VEXOR_REQUIRE_REALTIME();
    test::NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    // The render thread names itself once it runs, which may come after the
    // start returns.
    ASSERT_TRUE(test::wait_until([] { return test::threads_by_name().count("vexor-render") == 1; }));
    const auto threads = test::threads_by_name();
    const test::ThreadScheduling decode = only_thread(threads, "vexor-decode");
    EXPECT_EQ(decode.policy, SCHED_FIFO);
    EXPECT_EQ(decode.priority, util::kDecodePriority);
    // Simulated devices have no deadline: their timer threads, the render
    // thread and every other stay ordinary.
    EXPECT_EQ(threads.count("vexor-render"), 1u);
    for (const auto& [name, s] : threads) {
        if (name == "vexor-decode") continue;
        EXPECT_EQ(s.policy, SCHED_OTHER) << name << " " << s.tid;
    }
}

// Ordinary threads that spin on one core until they are told to stop.
class BusyCore {
public:
    BusyCore(int core, int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, core] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                ++started_;
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        test::wait_until([&] { return started_.load() == static_cast<int>(threads_.size()); });
    }
    ~BusyCore() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// The Release build only (tests/CMakeLists.txt): a figure of scheduling;
// the other playback cases take the read-ahead under the sanitizers.
TEST(EngineThreadPriorities, TheReadAheadHoldsWhileBusyThreadsFillTheDecodeThreadsCore) {
    VEXOR_REQUIRE_REALTIME();
    if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("the ffmpeg program is not installed");
    constexpr int kCues = 48;
    constexpr int kBusyThreads = 48;
    constexpr double kHeldSeconds = 5.0;  // of the devices' clock
    test::TempDir dir;
    test::ToneSpec tone;
    tone.seconds = 30.0;
    const fs::path wav = test::make_tone(dir.path(), "tone.mp3", tone);
    ASSERT_FALSE(wav.empty());

    test::NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    std::vector<std::shared_ptr<PlaybackItem>> cues;
    for (int i = 0; i < kCues; ++i) {
        const CueId id = e->load_cue(wav);
        ASSERT_FALSE(id.empty());
        cues.push_back(e->find_cue(id));
        cues.back()->set_gain_db(-40.0f);
        cues.back()->play();
    }
    const auto underruns = [&] {
        std::uint64_t n = 0;
        for (const auto& cue : cues) n += cue->stats().underruns;
        return n;
    };
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& cue : cues)
            if (cue->stats().position_seconds < 0.5) return false;
        return true;
    }));

    // The decode thread alone on the last core this process may use, with
    // busy ordinary threads beside it; the devices' timer threads and the
    // render thread run elsewhere, so the show goes on at its pace.
    cpu_set_t ours;
    CPU_ZERO(&ours);
    ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &ours)) core = c;
    if (CPU_COUNT(&ours) < 2) GTEST_SKIP() << "one core: the show itself would share the busy one";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    const pid_t decode = only_thread(test::threads_by_name(), "vexor-decode").tid;
    ASSERT_EQ(::sched_setaffinity(decode, sizeof one, &one), 0);

    const std::uint64_t before = underruns();
    const double from = cues.back()->stats().position_seconds;
    {
        const BusyCore busy(core, kBusyThreads);
        ASSERT_TRUE(test::wait_until([&] { return cues.back()->stats().position_seconds >= from + kHeldSeconds; },
                                     120s));
    }
    EXPECT_EQ(underruns() - before, 0u) << "blocks played as silence while the decode thread's core was busy";
}

}  // namespace
}  // namespace tavrosen::audio
