// Followers on real devices: PortAudio over a private PulseAudio daemon
// whose null sinks share one clock, heard from the sinks' monitors.
#include <gtest/gtest.h>

#include <ltc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// The engine's record of the device; an empty one once it is gone.
DeviceInfo device_info(AudioEngine& engine, const DeviceId& id) {
    for (const DeviceInfo& d : engine.enumerate_devices())
        if (d.id == id.str()) return d;
    return DeviceInfo{};
}

// The engine's default device (vexor_a) once it runs as the clock master
// and the daemon's pause of a new stream (about 2 s, a second after it
// starts) is behind it: followers opened after that cannot take the lead
// from it in the watchdog turn that brings them all back.
DeviceId settled_clock_master(AudioEngine& engine) {
    const DeviceId master = engine.master_destination(0)->device;
    auto leads = [&] {
        const DeviceInfo d = device_info(engine, master);
        return d.runtime_state == "running" && d.is_clock_master;
    };
    if (!test::wait_until(leads)) return {};
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return test::wait_until(leads) ? master : DeviceId{};
}

// The main mix also on masters 2 and 3, played by device's first two channels.
void route_main_mix_to(AudioEngine& engine, const DeviceId& device) {
    const MixerChannelId main = engine.main_mixer_id();
    engine.route_mixer_to_master(main, 2, 0.0f, 0);
    engine.route_mixer_to_master(main, 3, 0.0f, 1);
    engine.assign_master_to_device(2, device, 0);
    engine.assign_master_to_device(3, device, 1);
}

// The longest time each watched device's callbacks did not come, sampled
// every 2 ms while it lives: the host's own pauses (the engine can only
// fill a callback, never hold one back).
class CallbackPauses {
public:
    explicit CallbackPauses(std::vector<const OutputDevice*> devices)
        : devices_(std::move(devices)), longest_s_(devices_.size(), 0.0) {
        thread_ = std::thread([this] { run(); });
    }
    ~CallbackPauses() { stop(); }
    // Longest pause of each device, in the order given.
    std::vector<double> stop() {
        if (thread_.joinable()) {
            sampling_.store(false);
            thread_.join();
        }
        return longest_s_;
    }

private:
    void run() {
        std::vector<std::uint64_t> calls;
        std::vector<std::chrono::steady_clock::time_point> since;
        for (const OutputDevice* d : devices_) {
            calls.push_back(d->callback_entry_count.load());
            since.push_back(std::chrono::steady_clock::now());
        }
        while (sampling_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < devices_.size(); ++i) {
                if (const std::uint64_t c = devices_[i]->callback_entry_count.load(); c != calls[i]) {
                    calls[i] = c;
                    since[i] = now;
                }
                longest_s_[i] = std::max(longest_s_[i], std::chrono::duration<double>(now - since[i]).count());
            }
        }
    }

    std::vector<const OutputDevice*> devices_;
    std::vector<double> longest_s_;
    std::atomic<bool> sampling_{true};
    std::thread thread_;
};

