// Followers on real devices: PortAudio over a private PulseAudio daemon
// whose null sinks share one clock, heard from the sinks' monitors.
#include <gtest/gtest.h>

#include <ltc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/backend/portaudio_backend.h"
#include "support/audio_engine_pulse_server.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::PulseServer;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Frequency of a tone over frames [begin, end) of one channel, from its
// rising zero crossings (interpolated): exact to a few ppm over a second.
double crossing_frequency(const std::vector<float>& interleaved, std::size_t begin, std::size_t end) {
    double first = -1.0, last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t f = begin + 1; f < end; ++f) {
        const double a = interleaved[2 * (f - 1)], b = interleaved[2 * f];
        if (a >= 0.0 || b < 0.0) continue;
        const double t = static_cast<double>(f - 1) + a / (a - b);
        if (first < 0.0) first = t;
        last = t;
        ++crossings;
    }
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) / (last - first) * 48000.0;
}

// The longest run of silent frames in [begin, end): the sink played
// silence there (its stream ran dry), rather than a tone at another pitch.
std::size_t longest_silence(const std::vector<float>& interleaved, std::size_t begin, std::size_t end) {
    std::size_t run = 0, longest = 0;
    for (std::size_t f = begin; f < end; ++f) {
        run = std::fabs(interleaved[2 * f]) < 1e-6f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Frames per second of the LTC in one channel, from the first and last
// frame starts libltc decodes, and how many frames it decoded.
std::pair<double, std::size_t> ltc_rate(const std::vector<float>& interleaved) {
    LTCDecoder* decoder = ltc_decoder_create(1920, 64);
    std::vector<float> mono(4096);
    ltc_off_t first = -1, last = -1;
    std::size_t frames = 0;
    const std::size_t total = interleaved.size() / 2;
    for (std::size_t pos = 0; pos < total; pos += mono.size()) {
        const std::size_t n = std::min(mono.size(), total - pos);
        for (std::size_t i = 0; i < n; ++i) mono[i] = interleaved[2 * (pos + i)];
        ltc_decoder_write_float(decoder, mono.data(), n, static_cast<ltc_off_t>(pos));
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame)) {
            if (first < 0) first = frame.off_start;
            last = frame.off_start;
            ++frames;
        }
    }
    ltc_decoder_free(decoder);
    if (frames < 2 || last <= first) return {0.0, frames};
    return {static_cast<double>(frames - 1) * 48000.0 / static_cast<double>(last - first), frames};
}

