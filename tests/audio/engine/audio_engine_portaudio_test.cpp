#include <gtest/gtest.h>

#include <ltc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <cstdio>
#include <thread>

#include "audio/dsp/mixer_channel.h"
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

// The engine on PortAudio over a private PulseAudio daemon with two null
// sinks: both are listed, a tone cue routed to the second one is recorded
// from that sink's monitor at its frequency and level, the first stays silent.
TEST(EngineOnPortAudio, PlaysAToneIntoTheChosenSink) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir dir;
    test::ToneSpec params;
    params.seconds = 3.0;
    params.frequency_hz = 1000.0;
    params.amplitude = 0.5;
    const auto tone = test::make_tone(dir.path(), "tone.wav", params);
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


constexpr double kRate = 48000.0;

// The devices' records by display name.
std::optional<DeviceInfo> device_named(const AudioEngine& engine, const std::string& name) {
    for (const DeviceInfo& d : engine.enumerate_devices())
        if (d.display_name == name && d.is_open) return d;
    return std::nullopt;
}

bool running(const AudioEngine& engine, const DeviceId& id) {
    for (const DeviceInfo& d : engine.enumerate_devices())
        if (d.id == id.str()) return d.runtime_state == "running";
    return false;
}

// One sink's recording, channel 0, cut into one-second windows.
struct ToneWindows {
    std::vector<double> hz;  // frequency between window w and w + 1 (NaN where either is not clean)
    int clean_pairs = 0;
};

// The tone's frequency from one window to the next, by the phase advance of
// its 1 kHz bin (a Hann-windowed DFT over each second): exact to
// millihertz, for offsets within ±0.5 Hz. A window is clean when every 10 ms
// of it holds the tone at its level: a dropout of the machine (the sink's own
// or a resynchronised ring) is no pitch.
ToneWindows tone_windows(const std::vector<float>& interleaved, double amplitude) {
    const std::size_t n = static_cast<std::size_t>(kRate);
    const std::size_t windows = interleaved.size() / 2 / n;
    std::vector<std::complex<double>> bins(windows);
    std::vector<bool> clean(windows, true);
    for (std::size_t w = 0; w < windows; ++w) {
        std::complex<double> acc = 0.0;
        double chunk = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = interleaved[2 * (w * n + i)];
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
            acc += x * hann * std::polar(1.0, -2.0 * M_PI * 1000.0 * static_cast<double>(i) / kRate);
            chunk += x * x;
            if ((i + 1) % 480 == 0) {
                const double rms = std::sqrt(chunk / 480.0);
                if (std::fabs(rms / (amplitude / std::sqrt(2.0)) - 1.0) > 0.2) clean[w] = false;
                chunk = 0.0;
            }
        }
        bins[w] = acc;
    }
    ToneWindows out;
    for (std::size_t w = 0; w + 1 < windows; ++w) {
        if (!clean[w] || !clean[w + 1]) {
            out.hz.push_back(std::nan(""));
            continue;
        }
        out.hz.push_back(1000.0 + std::arg(bins[w + 1] / bins[w]) / (2.0 * M_PI));
        ++out.clean_pairs;
    }
    return out;
}