// Three sinks of one daemon, so one clock: vexor_a is the clock master,
// vexor_b and vexor_c follow it. A 1 kHz tone on vexor_b holds its pitch
// within 0.01 % in every second of a minute, and LTC on vexor_c runs at
// 25.000 +- 0.005 frames/s. Each second's pitch is printed beside what the
// follower's adapter applied then (from its trace), to tell the adapter's
// moves from the monitor recording's own. A daemon that pauses vexor_a
// beyond the stall threshold (a 2-core machine's can, for 2 s) moves the
// lead for good: the sinks are then opened again, once.
TEST(EngineOnPortAudio, FollowersHoldPitchAndTimecodeRate) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    test::TempDir dir;
    const auto tone = test::make_khz_tone(dir.path(), 10.0);  // whole cycles: the loop is seamless
    ASSERT_FALSE(tone.empty());
    constexpr double kSeconds = 60.0;
    // Every callback of vexor_b for three minutes and more; outlives the engine.
    ClockTrace trace(static_cast<std::size_t>(48000.0 * (3 * (kSeconds + 10.0) + 20.0) / 64.0));
    bool measured = false;
    int minute = 0;
    // A session is a daemon and an engine with the three sinks open.
    for (int session = 0; session < 2 && minute < 3 && !measured; ++session) {
        PulseServer pulse({"vexor_a", "vexor_b", "vexor_c"});
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        AudioEngine engine(EngineConfig{}, make_portaudio_backend());
        ASSERT_TRUE(engine.start());
        const DeviceId master = settled_clock_master(engine);
        ASSERT_FALSE(master.empty());
        const DeviceId b = engine.open_device_matching("vexor_b", 2);
        const DeviceId c = engine.open_device_matching("vexor_c", 2);
        ASSERT_FALSE(b.empty());
        ASSERT_FALSE(c.empty());
        for (const auto& d : *engine.snapshot_devices())
            if (d->id == b) d->clock_trace.store(&trace);
        route_main_mix_to(engine, b);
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
        auto info = [&](const DeviceId& id) { return device_info(engine, id); };
        ASSERT_TRUE(test::wait_until([&] {
            return info(master).runtime_state == "running" && info(b).runtime_state == "running" &&
                   info(c).runtime_state == "running" && info(master).is_clock_master;
        }));
        engine.play(cue);
        std::this_thread::sleep_for(std::chrono::seconds(12));  // the rate estimates lock

        std::vector<const OutputDevice*> watched;
        for (const DeviceId& id : {master, b, c})
            for (const auto& d : *engine.snapshot_devices())
                if (d->id == id) watched.push_back(d.get());
        ASSERT_EQ(watched.size(), 3u);
        // A dropout in a minute in which the daemon also paused a sink (it
        // wakes each stream every 10 ms or so; a busy machine starves it now
        // and then) is the daemon's, and no pitch: that minute is recorded
        // again, up to three minutes. A dropout without such a pause fails.
        constexpr double kDaemonPauseSeconds = 0.02;
        for (; minute < 3 && !measured; ++minute) {
            // A pause of the daemon beyond the stall threshold moves the lead:
            // vexor_a does not follow, so the sinks are opened again.
            if (!info(master).is_clock_master) {
                std::printf("minute %d: the daemon paused vexor_a beyond the stall threshold and the lead moved; "
                            "the sinks open again\n", minute);
                break;
            }
            const DeviceInfo b_before = info(b), c_before = info(c);
            const std::size_t trace_from = trace.size();
            CallbackPauses pauses(watched);
            std::vector<float> timecode;
            std::thread ltc_recorder([&] { timecode = pulse.record_monitor("vexor_c", kSeconds); });
            const std::int64_t recording_ns = monotonic_ns();
            const std::vector<float> heard = pulse.record_monitor("vexor_b", kSeconds);
            ltc_recorder.join();
            const std::vector<double> longest = pauses.stop();
            const DeviceInfo b_after = info(b), c_after = info(c);
            const double longest_pause = *std::max_element(longest.begin(), longest.end());

            ASSERT_GE(heard.size(), static_cast<std::size_t>(2 * 48000 * (kSeconds - 1)));
            const std::size_t windows = heard.size() / 2 / 48000;
            int off_windows = 0;
            double worst_ppm = 0.0;
            for (std::size_t w = 0; w < windows; ++w) {
                const double hz = crossing_frequency(heard, w * 48000, (w + 1) * 48000);
                const double ppm = (hz / 1000.0 - 1.0) * 1e6;
                // What the adapter applied over the same second (the monitor
                // lags by its latency, some tens of ms).
                const std::int64_t from = recording_ns + static_cast<std::int64_t>(w) * 1000000000LL;
                std::int32_t lo = 0, hi = 0, estimate = 0;
                bool any = false;
                for (std::size_t i = trace_from; i < trace.size(); ++i) {
                    const ClockTrace::Entry& x = trace[i];
                    if (x.time_ns < from || x.time_ns >= from + 1000000000LL) continue;
                    lo = any ? std::min(lo, x.applied_ppm) : x.applied_ppm;
                    hi = any ? std::max(hi, x.applied_ppm) : x.applied_ppm;
                    estimate = x.estimate_ppm;
                    any = true;
                }
                std::printf("second %2zu: %9.4f Hz (%+7.1f ppm), applied [%d, %d] ppm, estimate %d ppm, longest silence "
                            "%zu frames\n",
                            w, hz, ppm, lo, hi, estimate, longest_silence(heard, w * 48000, (w + 1) * 48000));
                worst_ppm = std::max(worst_ppm, std::fabs(ppm));
                if (std::fabs(ppm) > 100.0) ++off_windows;
            }
            const auto [fps, ltc_frames] = ltc_rate(timecode);
            std::printf("tone: %d of %zu seconds off by more than 100 ppm, worst %.1f ppm; LTC %.5f frames/s over %zu "
                        "frames; vexor_b estimate %d ppm, underruns +%llu, overruns +%llu, resyncs +%llu\n",
                        off_windows, windows, worst_ppm, fps, ltc_frames, b_after.clock_correction_ppm,
                        static_cast<unsigned long long>(b_after.underrun_count - b_before.underrun_count),
                        static_cast<unsigned long long>(b_after.overrun_count - b_before.overrun_count),
                        static_cast<unsigned long long>(b_after.hard_resync_count - b_before.hard_resync_count));
            const bool clean = off_windows == 0 && std::fabs(fps - 25.0) <= 0.005 &&
                               ltc_frames > static_cast<std::size_t>(25 * (kSeconds - 2)) &&
                               b_after.underrun_count == b_before.underrun_count &&
                               b_after.overrun_count == b_before.overrun_count &&
                               c_after.underrun_count == c_before.underrun_count &&
                               c_after.overrun_count == c_before.overrun_count;
            if (!clean && longest_pause > kDaemonPauseSeconds) {
                std::printf("minute %d: a dropout while the daemon paused a sink for %.0f ms (a %.0f, b %.0f, c %.0f); "
                            "recorded again\n",
                            minute, longest_pause * 1000.0, longest[0] * 1000.0, longest[1] * 1000.0,
                            longest[2] * 1000.0);
                std::this_thread::sleep_for(std::chrono::seconds(8));  // the estimates settle again
                continue;
            }
            measured = true;
            EXPECT_EQ(off_windows, 0);
            EXPECT_NEAR(fps, 25.0, 0.005);
            EXPECT_GT(ltc_frames, static_cast<std::size_t>(25 * (kSeconds - 2)));
            EXPECT_EQ(b_after.underrun_count, b_before.underrun_count);
            EXPECT_EQ(b_after.overrun_count, b_before.overrun_count);
            EXPECT_EQ(c_after.underrun_count, c_before.underrun_count);
            EXPECT_EQ(c_after.overrun_count, c_before.overrun_count);
            EXPECT_EQ(b_after.correction_limit_count, b_before.correction_limit_count);
        }
        engine.stop();
    }
    // For a look at a failing run: every callback of vexor_b's clock path.
    if (const char* path = std::getenv("VEXOR_CLOCK_TRACE_FILE"); path != nullptr)
        if (std::FILE* f = std::fopen(path, "w"); f != nullptr) {
            for (std::size_t i = 0; i < trace.size(); ++i)
                std::fprintf(f, "%lld %d %d %u %u\n", static_cast<long long>(trace[i].time_ns), trace[i].applied_ppm,
                             trace[i].estimate_ppm, trace[i].fill, trace[i].frames);
            std::fclose(f);
        }
    EXPECT_TRUE(measured) << "no minute measured: each had a dropout while the daemon paused a sink, or such a "
                             "pause of vexor_a moved the lead twice";
}

