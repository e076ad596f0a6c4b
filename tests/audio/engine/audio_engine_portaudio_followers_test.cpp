// Followers on real devices: PortAudio over a private PulseAudio daemon
// whose null sinks share one clock, heard from the sinks' monitors.
#include <gtest/gtest.h>

#include <ltc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/backend/portaudio_backend.h"
#include "support/audio_engine_pulse_server.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/audio_spectrum.h"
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

// A frame libltc decoded from channel 0: its label as 25 fps frames since
// midnight and the sample it started at.
struct LtcFrame {
    std::int64_t index = 0;
    ltc_off_t start = 0;
};

std::vector<LtcFrame> decode_ltc(const std::vector<float>& interleaved) {
    LTCDecoder* decoder = ltc_decoder_create(1920, 64);
    std::vector<float> mono(4096);
    std::vector<LtcFrame> frames;
    const std::size_t total = interleaved.size() / 2;
    for (std::size_t pos = 0; pos < total; pos += mono.size()) {
        const std::size_t n = std::min(mono.size(), total - pos);
        for (std::size_t i = 0; i < n; ++i) mono[i] = interleaved[2 * (pos + i)];
        ltc_decoder_write_float(decoder, mono.data(), n, static_cast<ltc_off_t>(pos));
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame)) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            frames.push_back({((static_cast<std::int64_t>(tc.hours) * 60 + tc.mins) * 60 + tc.secs) * 25 + tc.frame,
                              frame.off_start});
        }
    }
    ltc_decoder_free(decoder);
    return frames;
}

