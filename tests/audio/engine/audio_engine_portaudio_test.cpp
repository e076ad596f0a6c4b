#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cmath>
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
#include "support/common_realtime.h"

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

// A stream on the PulseAudio plugin has its data carried by the plugin's
// own thread, which must run real-time like the callback it feeds: at
// normal priority, a CPU hog per core and a build beside them starved it
// and every sink's callbacks stopped for 300-600 ms at a time. Both run
// above the render thread, and the decode thread, which fills the cues'
// read-ahead 85 ms ahead of them, below all three.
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
    const auto threads = test::threads_by_name();
    engine.stop();
    // The default device and vexor_b: a plugin thread and a callback thread
    // (PortAudio's, without a name of its own) each.
    ASSERT_EQ(threads.count("vexor-render"), 1u);
    ASSERT_EQ(threads.count("vexor-decode"), 1u);
    const test::ThreadScheduling render = threads.find("vexor-render")->second;
    const test::ThreadScheduling decode = threads.find("vexor-decode")->second;
    EXPECT_EQ(render.policy, SCHED_FIFO);
    EXPECT_EQ(decode.policy, SCHED_FIFO);
    EXPECT_LT(decode.priority, render.priority);
    std::size_t plugin_threads = 0, callbacks = 0;
    for (const auto& [name, s] : threads) {
        if (name == "threaded-ml") {
            ++plugin_threads;
            EXPECT_EQ(s.policy, SCHED_FIFO) << s.tid;
        } else if (s.policy != SCHED_FIFO || name.rfind("vexor-", 0) == 0) {
            continue;
        } else {
            ++callbacks;
        }
        EXPECT_GT(s.priority, render.priority) << name << " " << s.tid;
    }
    EXPECT_GE(plugin_threads, 2u);
    EXPECT_GE(callbacks, 2u);
}

}  // namespace
}  // namespace tavrosen::audio