// The longest run of near-silent frames of channel 0 in [from, to).
std::size_t longest_gap(const std::vector<float>& interleaved, std::size_t from, std::size_t to) {
    std::size_t longest = 0, run = 0;
    for (std::size_t f = from; f < to && 2 * f + 4 < interleaved.size(); ++f) {
        // A 1 kHz tone crosses zero every 24 frames: look across 3 frames.
        const bool quiet = std::fabs(interleaved[2 * f]) < 0.02 && std::fabs(interleaved[2 * f + 2]) < 0.02 &&
                           std::fabs(interleaved[2 * f + 4]) < 0.02;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The clock master's sink is suspended while a tone plays on another sink:
// the master stops calling back while its stream stays open. The tone
// recorded from the other sink's monitor goes on with a gap of at most two
// of the master's host periods, through the watchdog's stall and the move
// of mastership. A round in which the other sink's own callbacks paused
// that long (the daemon starved) measures nothing of the engine and is run
// again, up to three rounds.
TEST(EngineOnPortAudio, ASuspendedClockMasterLeavesTheOthersPlaying) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    test::TempDir dir;
    const auto tone = test::make_khz_tone(dir.path(), 20.0);
    ASSERT_FALSE(tone.empty());
    bool measured = false;
    for (int round = 0; round < 3 && !measured; ++round) {
        PulseServer pulse({"vexor_a", "vexor_b"});
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        AudioEngine engine(EngineConfig{}, make_portaudio_backend());
        ASSERT_TRUE(engine.start());
        const DeviceId master = settled_clock_master(engine);
        ASSERT_FALSE(master.empty());
        const DeviceId stage = engine.open_device_matching("vexor_b", 2);
        ASSERT_FALSE(stage.empty());
        auto info = [&](const DeviceId& id) { return device_info(engine, id); };
        ASSERT_TRUE(test::wait_until([&] {
            return info(master).runtime_state == "running" && info(stage).runtime_state == "running" &&
                   info(master).is_clock_master;
        }));
        std::uint32_t master_period = 0;
        const OutputDevice* watched = nullptr;
        for (const auto& d : *engine.snapshot_devices()) {
            if (d->id == master) master_period = d->host_period_frames;
            if (d->id == stage) watched = d.get();
        }
        ASSERT_NE(watched, nullptr);
        route_main_mix_to(engine, stage);
        const CueId cue = engine.load_cue(tone);
        ASSERT_FALSE(cue.empty());
        engine.play(cue);
        std::this_thread::sleep_for(std::chrono::seconds(4));  // past the daemon's pause at start
        if (!info(master).is_clock_master) {
            std::printf("round %d: the daemon's pause at start moved mastership away\n", round);
            continue;
        }
        const DeviceInfo before = info(stage);
        const std::uint64_t fallback_before = engine.master_stall_blocks();

        CallbackPauses pauses({watched});
        std::vector<float> heard;
        std::thread recorder([&] { heard = pulse.record_monitor("vexor_b", 5.0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(pulse.suspend_sink("vexor_a", true));
        const bool stalled = test::wait_until([&] { return info(master).runtime_state == "stalled"; });
        const bool moved = test::wait_until([&] { return info(stage).is_clock_master; });
        recorder.join();
        const double host_pause_s = pauses.stop()[0];
        const DeviceInfo after = info(stage);
        const std::uint64_t fallback = engine.master_stall_blocks() - fallback_before;
        pulse.suspend_sink("vexor_a", false);
        engine.stop();

        const double master_period_s = master_period / 48000.0;
        ASSERT_GT(heard.size(), 2u * 4 * 48000u);
        const std::size_t gap = longest_gap(heard, 24000, heard.size() / 2);
        std::printf("round %d: master period %u frames; longest gap on vexor_b %zu frames; its own longest pause "
                    "%.0f ms; underruns +%llu, fallback blocks %llu, stalled %d, mastership moved %d\n",
                    round, master_period, gap, host_pause_s * 1000.0,
                    static_cast<unsigned long long>(after.underrun_count - before.underrun_count),
                    static_cast<unsigned long long>(fallback), stalled, moved);
        if (after.device_loss_count != before.device_loss_count || host_pause_s > 2.0 * master_period_s) continue;
        measured = true;
        EXPECT_TRUE(stalled);
        EXPECT_TRUE(moved);
        EXPECT_GT(master_period, 0u);
        EXPECT_LE(gap, 2u * master_period);
        EXPECT_GT(fallback, 0u);
    }
    EXPECT_TRUE(measured) << "vexor_b's own callbacks paused in every round";
}

}  // namespace
}  // namespace tavrosen::audio