// Frames per second of the LTC in one channel, decoded by libltc: a line
// fitted through each run of consecutive frames (a dropout ends a run), runs
// weighted by their length. 0 when fewer than 10 s of frames decoded.
double ltc_frame_rate(const std::vector<float>& interleaved, int& frames_decoded) {
    LTCDecoder* decoder = ltc_decoder_create(1920, 64);
    std::vector<float> mono(interleaved.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = interleaved[2 * i];
    struct Frame {
        long index;  // frames since 00:00:00:00
        double start;
    };
    std::vector<Frame> frames;
    for (std::size_t pos = 0; pos < mono.size(); pos += 1024) {
        const std::size_t len = std::min<std::size_t>(1024, mono.size() - pos);
        ltc_decoder_write_float(decoder, mono.data() + pos, len, static_cast<ltc_off_t>(pos));
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame)) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            frames.push_back({((tc.hours * 60L + tc.mins) * 60L + tc.secs) * 25L + tc.frame,
                              static_cast<double>(frame.off_start)});
        }
    }
    ltc_decoder_free(decoder);
    frames_decoded = static_cast<int>(frames.size());
    double weighted = 0.0, weight = 0.0;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= frames.size(); ++i) {
        const bool breaks = i == frames.size() || frames[i].index != frames[i - 1].index + 1 ||
                            std::fabs(frames[i].start - frames[i - 1].start - 1920.0) > 20.0;
        if (!breaks) continue;
        const std::size_t len = i - begin;
        if (len >= 50) {  // two seconds at least
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            for (std::size_t k = begin; k < i; ++k) {
                const double x = static_cast<double>(frames[k].index - frames[begin].index), y = frames[k].start;
                sx += x, sy += y, sxx += x * x, sxy += x * y;
            }
            const double samples_per_frame = (len * sxy - sx * sy) / (len * sxx - sx * sx);
            weighted += static_cast<double>(len) * kRate / samples_per_frame;
            weight += static_cast<double>(len);
        }
        begin = i;
    }
    return weight >= 250.0 ? weighted / weight : 0.0;
}

// Transitions into stalled or disconnected of the devices on these sinks.
std::uint64_t sink_losses(const AudioEngine& engine, std::initializer_list<const char*> sinks) {
    std::uint64_t n = 0;
    for (const char* sink : sinks)
        if (const auto d = device_named(engine, sink)) n += d->device_loss_count;
    return n;
}

// A mono 1 kHz tone at half scale.
std::filesystem::path mono_tone(const test::TempDir& dir, double seconds) {
    test::ToneSpec params;
    params.seconds = seconds;
    params.channels = 1;
    params.frequency_hz = 1000.0;
    params.amplitude = 0.5;
    return test::make_tone(dir.path(), "tone.wav", params);
}

// In place of the default output the engine opened: the named sink, once it
// is the clock master, carrying masters 0 and 1 (so default routing opens no
// other device). Empty when it did not open or take the lead.
DeviceId open_clock_master(AudioEngine& engine, const std::string& sink) {
    engine.close_device(engine.master_destination(0)->device);
    const DeviceId id = engine.open_device_matching(sink, 2);
    if (id.empty() || !test::wait_until([&] { return device_named(engine, sink)->is_clock_master; })) return {};
    engine.assign_master_to_device(0, id, 0);
    engine.assign_master_to_device(1, id, 1);
    return id;
}

