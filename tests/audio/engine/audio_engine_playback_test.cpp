#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_pulse_server.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using namespace std::chrono_literals;
using test::NullEngine;
using test::wait_until;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double peak(const std::vector<float>& v) {
    double p = 0.0;
    for (float x : v) p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

// The last frames of one channel of a device, once the tap has moved on by
// at least settle_frames (so settings made before the call have reached it).
std::vector<float> settled_channel(const NullCapture& tap, std::uint32_t channel, std::size_t frames,
                                   std::uint64_t settle_frames = 19200) {
    const std::uint64_t start = tap.frames_played();
    wait_until([&] { return tap.frames_played() >= start + settle_frames + frames; });
    return tap.last_frames(frames)[channel];
}

std::vector<float> tap_frames(const NullBackend& backend, const std::string& device, std::size_t frames) {
    return backend.capture(device)->last_frames(frames)[0];
}

class EnginePlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        test::ToneSpec tone;  // left 1 kHz, right 2 kHz
        tone.seconds = 4.0;
        tone.frequency_hz = 1000.0;
        tone.amplitude = 0.5;
        stereo_ = test::make_tone(dir_->path(), "tone.wav", tone);
        tone.channels = 1;
        tone.frequency_hz = 500.0;
        mono_ = test::make_tone(dir_->path(), "low.wav", tone);
    }
    static void TearDownTestSuite() { delete dir_; }
    static inline test::TempDir* dir_ = nullptr;
    static inline std::filesystem::path stereo_, mono_;
};

TEST_F(EnginePlayback, ToneReachesTheDefaultDeviceAtTheExpectedLevel) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    const CueId cue = e->load_cue(stereo_);
    ASSERT_FALSE(cue.empty());
    auto item = e->find_cue(cue);
    item->set_loop(true, 0.0);
    auto tap = e.backend->capture("Main Out");
    ASSERT_TRUE(e.wait_state(e->master_destination(0)->device, "running"));
    tap->arm_first_sound();
    const std::int64_t play_ns = monotonic_ns();
    e->play(cue);
    ASSERT_TRUE(wait_until([&] { return tap->first_sound_time_ns() >= 0; }));
    const double latency_ms = static_cast<double>(tap->first_sound_time_ns() - play_ns) / 1e6;
    std::printf("play to first sound: %.2f ms\n", latency_ms);
    EXPECT_GT(latency_ms, 0.0);
    EXPECT_LT(latency_ms, 500.0);  // generous: only a hang or a lost start fails here

    struct Case {
        const char* name;
        float item_db, master_db, output0_db, ceiling_db;
        double left, right;  // expected peaks
        double tolerance;
    };
    const Case cases[] = {
        {"unity", 0, 0, 0, -0.1f, 0.5, 0.5, 0.01},
        {"item -6 dB", -6.0206f, 0, 0, -0.1f, 0.25, 0.25, 0.01},
        {"master -6 dB", 0, -6.0206f, 0, -0.1f, 0.25, 0.25, 0.01},
        {"output 0 -12 dB", 0, 0, -12.0412f, -0.1f, 0.125, 0.5, 0.01},
        // +12 dB drives 2.0 into a -6 dB ceiling: the limiter holds it there.
        {"limited", 0, 12.0f, 0, -6.0206f, 0.5 * 0.9716, 0.5 * 0.9716, 0.03},
    };
    for (const Case& c : cases) {
        item->set_gain_db(c.item_db);
        e->set_master_gain_db(c.master_db);
        e->set_output_channel_gain_db(0, c.output0_db);
        e->set_master_ceiling_db(c.ceiling_db);
        const double left = peak(settled_channel(*tap, 0, 4800));
        const double right = peak(tap->last_frames(4800)[1]);
        EXPECT_NEAR(left, c.left, c.tolerance) << c.name;
        EXPECT_NEAR(right, c.right, c.tolerance) << c.name;
    }
    const auto left = tap->last_frames(9600)[0];
    EXPECT_NEAR(test::dominant_frequency(left, 1, 0, 48000.0, 500.0, 1500.0), 1000.0, 1.0);
    EXPECT_LT(e->read_master_gain_reduction_db(0), -5.0f);
    EXPECT_GT(e->read_master_meter(0).peak_db, -7.0f);
}

TEST_F(EnginePlayback, MuteAndSoloSilenceWholeMixerChannels) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    const CueId high = e->load_cue(stereo_);
    MixerChannelId main;
    for (const auto& m : e->snapshot_topology()->mixers) main = m->id;
    const MixerChannelId side = e->create_mixer_channel("Side");
    e->route_mixer_to_master(side, 0, 0.0f, 0);
    const CueId low = e->load_cue_no_route(mono_);
    e->route_item_source_to_mixer(low, 0, side, 0.0f, 0);
    for (const CueId& c : {high, low}) {
        e->find_cue(c)->set_loop(true, 0.0);
        e->play(c);
    }
    auto tap = e.backend->capture("Main Out");
    auto main_mixer = e->find_mixer_channel(main);
    auto side_mixer = e->find_mixer_channel(side);
    auto dominant = [](const std::vector<float>& v) { return test::dominant_frequency(v, 1, 0, 48000.0, 400, 1100); };

    const auto both = settled_channel(*tap, 0, 9600);
    EXPECT_GT(peak(both), 0.7);  // two tones of 0.5 add up
    main_mixer->set_mute(true);
    const auto side_only = settled_channel(*tap, 0, 9600);
    EXPECT_NEAR(dominant(side_only), 500.0, 1.0);
    EXPECT_LT(peak(tap->last_frames(9600)[1]), 1e-6);  // Side feeds the left master only
    main_mixer->meter_snapshot_consume();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(main_mixer->meter_snapshot_consume().peak_max_db, -120.0f);  // meters read the muted signal
    main_mixer->set_mute(false);
    main_mixer->set_solo(true);
    EXPECT_NEAR(dominant(settled_channel(*tap, 0, 9600)), 1000.0, 1.0);
    side_mixer->meter_snapshot_consume();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(side_mixer->meter_snapshot_consume().peak_max_db, -120.0f);
    side_mixer->set_solo(true);
    EXPECT_GT(peak(settled_channel(*tap, 0, 9600)), 0.7);
}