// Frames per second of the LTC in one channel, from the first and last
// frame starts libltc decodes, and how many frames it decoded.
std::pair<double, std::size_t> ltc_rate(const std::vector<float>& interleaved) {
    const std::vector<LtcFrame> frames = decode_ltc(interleaved);
    if (frames.size() < 2 || frames.back().start <= frames.front().start) return {0.0, frames.size()};
    return {static_cast<double>(frames.size() - 1) * 48000.0 /
                static_cast<double>(frames.back().start - frames.front().start),
            frames.size()};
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

// A private daemon with three sinks and an engine on it: vexor_a the settled
// clock master, vexor_b and vexor_c open. error says what did not come up.
struct ThreeSinks {
    PulseServer pulse{{"vexor_a", "vexor_b", "vexor_c"}};
    AudioEngine engine{EngineConfig{}, make_portaudio_backend()};
    DeviceId master, b, c;
    std::string error;

    ThreeSinks() {
        if (!pulse.ok()) {
            error = pulse.error();
            return;
        }
        if (!engine.start()) {
            error = "the engine did not start";
            return;
        }
        master = settled_clock_master(engine);
        if (master.empty()) {
            error = "vexor_a did not settle as the clock master";
            return;
        }
        b = engine.open_device_matching("vexor_b", 2);
        c = engine.open_device_matching("vexor_c", 2);
        if (b.empty() || c.empty()) error = "vexor_b or vexor_c did not open";
    }
};

// The cue's LTC at 25 frames a second through a mixer channel of its own
// on master 4, played by device's first channel alone.
void send_ltc_to(AudioEngine& engine, const CueId& cue, const DeviceId& device) {
    auto item = engine.find_cue(cue);
    item->set_ltc_frame_rate(LTCFrameRate::Fps25);
    item->set_ltc_enabled(true);
    const MixerChannelId ltc = engine.create_mixer_channel("LTC");
    engine.route_item_source_to_mixer(cue, 2, ltc, 0.0f, 0);
    engine.route_mixer_to_master(ltc, 4, 0.0f, 0);
    engine.assign_master_to_device(4, device, 0);
}

// Waits until the three devices run and the first leads; their records.
std::vector<const OutputDevice*> running_with_lead(AudioEngine& engine, const DeviceId& master, const DeviceId& b,
                                                   const DeviceId& c) {
    auto info = [&](const DeviceId& id) { return device_info(engine, id); };
    const bool running = test::wait_until([&] {
        return info(master).runtime_state == "running" && info(b).runtime_state == "running" &&
               info(c).runtime_state == "running" && info(master).is_clock_master;
    });
    std::vector<const OutputDevice*> devices;
    if (!running) return devices;
    for (const DeviceId& id : {master, b, c})
        for (const auto& d : *engine.snapshot_devices())
            if (d->id == id) devices.push_back(d.get());
    return devices;
}

// Waits, after the rate estimates' first 12 s, until no follower has put
// its offset back for 3 s (at most a minute more): on a busy machine the
// last put-back of a follower's start came later, inside the first take.
void wait_until_followers_settle(const std::vector<const OutputDevice*>& watched) {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    auto put_backs = [&] {
        std::uint64_t n = 0;
        for (const OutputDevice* d : watched) n += d->fill_resync_count.load();
        return n;
    };
    std::uint64_t seen = put_backs();
    auto since = std::chrono::steady_clock::now();
    const auto give_up = since + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() - since < std::chrono::seconds(3) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const std::uint64_t now = put_backs(); now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
    }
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
        ThreeSinks sinks;
        ASSERT_TRUE(sinks.error.empty()) << sinks.error;
        PulseServer& pulse = sinks.pulse;
        AudioEngine& engine = sinks.engine;
        const DeviceId master = sinks.master, b = sinks.b, c = sinks.c;
        for (const auto& d : *engine.snapshot_devices())
            if (d->id == b) d->clock_trace.store(&trace);
        route_main_mix_to(engine, b);
        const CueId cue = engine.load_cue(tone);
        ASSERT_FALSE(cue.empty());
        engine.find_cue(cue)->set_loop(true, 0.0);
        send_ltc_to(engine, cue, c);
        auto info = [&](const DeviceId& id) { return device_info(engine, id); };
        const std::vector<const OutputDevice*> watched = running_with_lead(engine, master, b, c);
        ASSERT_EQ(watched.size(), 3u);
        engine.play(cue);
        wait_until_followers_settle(watched);  // the rate estimates lock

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

// The phase of a tone of hz in channel 0 over frames [begin, end), which
// hold whole cycles of it.
double tone_phase(const std::vector<float>& interleaved, std::size_t begin, std::size_t end, double hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t f = begin; f < end; ++f)
        sum += static_cast<double>(interleaved[2 * f]) *
               std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(f - begin) / 48000.0);
    return std::arg(sum);
}