// Three sinks on the one clock of a PulseAudio daemon: the first is the
// clock master, a 1 kHz tone plays on the second and the same cue's LTC on
// the third, both through their clock adapters. Recorded from their monitors
// for a minute after settling, the tone holds its pitch within 0.01 % in
// every clean second, and the LTC runs at 25.000 ± 0.005 frames per second.
TEST(EngineOnPortAudio, FollowersHoldPitchAndTimecodeRate) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    PulseServer pulse({"vexor_a", "vexor_b", "vexor_c"});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir dir;
    const auto tone = mono_tone(dir, 90.0);
    ASSERT_FALSE(tone.empty());

    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    ASSERT_TRUE(engine.start());
    ASSERT_FALSE(open_clock_master(engine, "vexor_a").empty());
    const DeviceId stage = engine.open_device_matching("vexor_b", 2);
    const DeviceId timecode = engine.open_device_matching("vexor_c", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_FALSE(timecode.empty());
    ASSERT_TRUE(test::wait_until([&] { return running(engine, stage) && running(engine, timecode); }));

    const CueId cue = engine.load_cue(tone);
    ASSERT_FALSE(cue.empty());
    auto item = engine.find_cue(cue);
    item->set_ltc_frame_rate(LTCFrameRate::Fps25);
    item->set_ltc_enabled(true);
    const MixerChannelId tone_bus = engine.create_mixer_channel("Tone");
    const MixerChannelId ltc_bus = engine.create_mixer_channel("Timecode");
    engine.unroute_item_from_all_mixers(cue);
    engine.route_item_source_to_mixer(cue, 0, tone_bus, 0.0f, 0);
    engine.route_item_source_to_mixer(cue, 1, ltc_bus, 0.0f, 0);
    engine.route_mixer_to_master(tone_bus, 2, 0.0f, 0);
    engine.route_mixer_to_master(ltc_bus, 4, 0.0f, 0);
    engine.assign_master_to_device(2, stage, 0);
    engine.assign_master_to_device(4, timecode, 0);
    engine.play(cue);
    // The adapters' lines settle over their first seconds.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const DeviceInfo stage_before = *device_named(engine, "vexor_b");
    const std::uint64_t losses_before = sink_losses(engine, {"vexor_a", "vexor_b", "vexor_c"});
    std::vector<float> ltc;
    std::thread ltc_recorder([&] { ltc = pulse.record_monitor("vexor_c", 60.0); });
    const std::vector<float> recorded = pulse.record_monitor("vexor_b", 60.0);
    ltc_recorder.join();
    const DeviceInfo stage_after = *device_named(engine, "vexor_b");
    const DeviceInfo timecode_after = *device_named(engine, "vexor_c");
    const std::uint64_t host_stalls = sink_losses(engine, {"vexor_a", "vexor_b", "vexor_c"}) - losses_before;
    engine.stop();

    const ToneWindows windows = tone_windows(recorded, 0.5);
    double low = 1e9, high = -1e9;
    int off = 0;
    for (const double hz : windows.hz) {
        if (std::isnan(hz)) continue;
        low = std::min(low, hz);
        high = std::max(high, hz);
        if (std::fabs(hz - 1000.0) > 0.1) ++off;
    }
    int ltc_frames = 0;
    const double fps = ltc_frame_rate(ltc, ltc_frames);
    std::printf("tone: %d clean one-second pairs of %zu, %.4f..%.4f Hz; LTC: %d frames, %.5f fps; "
                "vexor_b correction %d ppm, limit %llu, underruns %llu; vexor_c correction %d ppm, limit %llu\n",
                windows.clean_pairs, windows.hz.size(), low, high, ltc_frames, fps, stage_after.clock_correction_ppm,
                static_cast<unsigned long long>(stage_after.correction_limit_count),
                static_cast<unsigned long long>(stage_after.underrun_count - stage_before.underrun_count),
                timecode_after.clock_correction_ppm,
                static_cast<unsigned long long>(timecode_after.correction_limit_count));
    if (host_stalls > 0)
        GTEST_SKIP() << "the machine starved PulseAudio: its sinks stopped taking audio for a second or more "
                     << host_stalls << " times while recording, so the minute measures nothing of the drift";
    // Most seconds are clean even on a loaded machine; every clean one holds the pitch.
    EXPECT_GE(windows.clean_pairs, 20);
    EXPECT_EQ(off, 0);
    EXPECT_NEAR(fps, 25.0, 0.005);
    EXPECT_EQ(stage_after.correction_limit_count, 0u);
    EXPECT_EQ(timecode_after.correction_limit_count, 0u);
}