// A second device follows the clock master through its clock adapter. Its
// clock runs 150 ppm fast. On the simulated clock, after settling, more than
// a minute passes without an underrun, overrun or resync on either device,
// the correction averages to the skew and never reaches the controller's
// limit, and the ring stays below its headroom.
TEST_F(EnginePlayback, SkewedSecondDeviceFollowsTheMasterForAMinute) {
    constexpr double kSkewPpm = 150.0;
    NullEngine e("Main Out;Stage,ppm=150", {}, test::NullClock::Simulated);
    // The fill the adapter sees swings with the phase of the two clocks,
    // which turns once per beat (256 frames of skew): the correction is
    // averaged over whole beats, sampled after every callback.
    const auto beat_ns = static_cast<std::int64_t>(256.0 / (48000.0 * kSkewPpm * 1e-6) * 1e9);
    const std::int64_t settle_ns = 10'000'000'000LL;
    std::mutex m;  // the step statistics, written on the clock's thread
    const audio::OutputDevice* watched = nullptr;
    std::int64_t window_start = -1;
    double ppm_sum = 0.0;
    std::int64_t steps = 0;
    int worst_ppm = 0;
    std::uint32_t max_fill = 0;
    e.on_step = [&] {
        std::lock_guard lock(m);
        const audio::OutputDevice* d = watched;
        if (d == nullptr) return;
        const std::int64_t now = e.backend->simulated_time_ns();
        if (window_start < 0 || now < window_start || now >= window_start + 2 * beat_ns) return;
        const int ppm = d->clock_correction_ppm.load();
        ppm_sum += ppm;
        ++steps;
        worst_ppm = std::max(worst_ppm, std::abs(ppm));
        max_fill = std::max(max_fill, d->ring_occupancy_frames.load());
    };
    ASSERT_TRUE(e->start());
    const DeviceId stage = e->open_device_matching("stage", 2);
    ASSERT_FALSE(stage.empty());
    MixerChannelId main;
    for (const auto& m : e->snapshot_topology()->mixers) main = m->id;
    e->route_mixer_to_master(main, 2, 0.0f, 0);
    e->route_mixer_to_master(main, 3, 0.0f, 1);
    e->assign_master_to_device(2, stage, 0);
    e->assign_master_to_device(3, stage, 1);
    const CueId cue = e->load_cue(stereo_);
    e->find_cue(cue)->set_loop(true, 0.0);
    e->play(cue);
    ASSERT_TRUE(e.wait_state(stage, "running"));
    const auto real_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.wait_simulated_ns(settle_ns));

    const DeviceId main_out = e->master_destination(0)->device;
    const DeviceInfo settled = *e.info(stage.str());
    const DeviceInfo main_settled = *e.info(main_out.str());
    EXPECT_FALSE(settled.is_clock_master);
    {
        std::lock_guard lock(m);
        for (const auto& d : *e->snapshot_devices())
            if (d->id == stage) watched = d.get();
        window_start = e.backend->simulated_time_ns() + 100'000'000LL;
    }
    ASSERT_TRUE(e.wait_simulated_ns(2 * beat_ns + 200'000'000LL));
    std::lock_guard lock(m);
    watched = nullptr;
    const double real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    const DeviceInfo last = *e.info(stage.str());
    const DeviceInfo main_last = *e.info(main_out.str());
    ASSERT_GT(steps, 10000);
    const double mean_ppm = ppm_sum / static_cast<double>(steps);
    std::printf("Stage: %.1f s simulated in %.1f s; mean correction %.1f ppm over %lld steps, worst %d ppm, "
                "max fill %u frames\n",
                static_cast<double>(settle_ns + 2 * beat_ns) * 1e-9, real_seconds, mean_ppm,
                static_cast<long long>(steps), worst_ppm, max_fill);
    EXPECT_EQ(last.runtime_state, "running");
    EXPECT_EQ(last.underrun_count, settled.underrun_count);
    EXPECT_EQ(last.overrun_count, settled.overrun_count);
    EXPECT_EQ(last.hard_resync_count, settled.hard_resync_count);
    EXPECT_EQ(last.correction_limit_count, settled.correction_limit_count);
    EXPECT_EQ(main_last.underrun_count, main_settled.underrun_count);
    EXPECT_EQ(main_last.overrun_count, main_settled.overrun_count);
    EXPECT_NEAR(mean_ppm, -kSkewPpm, 20.0);
    EXPECT_LT(worst_ppm, 4990);
    EXPECT_LE(max_fill, 1536u);
    EXPECT_GT(peak(tap_frames(*e.backend, "Stage", 4800)), 0.45);
    // The tone through the adapter, a hair off 1 kHz at most.
    EXPECT_NEAR(test::dominant_frequency(tap_frames(*e.backend, "Stage", 9600), 1, 0, 48000.0, 500.0, 1500.0),
                1000.0, 2.0);
}

}  // namespace
}  // namespace tavrosen::audio
