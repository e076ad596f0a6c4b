#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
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

// The one wall-clock playback test: the device's timer paces the engine.
TEST_F(EnginePlayback, PlayReachesTheDeviceOnTheWallClock) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    const CueId cue = e->load_cue(stereo_);
    ASSERT_FALSE(cue.empty());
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
    EXPECT_GT(peak(settled_channel(*tap, 0, 4800)), 0.1);
}

// The decode thread opens hinted idle cues only while the open decoders stay
// within the bound, closes them first when sounding cues take the room, and
// never closes a sounding one.
TEST_F(EnginePlayback, HintedCuesHoldDecodersWithinTheBoundAndSoundingOnesAlways) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    e->set_open_decoder_bound(2);
    std::vector<CueId> cues;
    for (int i = 0; i < 4; ++i) cues.push_back(e->load_cue(stereo_));
    std::vector<std::shared_ptr<PlaybackItem>> items;
    for (const CueId& cue : cues) items.push_back(e->find_cue(cue));
    const auto open_of = [&](std::initializer_list<int> which) {
        int n = 0;
        for (int i : which) n += items[static_cast<std::size_t>(i)]->decoder_open() ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return open_of({0, 1, 2, 3}) == 0; })) << "idle cues are closed";

    e->set_decoder_hints({cues[0], cues[1], cues[2]});
    ASSERT_TRUE(wait_until([&] { return open_of({0, 1, 2}) == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_of({0, 1, 2, 3}), 2) << "no more than the bound";

    items[3]->set_loop(true, 0.0);
    e->play(cues[3]);
    EXPECT_TRUE(wait_until([&] { return open_of({3}) == 1 && open_of({0, 1, 2}) == 1; }))
        << "a sounding cue takes the room of a hinted one";
    e->set_open_decoder_bound(0);
    EXPECT_TRUE(wait_until([&] { return open_of({0, 1, 2}) == 0; }));
    EXPECT_EQ(open_of({3}), 1) << "a sounding cue is never closed";
    EXPECT_EQ(items[3]->transport_state(), TransportState::Playing);

    e->set_open_decoder_bound(AudioEngine::kDefaultOpenDecoderBound);
    e->stop_all(0, true);
    ASSERT_TRUE(wait_until([&] { return open_of({0, 1, 2}) == 3; })) << "all hinted fit again";
    e->set_decoder_hints({cues[1]});
    EXPECT_TRUE(wait_until([&] { return open_of({1}) == 1 && open_of({0, 2}) == 0; })) << "unhinted ones close";
}

// A cue slow to reopen (here a playlist) keeps its decoder while idle, and
// past the bound the cues kept open for their GO close before it does; it
// is not opened again ahead of its GO, and keeps what its GO opened.
TEST_F(EnginePlayback, ACueSlowToReopenKeepsItsDecoderBeforeHintedOnes) {
    const std::filesystem::path list = dir_->path() / "slow.m3u";
    test::write_text_file(list, stereo_.filename().string() + "\n");
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    e->set_open_decoder_bound(2);
    const CueId slow = e->load_cue(list);
    const CueId a = e->load_cue(stereo_);
    const CueId b = e->load_cue(stereo_);
    ASSERT_FALSE(slow.empty());
    const auto slow_item = e->find_cue(slow), a_item = e->find_cue(a), b_item = e->find_cue(b);
    EXPECT_TRUE(slow_item->reopens_slowly());
    EXPECT_FALSE(a_item->reopens_slowly());
    const auto quick_open = [&] { return (a_item->decoder_open() ? 1 : 0) + (b_item->decoder_open() ? 1 : 0); };

    e->set_decoder_hints({a, b});
    ASSERT_TRUE(wait_until([&] { return quick_open() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(slow_item->decoder_open()) << "the slow one keeps its decoder";
    EXPECT_EQ(quick_open(), 1) << "a hinted one takes what room is left";

    e->set_open_decoder_bound(1);
    EXPECT_TRUE(wait_until([&] { return quick_open() == 0; })) << "hinted ones close first";
    EXPECT_TRUE(slow_item->decoder_open());

    e->set_open_decoder_bound(0);
    ASSERT_TRUE(wait_until([&] { return !slow_item->decoder_open(); })) << "the bound holds for it too";
    e->set_open_decoder_bound(AudioEngine::kDefaultOpenDecoderBound);
    ASSERT_TRUE(wait_until([&] { return quick_open() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(slow_item->decoder_open()) << "not opened ahead of its GO";

    e->play(slow);
    ASSERT_TRUE(wait_until([&] { return slow_item->decoder_open(); }));
    e->stop_all(0, true);
    ASSERT_TRUE(wait_until([&] { return slow_item->transport_state() == TransportState::Stopped; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(slow_item->decoder_open()) << "kept after its GO";
}

// On the simulated clock, so that no underrun of a loaded machine reaches
// the figures read from the tap.
TEST_F(EnginePlayback, ToneReachesTheDefaultDeviceAtTheExpectedLevel) {
    NullEngine e("Main Out", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const CueId cue = e->load_cue(stereo_);
    ASSERT_FALSE(cue.empty());
    auto item = e->find_cue(cue);
    item->set_loop(true, 0.0);
    auto tap = e.backend->capture("Main Out");
    ASSERT_TRUE(e.wait_state(e->master_destination(0)->device, "running"));
    e->play(cue);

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
    NullEngine e("Main Out", {}, test::NullClock::Simulated);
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
    ASSERT_TRUE(e.wait_simulated_ns(200'000'000));
    EXPECT_EQ(main_mixer->meter_snapshot_consume().peak_max_db, -120.0f);  // meters read the muted signal
    main_mixer->set_mute(false);
    main_mixer->set_solo(true);
    EXPECT_NEAR(dominant(settled_channel(*tap, 0, 9600)), 1000.0, 1.0);
    side_mixer->meter_snapshot_consume();
    ASSERT_TRUE(e.wait_simulated_ns(200'000'000));
    EXPECT_EQ(side_mixer->meter_snapshot_consume().peak_max_db, -120.0f);
    side_mixer->set_solo(true);
    EXPECT_GT(peak(settled_channel(*tap, 0, 9600)), 0.7);
}

// A mono 32-bit float WAV of silence with a NaN every `every` frames.
std::filesystem::path write_nan_wav(const std::filesystem::path& dir, std::uint32_t frames, std::uint32_t every) {
    const auto path = dir / "nan.wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + frames * 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = i % every == 0 ? std::nanf("") : 0.0f;
        std::fwrite(&v, 4, 1, f);
    }
    std::fclose(f);
    return path;
}

// Every gain setter of the engine takes a bad value (huge, NaN, infinite) and
// then 0 dB again: the cue plays at 0 dB afterwards, whatever came before.
TEST_F(EnginePlayback, GainSettersSurviveNonFiniteAndHugeValues) {
    NullEngine e("Main Out", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const CueId cue = e->load_cue(stereo_);
    auto item = e->find_cue(cue);
    item->set_loop(true, 0.0);
    e->play(cue);
    auto tap = e.backend->capture("Main Out");
    ASSERT_TRUE(e.wait_state(e->master_destination(0)->device, "running"));
    auto mixer = e->snapshot_topology()->mixers.at(0);
    const MixerChannelId main = mixer->id;
    const float inf = std::numeric_limits<float>::infinity();
    struct Setter {
        const char* name;
        std::function<void(float)> set;
    };
    const Setter setters[] = {
        {"cue gain", [&](float db) { item->set_gain_db(db); }},
        {"mixer gain", [&](float db) { mixer->set_gain_db(db); }},
        {"mixer fade", [&](float db) { mixer->begin_fade(db, 10.0f); }},
        {"cue send", [&](float db) {
             e->route_item_source_to_mixer(cue, 0, main, db, 0);
             e->route_item_source_to_mixer(cue, 1, main, db, 1);
         }},
        {"mixer send", [&](float db) {
             e->route_mixer_to_master(main, 0, db, 0);
             e->route_mixer_to_master(main, 1, db, 1);
         }},
        {"master gain", [&](float db) { e->set_master_gain_db(db); }},
        {"output channel gain", [&](float db) { e->set_output_channel_gain_db(0, db); }},
        {"duck level", [&](float db) { item->set_duck_gain_linear(std::isfinite(db) ? 1.0f : db, 0); }},
    };
    for (const Setter& s : setters) {
        for (const float bad : {800.0f, std::nanf(""), inf, -inf}) {
            s.set(bad);
            settled_channel(*tap, 0, 480, 4800);
            s.set(0.0f);
            EXPECT_NEAR(peak(settled_channel(*tap, 0, 4800, 24000)), 0.5, 0.01) << s.name << " after " << bad;
        }
    }
    EXPECT_EQ(e->read_master_dropped_samples(0), 0u);
}

// A cue that delivers a NaN now and then shares a mixer and a master with a
// tone: only its bad samples are dropped (and counted); the tone plays on.
TEST_F(EnginePlayback, AMasterCarryingOneBadSourceStillPlaysTheOthers) {
    NullEngine e("Main Out", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const CueId tone = e->load_cue(stereo_);
    const CueId bad = e->load_cue(write_nan_wav(dir_->path(), 96000, 480));
    ASSERT_FALSE(bad.empty());
    e->find_cue(tone)->set_loop(true, 0.0);
    e->find_cue(bad)->set_loop(true, 0.0);
    e->play(tone);
    e->play(bad);
    auto tap = e.backend->capture("Main Out");
    ASSERT_TRUE(e.wait_state(e->master_destination(0)->device, "running"));
    const auto left = settled_channel(*tap, 0, 9600, 48000);
    EXPECT_NEAR(peak(left), 0.5, 0.01);
    EXPECT_NEAR(test::dominant_frequency(left, 1, 0, 48000.0, 500.0, 1500.0), 1000.0, 1.0);
    EXPECT_GT(e->mixer_dropped_samples(), 0u);
    for (float x : left) ASSERT_TRUE(std::isfinite(x));
}

// Read from the capture tap: a cue above 0 dB plays above unity (capped by
// a duck only while the duck holds it), and the master meter's release tail
// never reads below the -120 dB floor.
TEST_F(EnginePlayback, PositiveGainsPlayAndMetersStopAtTheFloor) {
    NullEngine e("Main Out", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const CueId cue = e->load_cue(stereo_);
    auto item = e->find_cue(cue);
    item->set_loop(true, 0.0);
    item->set_gain_db(3.0103f);
    e->play(cue);
    auto tap = e.backend->capture("Main Out");
    ASSERT_TRUE(e.wait_state(e->master_destination(0)->device, "running"));
    EXPECT_NEAR(peak(settled_channel(*tap, 0, 4800)), 0.5 * 1.4142, 0.01) << "+3 dB";
    item->set_duck_gain_linear(0.5f, 0);
    EXPECT_NEAR(peak(settled_channel(*tap, 0, 4800)), 0.25, 0.01) << "ducked to 0.5";
    item->set_duck_gain_linear(1.0f, 50);
    EXPECT_NEAR(peak(settled_channel(*tap, 0, 4800)), 0.5 * 1.4142, 0.01) << "released";

    e->stop(cue);
    float lowest = 0.0f;
    const std::int64_t end = e.backend->simulated_time_ns() + 8'000'000'000LL;  // the 300 ms release, down to the floor
    while (e.backend->simulated_time_ns() < end) {
        const MeterSnapshot m = e->read_master_meter(0);
        lowest = std::min({lowest, m.peak_db, m.rms_db, m.peak_max_db});
        std::this_thread::sleep_for(100us);
    }
    const MeterSnapshot last = e->read_master_meter(0);
    EXPECT_GE(lowest, -120.0f);
    EXPECT_EQ(last.peak_db, -120.0f);
    EXPECT_EQ(last.rms_db, -120.0f);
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
                "max fill %u frames, stall blocks %llu\n",
                static_cast<double>(settle_ns + 2 * beat_ns) * 1e-9, real_seconds, mean_ppm,
                static_cast<long long>(steps), worst_ppm, max_fill,
                static_cast<unsigned long long>(e->master_stall_blocks()));
    EXPECT_EQ(last.runtime_state, "running");
    // The master calls back at every one of its simulated deadlines, however
    // slow this machine is: the others are never rendered for without it.
    EXPECT_EQ(e->master_stall_blocks(), 0u);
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