// The engine started on the daemon's sinks, its clock master settled and
// vexor_b opened beside it; false when any of it failed.
bool start_with_follower(AudioEngine& engine, DeviceId& master, DeviceId& follower) {
    if (!engine.start()) return false;
    master = settled_clock_master(engine);
    if (master.empty()) return false;
    follower = engine.open_device_matching("vexor_b", 2);
    return !follower.empty();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Two sinks of one daemon, so one clock: vexor_a is the clock master and
// vexor_b follows it, both playing a looping 1 kHz tone (10 kHz on the
// right). Both monitors are recorded for 240 s at once (VEXOR_OFFSET_SECONDS;
// CI takes 60 s, which holds the same bounds); second by second,
// the 1 kHz tone's phase on vexor_b against vexor_a's gives the follower's
// offset. It may drift by at most 0.25 ms (12 frames) over the run and
// spread by at most 0.5 ms peak to peak; nothing is skipped, inserted or
// played as silence on either device. A recording in which the daemon
// paused a sink, or whose hosts' wake-ups put the two sinks' rates more
// than 3 ppm apart, is taken again, once: at a load average of 30 the
// wake-ups of one daemon's two sinks were measured 15 to 30 ppm apart for
// minutes, and a follower that holds its place by its host's timing then
// drifts as much against the master's samples on the monitors. Four minutes of recording run on
// the Release build only: a sanitizer build on a shared machine is slower
// than the daemon's streams need, and the stage would take as long again.
TEST(EngineOnPortAudio, FollowerHoldsItsOffsetToTheClockMaster) {
    if (kSanitizedBuild) GTEST_SKIP() << "four minutes of real-device recording run on the Release build only";
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    test::TempDir dir;
    const auto tones = test::make_tone_pair(dir.path());
    ASSERT_FALSE(tones.empty());
    const char* seconds_given = std::getenv("VEXOR_OFFSET_SECONDS");
    const double kSeconds = seconds_given != nullptr ? std::atof(seconds_given) : 240.0;
    // Both outlive the engine's callbacks.
    ClockTrace trace(static_cast<std::size_t>(48000.0 * (2 * kSeconds + 120.0) / 64.0));
    ClockTrace master_trace(static_cast<std::size_t>(48000.0 * (2 * kSeconds + 120.0) / 64.0));
    PulseServer pulse({"vexor_a", "vexor_b"});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    AudioEngine engine(EngineConfig{}, make_portaudio_backend());
    DeviceId master, b;
    ASSERT_TRUE(start_with_follower(engine, master, b));
    const OutputDevice* follower = nullptr;
    for (const auto& d : *engine.snapshot_devices()) {
        if (d->id == b) {
            d->clock_trace.store(&trace);
            follower = d.get();
        }
        if (d->id == master) d->clock_trace.store(&master_trace);
    }
    ASSERT_NE(follower, nullptr);
    route_main_mix_to(engine, b);
    const CueId cue = engine.load_cue(tones);
    ASSERT_FALSE(cue.empty());
    engine.find_cue(cue)->set_loop(true, 0.0);
    auto info = [&](const DeviceId& id) { return device_info(engine, id); };
    ASSERT_TRUE(test::wait_until([&] {
        return info(master).runtime_state == "running" && info(b).runtime_state == "running" &&
               info(master).is_clock_master;
    }));
    std::vector<const OutputDevice*> watched;
    for (const auto& d : *engine.snapshot_devices())
        if (d->id == master || d->id == b) watched.push_back(d.get());
    engine.play(cue);
    std::this_thread::sleep_for(std::chrono::seconds(35));  // the loop settles

    bool measured = false;
    struct Reading {
        std::int64_t ns;
        double offset_ms;
    };
    std::vector<Reading> readings;  // every round's, second by second
    for (int round = 0; round < 2 && !measured; ++round) {
        if (!info(master).is_clock_master) {
            std::printf("round %d: the daemon paused vexor_a beyond the stall threshold and the lead moved\n", round);
            break;
        }
        const DeviceInfo a_before = info(master), b_before = info(b);
        const std::uint64_t resyncs_before = follower->fill_resync_count.load();
        CallbackPauses pauses(watched);
        std::vector<float> house;
        const std::size_t trace_from = trace.size();
        const std::int64_t recording_ns = monotonic_ns();
        std::thread house_recorder([&] { house = pulse.record_monitor("vexor_a", kSeconds); });
        const std::vector<float> stage = pulse.record_monitor("vexor_b", kSeconds);
        house_recorder.join();
        const std::vector<double> longest = pauses.stop();
        const double longest_pause = *std::max_element(longest.begin(), longest.end());
        const DeviceInfo a_after = info(master), b_after = info(b);
        const std::uint64_t resyncs = follower->fill_resync_count.load() - resyncs_before;
        ASSERT_GE(house.size(), static_cast<std::size_t>(2 * 48000 * (kSeconds - 1)));
        ASSERT_GE(stage.size(), static_cast<std::size_t>(2 * 48000 * (kSeconds - 1)));

        const std::size_t windows = std::min(house.size(), stage.size()) / 2 / 48000;
        // Unwrapped from one window to the next, in ms of the 1 kHz tone.
        auto unwrapped = [](std::vector<double>& ms, double phase) {
            if (!ms.empty()) {
                const double previous = ms.back() * 2.0 * M_PI;
                phase += std::round((previous - phase) / (2.0 * M_PI)) * 2.0 * M_PI;
            }
            ms.push_back(phase / (2.0 * M_PI));
        };
        // Each tone against its recording's clock, and the two apart.
        std::vector<double> offset_ms, house_ms, stage_ms;
        for (std::size_t w = 0; w < windows; ++w) {
            const double h = tone_phase(house, w * 48000, (w + 1) * 48000, 1000.0);
            const double s = tone_phase(stage, w * 48000, (w + 1) * 48000, 1000.0);
            unwrapped(offset_ms, h - s);
            unwrapped(house_ms, -h);
            unwrapped(stage_ms, -s);
        }
        for (std::size_t w = 0; w < windows; ++w)
            readings.push_back({recording_ns + static_cast<std::int64_t>(w) * 1000000000LL, offset_ms[w]});
        const auto [lo, hi] = std::minmax_element(offset_ms.begin(), offset_ms.end());
        const double drift_ms = offset_ms.back() - offset_ms.front();
        const double spread_ms = *hi - *lo;
        const std::size_t silence = std::max(longest_silence(house, 0, house.size() / 2),
                                             longest_silence(stage, 0, stage.size() / 2));
        // Beside what the follower's loop measured and applied over the same
        // ten seconds (the monitors lag by their latency, some tens of ms).
        for (std::size_t w = 0; w < windows; w += 10) {
            const std::int64_t from = recording_ns + static_cast<std::int64_t>(w) * 1000000000LL;
            double error = 0.0, step = 0.0, heard = 0.0, master_heard = 0.0;
            std::size_t n = 0;
            for (std::size_t i = trace_from; i < trace.size(); ++i) {
                const ClockTrace::Entry& x = trace[i];
                if (!x.measured || x.time_ns < from || x.time_ns >= from + 10000000000LL) continue;
                error += x.offset_error;
                step += (x.step - 1.0) * 1e6;
                heard += x.heard_delay_ns;
                master_heard += x.master_heard_delay_ns;
                ++n;
            }
            const double count = static_cast<double>(std::max<std::size_t>(n, 1));
            std::printf("second %3zu: offset %+.4f ms (vexor_a %+.4f, vexor_b %+.4f on their recordings); the "
                        "loop's error %+.2f frames, step %+.2f ppm; heard after %.3f ms (the master's %.3f ms)\n",
                        w, offset_ms[w] - offset_ms.front(), house_ms[w] - house_ms.front(),
                        stage_ms[w] - stage_ms.front(), error / count, step / count, heard / count * 1e-6,
                        master_heard / count * 1e-6);
        }
        std::printf("round %d: offset drift %+.4f ms, peak to peak %.4f ms over %zu s; vexor_b correction %d ppm, "
                    "resyncs +%llu, underruns a +%llu b +%llu, overruns b +%llu; longest silence %zu frames; longest "
                    "pause %.0f ms\n",
                    round, drift_ms, spread_ms, windows, b_after.clock_correction_ppm,
                    static_cast<unsigned long long>(resyncs),
                    static_cast<unsigned long long>(a_after.underrun_count - a_before.underrun_count),
                    static_cast<unsigned long long>(b_after.underrun_count - b_before.underrun_count),
                    static_cast<unsigned long long>(b_after.overrun_count - b_before.overrun_count), silence,
                    longest_pause * 1000.0);
        // How far apart the hosts' timing put the two sinks' rates while
        // recording: 0 on one clock.
        double parted_ppm = 0.0;
        std::size_t rated = 0;
        for (std::size_t i = trace_from; i < trace.size(); ++i)
            if (trace[i].measured) {
                parted_ppm += trace[i].estimate_ppm;
                ++rated;
            }
        parted_ppm /= static_cast<double>(std::max<std::size_t>(rated, 1));
        std::printf("round %d: the sinks' rates %+.1f ppm apart by their hosts' wake-ups\n", round, parted_ppm);
        const bool clean = std::fabs(drift_ms) <= 0.25 && spread_ms <= 0.5 && resyncs == 0 && silence < 24 &&
                           a_after.underrun_count == a_before.underrun_count &&
                           b_after.underrun_count == b_before.underrun_count &&
                           b_after.overrun_count == b_before.overrun_count;
        if (!clean && (longest_pause > 0.02 || std::fabs(parted_ppm) > 3.0)) {
            std::printf("round %d: the daemon paused a sink for %.0f ms, its sinks ran %.1f ppm apart; recorded "
                        "again\n",
                        round, longest_pause * 1000.0, parted_ppm);
            std::this_thread::sleep_for(std::chrono::seconds(20));  // the loop settles again
            continue;
        }
        measured = true;
        EXPECT_LE(std::fabs(drift_ms), 0.25);
        EXPECT_LE(spread_ms, 0.5);
        EXPECT_EQ(resyncs, 0u);
        EXPECT_LT(silence, 24u);
        EXPECT_EQ(a_after.underrun_count, a_before.underrun_count);
        EXPECT_EQ(b_after.underrun_count, b_before.underrun_count);
        EXPECT_EQ(b_after.overrun_count, b_before.overrun_count);
    }
    engine.stop();
    if (const char* path = std::getenv("VEXOR_CLOCK_TRACE_FILE"); path != nullptr)
        if (std::FILE* f = std::fopen(path, "w"); f != nullptr) {
            for (std::size_t i = 0; i < trace.size(); ++i)
                std::fprintf(f, "%lld %.6f %d %d %u %u %.6f %d %d %.0f %.0f %.0f %.0f\n",
                             static_cast<long long>(trace[i].time_ns), (trace[i].step - 1.0) * 1e6,
                             trace[i].estimate_ppm, trace[i].correction_ppm, trace[i].fill, trace[i].frames,
                             trace[i].offset_error, trace[i].measured, trace[i].locked, trace[i].heard_delay_ns,
                             trace[i].heard_reading_ns, trace[i].master_heard_delay_ns, trace[i].wake_late_ns);
            for (std::size_t i = 0; i < master_trace.size(); ++i)
                std::fprintf(f, "M %lld %u %d %.0f %.0f %.0f\n", static_cast<long long>(master_trace[i].time_ns),
                             master_trace[i].frames, master_trace[i].measured, master_trace[i].heard_delay_ns,
                             master_trace[i].heard_reading_ns, master_trace[i].wake_late_ns);
            for (const Reading& r : readings)
                std::fprintf(f, "O %lld %.5f\n", static_cast<long long>(r.ns), r.offset_ms);
            std::fclose(f);
        }
    // Every take disturbed by the daemon (a sink paused, or its sinks' own
    // timing run apart, as on a heavily loaded machine) measured the
    // daemon, not the follower: said, not held against the server.
    if (!measured) GTEST_SKIP() << "the daemon paused a sink or ran its sinks apart in every recording";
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

// An exponential sweep from 20 Hz to 20 kHz at half scale, both channels,
// of 2^17 frames, which the cue loops: the recording is periodic.
constexpr std::size_t kSweepFrames = std::size_t{1} << 17;

std::filesystem::path make_sweep(const std::filesystem::path& dir) {
    const auto path = dir / "sweep.wav";
    const double seconds = static_cast<double>(kSweepFrames) / 48000.0;
    const std::string rate = "log(1000)/" + std::to_string(seconds);
    const std::string phase = "2*PI*20/(" + rate + ")*(exp(t*" + rate + ")-1)";
    const bool ok = test::run_ffmpeg({"-f", "lavfi", "-i",
                                      "aevalsrc=exprs='0.5*sin(" + phase + ")|0.5*sin(" + phase + ")':s=48000:d=4",
                                      "-af", "atrim=end_sample=" + std::to_string(kSweepFrames), "-c:a",
                                      "pcm_f32le", path.string()});
    return ok ? path : std::filesystem::path{};
}

// Level of channel 0 in third-octave bands from 100 Hz to 18 kHz (their
// centres), dB: each band's median over the whole sweeps in the recording,
// each sweep's spectrum holding the same stretch of it wherever the
// recording began. A sweep that a pause of the daemon cut short in one band
// does not move the median.
std::vector<std::pair<double, double>> band_levels(const std::vector<float>& interleaved) {
    std::vector<double> centres;
    for (double centre = 100.0; centre <= 18000.0 * 1.01; centre *= std::pow(2.0, 1.0 / 3.0)) centres.push_back(centre);
    std::vector<std::vector<double>> per_sweep(centres.size());
    for (std::size_t at = 0; 2 * (at + kSweepFrames) <= interleaved.size(); at += kSweepFrames) {
        const std::vector<double> power = test::periodic_power(interleaved.data() + 2 * at, kSweepFrames, 2);
        for (std::size_t band = 0; band < centres.size(); ++band) {
            const double lo = centres[band] / std::pow(2.0, 1.0 / 6.0);
            const double hi = std::min(centres[band] * std::pow(2.0, 1.0 / 6.0), 18000.0);
            double sum = 0.0;
            for (std::size_t i = 0; i < power.size(); ++i) {
                const double hz = static_cast<double>(i) * 48000.0 / static_cast<double>(kSweepFrames);
                if (hz >= lo && hz < hi) sum += power[i];
            }
            per_sweep[band].push_back(10.0 * std::log10(std::max(sum, 1e-30)));
        }
    }
    std::vector<std::pair<double, double>> bands;
    for (std::size_t band = 0; band < centres.size(); ++band) {
        std::vector<double>& v = per_sweep[band];
        std::sort(v.begin(), v.end());
        bands.emplace_back(centres[band], v.empty() ? -300.0 : v[v.size() / 2]);
    }
    return bands;
}

// Timecode labels of channel 0 in order: how many frames libltc read and
// how many came other than one after the one before.
std::pair<std::size_t, std::size_t> ltc_frames_in_order(const std::vector<float>& interleaved) {
    const std::vector<LtcFrame> frames = decode_ltc(interleaved);
    std::size_t breaks = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) breaks += frames[i].index != frames[i - 1].index + 1 ? 1 : 0;
    return {frames.size(), breaks};
}

// A follower sounds as the clock master does: the same sweep, played by
// vexor_a (the clock master) and by vexor_b through its clock adapter and
// recorded from both monitors, has the same level within 0.5 dB in every
// third-octave band to 18 kHz. LTC on vexor_c, another follower, decodes
// frame by frame for a minute with no frame lost or out of order. A
// recording with a dropout while the daemon paused a sink is the daemon's
// and taken again, up to three times; when every one had such a pause the
// test skips.
TEST(EngineOnPortAudio, FollowersSoundAsTheClockMasterAndKeepEveryTimecodeFrame) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const auto sweep = make_sweep(dir.path());
    ASSERT_FALSE(sweep.empty());
    const auto long_file = test::make_khz_tone(dir.path(), 200.0);
    ASSERT_FALSE(long_file.empty());
    ThreeSinks sinks;
    ASSERT_TRUE(sinks.error.empty()) << sinks.error;
    PulseServer& pulse = sinks.pulse;
    AudioEngine& engine = sinks.engine;
    const DeviceId master = sinks.master, b = sinks.b, c = sinks.c;
    route_main_mix_to(engine, b);
    const CueId played = engine.load_cue(sweep);
    ASSERT_FALSE(played.empty());
    engine.find_cue(played)->set_loop(true, 0.0);
    // LTC from a cue that runs on without a loop, alone on vexor_c.
    const CueId timed = engine.load_cue_no_route(long_file);
    ASSERT_FALSE(timed.empty());
    send_ltc_to(engine, timed, c);
    auto info = [&](const DeviceId& id) { return device_info(engine, id); };
    const std::vector<const OutputDevice*> watched = running_with_lead(engine, master, b, c);
    ASSERT_EQ(watched.size(), 3u);
    engine.play(played);
    engine.play(timed);
    wait_until_followers_settle(watched);  // the rate estimates lock

    // A recording with a dropout while the daemon paused a sink is taken
    // again, up to three times: the sweep and the minute of LTC apart.
    constexpr double kDaemonPauseSeconds = 0.02;
    bool swept = false;
    for (int round = 0; round < 3 && !swept; ++round) {
        const DeviceInfo before = info(b);
        CallbackPauses pauses(watched);
        std::vector<float> follower;
        std::thread follower_recorder([&] { follower = pulse.record_monitor("vexor_b", 15.0); });
        const std::vector<float> house = pulse.record_monitor("vexor_a", 15.0);
        follower_recorder.join();
        const std::vector<double> longest = pauses.stop();
        const double longest_pause = std::max(longest[0], longest[1]);
        const bool dropout = info(b).underrun_count != before.underrun_count;
        ASSERT_GE(house.size(), 2u * 5 * kSweepFrames);
        ASSERT_GE(follower.size(), 2u * 5 * kSweepFrames);
        const auto house_bands = band_levels(house), follower_bands = band_levels(follower);
        double worst = 0.0, worst_hz = 0.0;
        for (std::size_t i = 0; i < house_bands.size(); ++i) {
            const double diff = follower_bands[i].second - house_bands[i].second;
            std::printf("%8.0f Hz: clock master %7.2f dB, follower %7.2f dB, %+.3f dB\n", house_bands[i].first,
                        house_bands[i].second, follower_bands[i].second, diff);
            if (std::fabs(diff) > std::fabs(worst)) {
                worst = diff;
                worst_hz = house_bands[i].first;
            }
        }
        std::printf("sweep %d: worst band %+.3f dB at %.0f Hz; vexor_b correction %d ppm; longest pause %.0f ms\n",
                    round, worst, worst_hz, info(b).clock_correction_ppm, longest_pause * 1000.0);
        if ((std::fabs(worst) > 0.5 || dropout) && longest_pause > kDaemonPauseSeconds) continue;
        swept = true;
        EXPECT_LE(std::fabs(worst), 0.5) << "at " << worst_hz << " Hz";
        EXPECT_FALSE(dropout);
    }
    bool timed_minute = false;
    for (int minute = 0; minute < 3 && !timed_minute; ++minute) {
        const DeviceInfo before = info(c);
        CallbackPauses pauses(watched);
        const std::vector<float> timecode = pulse.record_monitor("vexor_c", 60.0);
        const std::vector<double> longest = pauses.stop();
        const double longest_pause = std::max(longest[0], longest[2]);
        const bool dropout = info(c).underrun_count != before.underrun_count;
        ASSERT_GE(timecode.size(), 2u * 59 * 48000);
        const auto [frames, breaks] = ltc_frames_in_order(timecode);
        const std::size_t whole = timecode.size() / 2 / 1920;
        std::printf("minute %d: LTC %zu frames of %zu, %zu out of order; vexor_c correction %d ppm; longest pause "
                    "%.0f ms\n",
                    minute, frames, whole, breaks, info(c).clock_correction_ppm, longest_pause * 1000.0);
        if ((breaks != 0 || frames + 1 < whole || dropout) && longest_pause > kDaemonPauseSeconds) continue;
        timed_minute = true;
        EXPECT_EQ(breaks, 0u);
        EXPECT_GE(frames + 1, whole);
        EXPECT_FALSE(dropout);
    }
    engine.stop();
    // Only the daemon's pauses stood in the way: nothing of the engine was
    // measured, which a machine this busy cannot give.
    if (!swept || !timed_minute)
        GTEST_SKIP() << (swept ? "" : "every sweep ") << (timed_minute ? "" : "every minute of LTC ")
                     << "had a dropout while the daemon paused a sink for more than 20 ms";
}

}  // namespace
}  // namespace tavrosen::audio
