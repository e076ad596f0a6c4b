#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/backend/portaudio_backend.h"
#include "support/audio_engine_pulse_server.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

using test::PulseServer;

// The engine on PortAudio over a private PulseAudio daemon with two null
// sinks: both are listed, a tone cue routed to the second one is recorded
// from that sink's monitor at its frequency and level, the first stays silent.
TEST(EngineOnPortAudio, PlaysAToneIntoTheChosenSink) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir dir;
    const auto tone = test::make_khz_tone(dir.path(), 3.0);
    ASSERT_FALSE(tone.empty());

    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    ASSERT_TRUE(engine.start());
    bool a = false, b = false;
    for (const DeviceInfo& d : engine.enumerate_devices()) {
        a = a || d.display_name == "vexor_a";
        b = b || d.display_name == "vexor_b";
    }
    EXPECT_TRUE(a && b);

    // The chosen sink alone, so it is the clock master and plays unresampled.
    engine.close_device(engine.master_destination(0)->device);
    const DeviceId sink = engine.open_device_matching("VEXOR_B", 2);
    ASSERT_FALSE(sink.empty());
    engine.assign_master_to_device(0, sink, 0);
    engine.assign_master_to_device(1, sink, 1);
    const CueId cue = engine.load_cue(tone);
    ASSERT_FALSE(cue.empty());
    engine.find_cue(cue)->set_loop(true, 0.0);
    ASSERT_TRUE(test::wait_until([&] {
        for (const DeviceInfo& d : engine.enumerate_devices())
            if (d.id == sink.str()) return d.runtime_state == "running";
        return false;
    }));
    engine.play(cue);

    const std::vector<float> recorded = pulse.record_monitor("vexor_b", 1.5);
    const std::vector<float> other = pulse.record_monitor("vexor_a", 0.5);
    engine.stop();
    ASSERT_GT(recorded.size(), 2u * 24000u);
    const std::vector<float> tail(recorded.end() - 2 * 24000, recorded.end());
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 0, 48000.0, 500.0, 1500.0), 1000.0, 2.0);
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 1, 48000.0, 1500.0, 2500.0), 2000.0, 2.0);
    EXPECT_NEAR(test::channel_peak(tail, 2, 0), 0.5, 0.02);
    EXPECT_LT(test::channel_peak(other, 2, 0), 1e-4);
}

// The scheduling policies of this process's threads of that name.
std::vector<int> policies_of_threads_named(const std::string& name) {
    std::vector<int> policies;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) policies.push_back(::sched_getscheduler(std::stoi(task.path().filename().string())));
    }
    return policies;
}

// A stream on the PulseAudio plugin has its data carried by the plugin's
// own thread, which must run real-time like the callback it feeds: at
// normal priority, a CPU hog per core and a build beside them starved it
// and every sink's callbacks stopped for 300-600 ms at a time.
TEST(EngineOnPortAudio, ThePulsePluginsThreadRunsRealTimeLikeTheCallback) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    bool realtime_allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        realtime_allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    if (!realtime_allowed) GTEST_SKIP() << "this process may not use real-time scheduling";
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();

    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    ASSERT_TRUE(engine.start());
    const DeviceId sink = engine.open_device_matching("VEXOR_B", 2);
    ASSERT_FALSE(sink.empty());
    ASSERT_TRUE(test::wait_until([&] {
        for (const DeviceInfo& d : engine.enumerate_devices())
            if (d.id == sink.str()) return d.runtime_state == "running";
        return false;
    }));
    // The default device and vexor_b: a plugin thread each.
    const std::vector<int> policies = policies_of_threads_named("threaded-ml");
    engine.stop();
    ASSERT_GE(policies.size(), 2u);
    for (const int policy : policies) EXPECT_EQ(policy, SCHED_FIFO);
}

}  // namespace
}  // namespace tavrosen::audio