// Three sinks of one daemon, so one clock: vexor_a is the clock master,
// vexor_b and vexor_c follow it. A 1 kHz tone on vexor_b holds its pitch
// within 0.01 % in every second of a minute, and LTC on vexor_c runs at
// 25.000 +- 0.005 frames/s. Each second's pitch is printed beside what the
// follower's adapter applied then (from its trace), to tell the adapter's
// moves from the monitor recording's own.
TEST(EngineOnPortAudio, FollowersHoldPitchAndTimecodeRate) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    PulseServer pulse({"vexor_a", "vexor_b", "vexor_c"});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir dir;
    test::ToneSpec params;
    params.seconds = 10.0;  // whole cycles: the loop is seamless
    params.frequency_hz = 1000.0;
    params.amplitude = 0.5;
    const auto tone = test::make_tone(dir.path(), "tone.wav", params);
    ASSERT_FALSE(tone.empty());
    constexpr double kSeconds = 60.0;
    ClockTrace trace(static_cast<std::size_t>(48000.0 * (kSeconds + 40.0) / 64.0));  // outlives the engine

    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    ASSERT_TRUE(engine.start());
    const DeviceId master = engine.master_destination(0)->device;
    const DeviceId b = engine.open_device_matching("vexor_b", 2);
    const DeviceId c = engine.open_device_matching("vexor_c", 2);
    ASSERT_FALSE(b.empty());
    ASSERT_FALSE(c.empty());
    for (const auto& d : *engine.snapshot_devices())
        if (d->id == b) d->clock_trace.store(&trace);
    const MixerChannelId main = engine.main_mixer_id();
    engine.route_mixer_to_master(main, 2, 0.0f, 0);
    engine.route_mixer_to_master(main, 3, 0.0f, 1);
    engine.assign_master_to_device(2, b, 0);
    engine.assign_master_to_device(3, b, 1);
    const CueId cue = engine.load_cue(tone);
    ASSERT_FALSE(cue.empty());
    auto item = engine.find_cue(cue);
    item->set_loop(true, 0.0);
    item->set_ltc_frame_rate(LTCFrameRate::Fps25);
    item->set_ltc_enabled(true);
    const MixerChannelId ltc = engine.create_mixer_channel("LTC");
    engine.route_item_source_to_mixer(cue, 2, ltc, 0.0f, 0);
    engine.route_mixer_to_master(ltc, 4, 0.0f, 0);
    engine.assign_master_to_device(4, c, 0);
    auto info = [&](const DeviceId& id) {
        for (const DeviceInfo& d : engine.enumerate_devices())
            if (d.id == id.str()) return d;
        return DeviceInfo{};
    };
    ASSERT_TRUE(test::wait_until([&] {
        return info(master).runtime_state == "running" && info(b).runtime_state == "running" &&
               info(c).runtime_state == "running";
    }));
    ASSERT_TRUE(info(master).is_clock_master);
    engine.play(cue);
    std::this_thread::sleep_for(std::chrono::seconds(12));  // the rate estimates lock

    const DeviceInfo b_before = info(b), c_before = info(c);
    std::vector<float> timecode;
    std::thread ltc_recorder([&] { timecode = pulse.record_monitor("vexor_c", kSeconds); });
    const std::int64_t recording_ns = monotonic_ns();
    const std::vector<float> heard = pulse.record_monitor("vexor_b", kSeconds);
    ltc_recorder.join();
    const DeviceInfo b_after = info(b), c_after = info(c);
    engine.stop();

    ASSERT_GE(heard.size(), static_cast<std::size_t>(2 * 48000 * (kSeconds - 1)));
    const std::size_t windows = heard.size() / 2 / 48000;
    int off_windows = 0;
    double worst_ppm = 0.0;
    for (std::size_t w = 0; w < windows; ++w) {
        const double hz = crossing_frequency(heard, w * 48000, (w + 1) * 48000);
        const double ppm = (hz / 1000.0 - 1.0) * 1e6;
        // What the adapter applied over the same second (the monitor lags
        // by its latency, some tens of ms).
        const std::int64_t from = recording_ns + static_cast<std::int64_t>(w) * 1000000000LL;
        std::int32_t lo = 0, hi = 0;
        bool any = false;
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const ClockTrace::Entry& x = trace[i];
            if (x.time_ns < from || x.time_ns >= from + 1000000000LL) continue;
            lo = any ? std::min(lo, x.applied_ppm) : x.applied_ppm;
            hi = any ? std::max(hi, x.applied_ppm) : x.applied_ppm;
            any = true;
        }
        std::printf("second %2zu: %9.4f Hz (%+7.1f ppm), applied [%d, %d] ppm, longest silence %zu frames\n", w, hz,
                    ppm, lo, hi, longest_silence(heard, w * 48000, (w + 1) * 48000));
        worst_ppm = std::max(worst_ppm, std::fabs(ppm));
        if (std::fabs(ppm) > 100.0) ++off_windows;
    }
    const auto [fps, ltc_frames] = ltc_rate(timecode);
    std::printf("tone: %d of %zu seconds off by more than 100 ppm, worst %.1f ppm; LTC %.5f frames/s over %zu frames; "
                "vexor_b estimate %d ppm, underruns +%llu, overruns +%llu, resyncs +%llu\n",
                off_windows, windows, worst_ppm, fps, ltc_frames, b_after.clock_correction_ppm,
                static_cast<unsigned long long>(b_after.underrun_count - b_before.underrun_count),
                static_cast<unsigned long long>(b_after.overrun_count - b_before.overrun_count),
                static_cast<unsigned long long>(b_after.hard_resync_count - b_before.hard_resync_count));
    EXPECT_EQ(off_windows, 0);
    EXPECT_NEAR(fps, 25.0, 0.005);
    EXPECT_GT(ltc_frames, static_cast<std::size_t>(25 * (kSeconds - 2)));
    EXPECT_EQ(b_after.underrun_count, b_before.underrun_count);
    EXPECT_EQ(b_after.overrun_count, b_before.overrun_count);
    EXPECT_EQ(c_after.underrun_count, c_before.underrun_count);
    EXPECT_EQ(c_after.overrun_count, c_before.overrun_count);
}

}  // namespace
}  // namespace tavrosen::audio