// The longest run of near-silent frames in channel 0 between two frames.
std::size_t longest_gap(const std::vector<float>& interleaved, std::size_t from, std::size_t to) {
    std::size_t longest = 0, run = 0;
    for (std::size_t f = from; f < to && 2 * f < interleaved.size(); ++f) {
        // A 1 kHz tone crosses zero every 24 frames: look across 3 frames.
        const bool quiet = std::fabs(interleaved[2 * f]) < 0.02 &&
                           (f + 2 >= to || (std::fabs(interleaved[2 * f + 2]) < 0.02 &&
                                            std::fabs(interleaved[2 * f + 4]) < 0.02));
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The clock master's sink is suspended while a tone plays on another sink:
// the master stops calling back although its stream stays active. The tone
// recorded from the other sink's monitor goes on with a gap of at most two
// of the master's periods, through the watchdog's stall and the move of
// mastership.
TEST(EngineOnPortAudio, ASuspendedClockMasterLeavesTheOthersPlaying) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    PulseServer pulse({"vexor_a", "vexor_b"});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir dir;
    const auto tone = mono_tone(dir, 20.0);
    ASSERT_FALSE(tone.empty());

    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    ASSERT_TRUE(engine.start());
    const DeviceId house = open_clock_master(engine, "vexor_a");
    ASSERT_FALSE(house.empty());
    const DeviceId stage = engine.open_device_matching("vexor_b", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(test::wait_until([&] { return running(engine, stage); }));
    std::uint32_t master_period = 0;
    for (const auto& d : *engine.snapshot_devices())
        if (d->id == house) master_period = d->host_period_frames;
    engine.assign_master_to_device(0, stage, 0);
    engine.assign_master_to_device(1, stage, 1);
    const CueId cue = engine.load_cue(tone);
    ASSERT_FALSE(cue.empty());
    engine.play(cue);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const DeviceInfo before = *device_named(engine, "vexor_b");

    // The host's own pauses: the longest time vexor_b's callbacks did not
    // come (the engine cannot hold a callback back, only fill it).
    const OutputDevice* watched = nullptr;
    for (const auto& d : *engine.snapshot_devices())
        if (d->id == stage) watched = d.get();
    std::atomic<bool> sampling{true};
    double host_pause_s = 0.0;
    std::thread sampler([&] {
        auto since = std::chrono::steady_clock::now();
        std::uint64_t calls = watched->callback_entry_count.load();
        while (sampling.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = std::chrono::steady_clock::now();
            if (const std::uint64_t c = watched->callback_entry_count.load(); c != calls) {
                calls = c;
                since = now;
            }
            host_pause_s = std::max(host_pause_s, std::chrono::duration<double>(now - since).count());
        }
    });
    std::vector<float> recorded;
    std::thread recorder([&] { recorded = pulse.record_monitor("vexor_b", 5.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(pulse.suspend_sink("vexor_a", true));
    const bool stalled =
        test::wait_until([&] { return device_named(engine, "vexor_a")->runtime_state == "stalled"; });
    const bool moved = test::wait_until([&] { return device_named(engine, "vexor_b")->is_clock_master; });
    recorder.join();
    sampling.store(false);
    sampler.join();
    const DeviceInfo after = *device_named(engine, "vexor_b");
    pulse.suspend_sink("vexor_a", false);
    engine.stop();
    const double master_period_s = master_period / kRate;
    if (after.device_loss_count != before.device_loss_count || host_pause_s > 2.0 * master_period_s)
        GTEST_SKIP() << "the machine starved PulseAudio: the sink that was not suspended stopped taking audio for "
                     << host_pause_s * 1000.0 << " ms too, so its gap measures nothing of the engine";

    EXPECT_TRUE(stalled);
    EXPECT_TRUE(moved);
    ASSERT_GT(recorded.size(), 2u * 4 * 48000u);
    // From half a second in (the recorder's own start) to the end.
    const std::size_t gap = longest_gap(recorded, 24000, recorded.size() / 2);
    std::printf("master period %u frames; longest gap on vexor_b %zu frames; underruns %llu, fallback blocks %llu\n",
                master_period, gap, static_cast<unsigned long long>(after.underrun_count - before.underrun_count),
                static_cast<unsigned long long>(engine.master_stall_blocks()));
    EXPECT_GT(master_period, 0u);
    EXPECT_LE(gap, 2u * master_period);
    EXPECT_GT(engine.master_stall_blocks(), 0u);
}

}  // namespace
}  // namespace tavrosen::audio
