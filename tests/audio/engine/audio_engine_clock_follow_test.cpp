// A follower device on the null backend's simulated clock, heard through
// the captures: it must hold its offset to the clock master, whatever its
// skew and however its host calls back (periods, bursts, late wake-ups).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_media.h"
#include "support/audio_spectrum.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr double kRate = 48000.0;

// The correction a follower needs when its clock runs skew ppm fast: it
// consumes 1 / (1 + skew) input frames per frame it plays.
double needed_ppm(double skew_ppm) { return (1.0 / (1.0 + skew_ppm * 1e-6) - 1.0) * 1e6; }
// A device reports its correction in whole ppm: how far a report is from
// what the skew needs, in whole ppm.
double report_off(std::int32_t reported, double skew_ppm) {
    return std::abs(static_cast<double>(reported) - std::round(needed_ppm(skew_ppm)));
}

// The device time of the last rising zero crossing of channel 0 in the
// last 10 ms a capture holds: the frame it falls on, interpolated, placed by
// the device's clock (its frames last frame_ns each).
std::optional<double> last_rising_crossing_ns(const NullCapture& capture, double frame_ns) {
    constexpr std::size_t kFrames = 480;
    const std::uint64_t played = capture.frames_played();
    if (played < kFrames) return std::nullopt;
    const std::vector<std::vector<float>> last = capture.last_frames(kFrames);
    const std::vector<float>& x = last[0];
    for (std::size_t i = x.size() - 1; i > 0; --i) {
        if (!(x[i - 1] < 0.0f && x[i] >= 0.0f) || x[i] - x[i - 1] < 0.05f) continue;
        const double at = static_cast<double>(played - kFrames + i - 1) + x[i - 1] / (x[i - 1] - x[i]);
        return static_cast<double>(capture.last_callback_time_ns()) +
               (at - static_cast<double>(capture.last_callback_frame())) * frame_ns;
    }
    return std::nullopt;
}

// How far the follower plays the tone behind the clock master, in frames,
// from both captures once a second of simulated time: the 1 kHz tone's
// rising crossings, a millisecond apart, unwrapped from one reading to the
// next. Independent of what the follower's loop measures.
class OffsetTracker {
public:
    struct Sample {
        double seconds;
        double frames;
    };
    OffsetTracker(std::shared_ptr<NullCapture> house, std::shared_ptr<NullCapture> stage, double stage_skew_ppm)
        : house_(std::move(house)), stage_(std::move(stage)), stage_frame_ns_(1e9 / (kRate * (1.0 + stage_skew_ppm * 1e-6))) {}
    // What Stage played last at simulated time at (or soon after), kept
    // when it comes: frames of channel 1.
    void keep_tail(std::int64_t at, std::size_t frames) {
        tail_at_ = at;
        tail_frames_ = frames;
    }
    const std::vector<float>& tail() const { return tail_; }
    // The clock's thread, between two callbacks.
    void step(std::int64_t now) {
        if (tail_at_ >= 0 && now >= tail_at_ && tail_.empty()) tail_ = stage_->last_frames(tail_frames_)[1];
        if (now < next_) return;
        const auto h = last_rising_crossing_ns(*house_, 1e9 / kRate);
        const auto s = last_rising_crossing_ns(*stage_, stage_frame_ns_);
        if (!h || !s) return;
        next_ = now + kSecond;
        constexpr double kPeriodNs = 1e6;
        double lag = std::fmod(*s - *h, kPeriodNs);
        if (lag < 0.0) lag += kPeriodNs;
        if (!samples_.empty()) {
            const double previous = samples_.back().frames * 1e9 / kRate;
            lag += std::round((previous - lag) / kPeriodNs) * kPeriodNs;
        }
        samples_.push_back({static_cast<double>(now) * 1e-9, lag * kRate / 1e9});
    }
    const std::vector<Sample>& samples() const { return samples_; }

private:
    std::shared_ptr<NullCapture> house_, stage_;
    double stage_frame_ns_;
    std::int64_t next_ = 0;
    std::vector<Sample> samples_;
    std::atomic<std::int64_t> tail_at_{-1};
    std::size_t tail_frames_ = 0;
    std::vector<float> tail_;
};

// House is the clock master; Stage follows it through its adapter with the
// host period, burst, jitter and skew of the row, both playing a looping
// pair of tones. The trace holds every callback of Stage's adapter path.
struct FollowerRig {
    std::unique_ptr<ClockTrace> trace;  // outlives the engine's callbacks
    std::unique_ptr<NullEngine> e;
    std::unique_ptr<OffsetTracker> offsets;
    DeviceId stage;
    OutputDevice* device = nullptr;
    std::shared_ptr<NullCapture> stage_capture;

    FollowerRig(const std::string& devices, std::int64_t seconds, std::uint32_t period, std::uint32_t burst,
                double skew_ppm) {
        const auto callbacks = static_cast<std::size_t>(kRate * static_cast<double>(seconds) / period) * 11 / 10;
        trace = std::make_unique<ClockTrace>(callbacks + 16 * burst);
        e = std::make_unique<NullEngine>(devices, EngineConfig{}, test::NullClock::Simulated);
        stage_capture = e->backend->capture("Stage");
        offsets = std::make_unique<OffsetTracker>(e->backend->capture("House"), stage_capture, skew_ppm);
        NullBackend* backend = e->backend;
        OffsetTracker* tracker = offsets.get();
        e->on_step = [backend, tracker] { tracker->step(backend->simulated_time_ns()); };
    }
    // Opens Stage after the engine has started; false when it does not run.
    bool open() {
        if (!(*e)->start()) return false;
        stage = (*e)->open_device_matching("stage", 2);
        if (stage.empty()) return false;
        for (const auto& d : *(*e)->snapshot_devices())
            if (d->id == stage) device = d.get();
        if (device == nullptr) return false;
        device->clock_trace.store(trace.get());
        return e->wait_state(stage, "running");
    }
    // The tones on both devices: the main mix on House (its default
    // routing) and on Stage's two channels.
    bool play(const std::filesystem::path& tones) {
        const CueId cue = (*e)->load_cue(tones);
        if (cue.empty()) return false;
        (*e)->find_cue(cue)->set_loop(true, 0.0);
        const MixerChannelId main = (*e)->main_mixer_id();
        (*e)->route_mixer_to_master(main, 2, 0.0f, 0);
        (*e)->route_mixer_to_master(main, 3, 0.0f, 1);
        (*e)->assign_master_to_device(2, stage, 0);
        (*e)->assign_master_to_device(3, stage, 1);
        (*e)->play(cue);
        return true;
    }
    DeviceInfo stage_info() const { return *e->info(stage.str()); }
    DeviceInfo master_info() const { return *e->info((*e)->master_destination(0)->device.str()); }
};

// What the trace shows over [from, to) of simulated time.
struct TraceFigures {
    std::int32_t min_correction = std::numeric_limits<std::int32_t>::max();
    std::int32_t max_correction = std::numeric_limits<std::int32_t>::min();
    double min_step_ppm = std::numeric_limits<double>::max();
    double max_step_ppm = std::numeric_limits<double>::lowest();
    // The step's largest change between two callbacks, per block of the
    // later one, and that over what the loop allows.
    double largest_change_ppm = 0.0;
    double largest_change_share = 0.0;
    std::size_t entries = 0;
    bool always_locked = true;
};

TraceFigures figures(const ClockTrace& trace, std::int64_t from, std::int64_t to) {
    TraceFigures f;
    const std::size_t n = trace.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ClockTrace::Entry& x = trace[i];
        if (x.time_ns < from || x.time_ns >= to) continue;
        if (i > 0) {
            const double blocks = static_cast<double>(x.frames) / 256.0;
            const double change = std::abs(x.step - trace[i - 1].step);
            f.largest_change_ppm = std::max(f.largest_change_ppm, change / blocks * 1e6);
            f.largest_change_share = std::max(f.largest_change_share, change / (kMaxStepChangePerBlock * blocks));
        }
        ++f.entries;
        f.min_correction = std::min(f.min_correction, x.correction_ppm);
        f.max_correction = std::max(f.max_correction, x.correction_ppm);
        f.min_step_ppm = std::min(f.min_step_ppm, (x.step - 1.0) * 1e6);
        f.max_step_ppm = std::max(f.max_step_ppm, (x.step - 1.0) * 1e6);
        f.always_locked = f.always_locked && x.locked;
    }
    return f;
}

// The offset samples from `from` seconds on: the first, and the farthest
// any later one is from it.
struct OffsetFigures {
    double settled = 0.0;
    double worst = 0.0;
    double min = 0.0, max = 0.0;
    std::size_t samples = 0;
};

OffsetFigures offset_figures(const std::vector<OffsetTracker::Sample>& samples, double from) {
    OffsetFigures f;
    for (const auto& s : samples) {
        if (s.seconds < from) continue;
        if (f.samples++ == 0) f.settled = f.min = f.max = s.frames;
        f.worst = std::max(f.worst, std::abs(s.frames - f.settled));
        f.min = std::min(f.min, s.frames);
        f.max = std::max(f.max, s.frames);
    }
    return f;
}

// Stage still running, and neither device lost or dropped frames between
// the two readings; Stage never reached its correction's limit.
void expect_clean(const DeviceInfo& settled, const DeviceInfo& last, const DeviceInfo& master_settled,
                  const DeviceInfo& master_last) {
    EXPECT_EQ(last.runtime_state, "running");
    EXPECT_EQ(last.underrun_count, settled.underrun_count);
    EXPECT_EQ(last.overrun_count, settled.overrun_count);
    EXPECT_EQ(last.hard_resync_count, settled.hard_resync_count);
    EXPECT_EQ(last.correction_limit_count, 0u);
    EXPECT_EQ(master_last.underrun_count, master_settled.underrun_count);
    EXPECT_EQ(master_last.overrun_count, master_settled.overrun_count);
}

struct HourRow {
    const char* name;
    std::uint32_t period;
    std::uint32_t burst;
    int skew_ppm;
    int jitter_us;         // of Stage's wake-ups
    int master_jitter_us;  // of House's
    // Both hosts tell when each callback is heard, this far off either way
    // (-1: they do not, and the wake-ups alone place the frames).
    int heard_us;
    int wander_us;  // how far Stage's wake-ups swing behind what it plays, and back
};

class FollowerHour : public ::testing::TestWithParam<HourRow> {};

// An hour of simulated play. From 30 s after Stage opened: the tone it
// plays stays within +-12 frames (0.25 ms) of where it then was against
// the clock master's; its reported correction (whole ppm) stays within 1
// of what its skew needs; nothing is skipped, inserted or played as silence. The
// step the adapter applies never moves by more than the loop allows per
// block, and once settled by a hundredth of that; and in the last 0.7 s
// nothing beside its 10 kHz tone comes within 110 dB of it.
TEST_P(FollowerHour, HoldsItsOffsetToTheClockMaster) {
    const HourRow row = GetParam();
    // VEXOR_OFFSET_SECONDS runs a shorter (or longer) look.
    const char* seconds_given = std::getenv("VEXOR_OFFSET_SECONDS");
    const std::int64_t kSeconds = seconds_given != nullptr ? std::max(60, std::atoi(seconds_given)) : 3600;
    test::TempDir dir;
    const auto tones = test::make_tone_pair(dir.path());
    ASSERT_FALSE(tones.empty());
    const std::string told = row.heard_us >= 0 ? fmt::format(",heard={}", row.heard_us) : std::string{};
    const std::string devices =
        fmt::format("House,default,jitter={}{};Stage,period={},burst={},ppm={},jitter={},wander={}{}",
                    row.master_jitter_us, told, row.period, row.burst, row.skew_ppm, row.jitter_us, row.wander_us, told);
    FollowerRig rig(devices, kSeconds + 2, row.period, row.burst, row.skew_ppm);
    ASSERT_TRUE(rig.open()) << devices;
    ASSERT_TRUE(rig.play(tones));
    const std::int64_t opened = rig.e->backend->simulated_time_ns();
    ASSERT_TRUE(rig.e->wait_simulated_ns(30 * kSecond));
    const DeviceInfo settled = rig.stage_info();
    const DeviceInfo master_settled = rig.master_info();
    const std::uint64_t resyncs_settled = rig.device->fill_resync_count.load();
    const std::uint64_t silent_settled = rig.stage_capture->silent_frames();
    rig.offsets->keep_tail(opened + (kSeconds - 1) * kSecond, std::size_t{1} << 15);
    ASSERT_TRUE(rig.e->wait_simulated_ns(kSeconds * kSecond - 30 * kSecond));
    const std::int64_t to = rig.e->backend->simulated_time_ns();
    const DeviceInfo last = rig.stage_info();
    const DeviceInfo master_last = rig.master_info();
    const std::uint64_t resyncs = rig.device->fill_resync_count.load() - resyncs_settled;
    const std::uint64_t silent = rig.stage_capture->silent_frames() - silent_settled;
    rig.e.reset();

    if (const char* path = std::getenv("VEXOR_CLOCK_TRACE_FILE"); path != nullptr)
        if (std::FILE* out = std::fopen(path, "w"); out != nullptr) {
            for (std::size_t i = 0; i < rig.trace->size(); ++i) {
                const ClockTrace::Entry& x = (*rig.trace)[i];
                std::fprintf(out, "%lld %.6f %d %d %u %u %.6f %d %d %.0f %.0f %.0f %.0f\n",
                             static_cast<long long>(x.time_ns), (x.step - 1.0) * 1e6, x.estimate_ppm,
                             x.correction_ppm, x.fill, x.frames, x.offset_error, x.measured, x.locked,
                             x.heard_delay_ns, x.heard_reading_ns, x.master_heard_delay_ns, x.wake_late_ns);
            }
            for (const auto& o : rig.offsets->samples()) std::fprintf(out, "O %.3f %.4f\n", o.seconds, o.frames);
            std::fclose(out);
        }
    const TraceFigures whole = figures(*rig.trace, opened, to);
    const TraceFigures f = figures(*rig.trace, opened + 30 * kSecond, to);
    const OffsetFigures o = offset_figures(rig.offsets->samples(), static_cast<double>(opened) * 1e-9 + 30.0);
    const double need = needed_ppm(row.skew_ppm);
    std::printf("%s (%s): offset %.3f frames at 30 s, then within %.3f ([%.3f, %.3f], %zu readings); correction "
                "[%d, %d] ppm (need %.2f); step [%.3f, %.3f] ppm, moving at most %.5f ppm a block (%.4f of the "
                "bound; %.3f of it from the start); resyncs %llu, silent frames %llu\n",
                row.name, devices.c_str(), o.settled, o.worst, o.min, o.max, o.samples, f.min_correction,
                f.max_correction, need, f.min_step_ppm, f.max_step_ppm, f.largest_change_ppm, f.largest_change_share,
                whole.largest_change_share, static_cast<unsigned long long>(resyncs),
                static_cast<unsigned long long>(silent));
    ASSERT_GT(o.samples, static_cast<std::size_t>(kSeconds - 60));
    EXPECT_LE(o.worst, 12.0);
    EXPECT_TRUE(f.always_locked);
    EXPECT_LE(report_off(f.min_correction, row.skew_ppm), 1.0);
    EXPECT_LE(report_off(f.max_correction, row.skew_ppm), 1.0);
    EXPECT_LE(whole.largest_change_share, 1.0 + 1e-6);
    EXPECT_LE(f.largest_change_share, 0.01);
    EXPECT_EQ(resyncs, 0u);
    EXPECT_EQ(silent, 0u);
    expect_clean(settled, last, master_settled, master_last);

    // The correction's wobble beside a 10 kHz tone, as the device plays it
    // (its frames are shorter or longer by its skew).
    const std::vector<float>& heard = rig.offsets->tail();
    ASSERT_EQ(heard.size(), std::size_t{1} << 15);
    const test::ToneAnalysis tone =
        test::analyse_tone(heard.data(), heard.size(), 1, kRate, 10000.0 / (1.0 + row.skew_ppm * 1e-6));
    std::printf("%s: 10 kHz tone at %.2f dB, worst other bin %.1f dB at %.1f Hz\n", row.name, tone.level_db,
                tone.worst_spur_db, tone.spur_hz);
    EXPECT_NEAR(tone.level_db, 20.0 * std::log10(0.5), 0.1);
    EXPECT_LE(tone.worst_spur_db, -110.0) << "at " << tone.spur_hz << " Hz";
}

const HourRow kHourRows[] = {
    {"SameClockLateWakeUps", 256, 1, 0, 2000, 1000, -1, 0},
    {"FastBurstyHost", 1024, 2, 150, 3000, 1000, -1, 0},
    {"SlowBurstsOfSmallPeriods", 256, 4, -150, 1500, 2000, 300, 0},
    // The host tells when its frames are heard while its wake-ups swing
    // 2 ms behind them and back every five minutes: placing them by the
    // wake-ups would move the offset by 96 frames.
    {"FarOffLargeLatePeriods", 4096, 2, 1000, 5000, 1000, 100, 2000},
    {"SwingingBufferOfAToldHost", 512, 1, -40, 1000, 1000, 50, 2000},
};

INSTANTIATE_TEST_SUITE_P(Hosts, FollowerHour, ::testing::ValuesIn(kHourRows),
                         [](const ::testing::TestParamInfo<HourRow>& info) { return std::string(info.param.name); });

struct FollowRow {
    std::uint32_t master_period;  // 0: the engine's block
    std::uint32_t period;
    std::uint32_t burst;
    int skew_ppm;
};

std::string row_name(const ::testing::TestParamInfo<FollowRow>& info) {
    const FollowRow& r = info.param;
    return fmt::format("{}master{}_period{}_burst{}_skew{}{}", r.master_period == 0 ? "" : "big", r.master_period,
                       r.period, r.burst, r.skew_ppm < 0 ? "minus" : "", std::abs(r.skew_ppm));
}

class FollowerClockTable : public ::testing::TestWithParam<FollowRow> {};

// 75 s of every host shape: from 10 s after Stage opened, the reported
// correction is within 10 ppm of what the skew needs and over the last
// 20 s within 1; the step the adapter applies is within the position
// term's bound of it, never moves by more than the loop allows per block,
// and reaches no limit; the tone stays within 12 frames of where it was
// at 10 s; no underrun, overrun or resync after settling.
TEST_P(FollowerClockTable, CorrectionHoldsTheSkewWhateverTheHostsCallbacks) {
    const FollowRow row = GetParam();
    test::TempDir dir;
    const auto tones = test::make_tone_pair(dir.path());
    ASSERT_FALSE(tones.empty());
    const std::string house =
        row.master_period == 0 ? "House,default" : fmt::format("House,default,period={}", row.master_period);
    const std::string devices =
        fmt::format("{};Stage,period={},burst={},ppm={}", house, row.period, row.burst, row.skew_ppm);
    FollowerRig rig(devices, 75, row.period, row.burst, row.skew_ppm);
    ASSERT_TRUE(rig.open()) << devices;
    ASSERT_TRUE(rig.play(tones));
    const std::int64_t opened = rig.e->backend->simulated_time_ns();
    ASSERT_TRUE(rig.e->wait_simulated_ns(10 * kSecond + 500'000'000LL));
    const DeviceInfo settled = rig.stage_info();
    const DeviceInfo master_settled = rig.master_info();
    const std::int64_t from = rig.e->backend->simulated_time_ns();
    ASSERT_TRUE(rig.e->wait_simulated_ns(60 * kSecond));
    const std::int64_t to = rig.e->backend->simulated_time_ns();
    const DeviceInfo last = rig.stage_info();
    const DeviceInfo master_last = rig.master_info();
    rig.e.reset();

    const TraceFigures whole = figures(*rig.trace, opened, to);
    const TraceFigures f = figures(*rig.trace, from, to);
    const TraceFigures late = figures(*rig.trace, to - 20 * kSecond, to);
    const OffsetFigures o = offset_figures(rig.offsets->samples(), static_cast<double>(from) * 1e-9);
    const double need = needed_ppm(row.skew_ppm);
    std::printf("%s: correction [%d, %d] ppm, last 20 s [%d, %d] (need %.1f); step [%.2f, %.2f] ppm, change at most "
                "%.3f of the bound; offset within %.3f frames of %.3f\n",
                devices.c_str(), f.min_correction, f.max_correction, late.min_correction, late.max_correction, need,
                f.min_step_ppm, f.max_step_ppm, whole.largest_change_share, o.worst, o.settled);
    ASSERT_GT(f.entries, 100u);
    ASSERT_GT(late.entries, 30u);
    ASSERT_GT(o.samples, 50u);
    EXPECT_NEAR(f.min_correction, need, 10.0);
    EXPECT_NEAR(f.max_correction, need, 10.0);
    EXPECT_LE(report_off(late.min_correction, row.skew_ppm), 1.0);
    EXPECT_LE(report_off(late.max_correction, row.skew_ppm), 1.0);
    const double bound = kPositionCorrectionLimit * 1e6 + 10.0;
    EXPECT_NEAR(f.min_step_ppm, need, bound);
    EXPECT_NEAR(f.max_step_ppm, need, bound);
    EXPECT_LE(whole.largest_change_share, 1.0 + 1e-6);
    EXPECT_LE(o.worst, 12.0);
    expect_clean(settled, last, master_settled, master_last);
}

// The sanitizer builds run the rows at 1000 ppm and both large-master rows
// (tests/CMakeLists.txt): every host period and burst the adapter's buffers
// see, while the correction figures of the other skews come from Release.
std::vector<FollowRow> follow_rows() {
    std::vector<FollowRow> rows;
    for (const std::uint32_t period : {256u, 1024u, 4096u})
        for (const std::uint32_t burst : {1u, 2u, 4u})
            for (const int skew : {0, 150, -150, 1000}) rows.push_back({0, period, burst, skew});
    // Both hosts with a large period, as a PulseAudio sink pair can be.
    rows.push_back({1024, 1024, 2, 0});
    rows.push_back({1024, 1024, 2, 150});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Hosts, FollowerClockTable, ::testing::ValuesIn(follow_rows()), row_name);

struct StallRow {
    const char* name;
    const char* stalled;  // "House;Stage" or "Stage"
    std::int64_t stall_ms;
    std::uint32_t period;
    std::uint32_t burst;
};

class FollowerClockStall : public ::testing::TestWithParam<StallRow> {};

// Devices that stop calling back for a while, 300 ms after the follower
// opened, shorter or longer than the watchdog's stall threshold: within 20 s
// of their return the follower's applied correction is back at its skew,
// its fill is back at the target and it plays on without a fault.
TEST_P(FollowerClockStall, FollowerReturnsToTheClockAndItsFillAfterAStall) {
    const StallRow row = GetParam();
    constexpr int kSkew = 150;
    const std::string devices =
        fmt::format("House,default;Stage,period={},burst={},ppm={}", row.period, row.burst, kSkew);
    FollowerRig rig(devices, 40, row.period, row.burst, kSkew);
    std::atomic<std::int64_t> stall_at{-1};
    std::atomic<int> phase{0};  // 0 before, 1 stalled, 2 resumed
    NullBackend* backend = rig.e->backend;
    // The clock's thread calls this until the engine is gone: done after the resume.
    rig.e->on_step = [&, backend] {
        const std::int64_t at = stall_at.load();
        if (at < 0 || phase.load() == 2) return;
        const std::int64_t now = backend->simulated_time_ns();
        const std::string names = row.stalled;
        auto each = [&](auto&& f) {
            std::size_t begin = 0;
            while (begin <= names.size()) {
                const std::size_t end = std::min(names.find(';', begin), names.size());
                f(std::string_view(names).substr(begin, end - begin));
                begin = end + 1;
            }
        };
        if (phase.load() == 0 && now >= at) {
            each([&](std::string_view n) { backend->stall(n); });
            phase.store(1);
        } else if (phase.load() == 1 && now >= at + row.stall_ms * 1'000'000LL) {
            each([&](std::string_view n) { backend->resume(n); });
            phase.store(2);
        }
    };
    ASSERT_TRUE(rig.open()) << devices;
    stall_at.store(rig.e->backend->simulated_time_ns() + 300'000'000LL);
    ASSERT_TRUE(rig.e->wait_simulated_ns(300'000'000LL + row.stall_ms * 1'000'000LL + 20 * kSecond));
    ASSERT_EQ(phase.load(), 2);
    ASSERT_TRUE(rig.e->wait_state(rig.stage, "running"));
    const DeviceInfo settled = rig.stage_info();
    const std::int64_t from = rig.e->backend->simulated_time_ns();
    ASSERT_TRUE(rig.e->wait_simulated_ns(10 * kSecond));
    const std::int64_t to = rig.e->backend->simulated_time_ns();
    const DeviceInfo last = rig.stage_info();
    const std::uint32_t target = rig.device->clock.target;
    const std::uint64_t fill_resyncs = rig.device->fill_resync_count.load();
    rig.e.reset();

    const TraceFigures f = figures(*rig.trace, from, to);
    double fill_sum = 0.0;
    std::size_t wakes = 0;
    for (std::size_t i = 0; i < rig.trace->size(); ++i) {
        const ClockTrace::Entry& x = (*rig.trace)[i];
        if (x.time_ns < from || x.time_ns >= to || !x.measured) continue;
        fill_sum += x.fill;
        ++wakes;
    }
    const double mean_wake_fill = wakes > 0 ? fill_sum / static_cast<double>(wakes) : 0.0;
    const double need = needed_ppm(kSkew);
    std::printf("%s: step [%.2f, %.2f] ppm (need %.1f), correction [%d, %d], mean wake fill %.0f (target %u), "
                "fill resyncs %llu\n",
                row.name, f.min_step_ppm, f.max_step_ppm, need, f.min_correction, f.max_correction, mean_wake_fill,
                target, static_cast<unsigned long long>(fill_resyncs));
    ASSERT_GT(f.entries, 100u);
    EXPECT_NEAR(f.min_step_ppm, need, 10.0);
    EXPECT_NEAR(f.max_step_ppm, need, 10.0);
    EXPECT_NEAR(mean_wake_fill, static_cast<double>(target), 128.0 + row.period / 2.0);
    EXPECT_LE(fill_resyncs, 1u);
    EXPECT_EQ(last.runtime_state, "running");
    EXPECT_EQ(last.underrun_count, settled.underrun_count);
    EXPECT_EQ(last.overrun_count, settled.overrun_count);
    EXPECT_EQ(last.hard_resync_count, settled.hard_resync_count);
}

const StallRow kStallRows[] = {
    {"EveryDeviceBriefly", "House;Stage", 200, 256, 1},
    {"EveryDeviceBeyondTheThreshold", "House;Stage", 1500, 256, 1},
    {"FollowerBriefly", "Stage", 200, 256, 1},
    {"FollowerBeyondTheThreshold", "Stage", 1500, 256, 1},
    {"BurstyFollowerBeyondTheThreshold", "Stage", 1500, 1024, 2},
};

INSTANTIATE_TEST_SUITE_P(Stalls, FollowerClockStall, ::testing::ValuesIn(kStallRows),
                         [](const ::testing::TestParamInfo<StallRow>& info) { return std::string(info.param.name); });


// A machine too slow to step the simulated clock for longer than the
// stall threshold of real time: the devices' clock stood still with them,
// so neither the master nor the follower stalled. Judged by the wall clock
// the watchdog declared both stalled and reset the follower's ring.
TEST(SimulatedClockStalls, AClockTheMachineHoldsIsNoStall) {
    test::NullEngine e("House,default;Stage,ppm=150", EngineConfig{}, test::NullClock::Simulated, 2.0);
    std::atomic<bool> hold{false}, held{false};
    e.on_step = [&] {
        if (!hold.exchange(false)) return;
        // Longer than a stall of the wall clock: what a loaded machine takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        held.store(true);
    };
    ASSERT_TRUE(e->start());
    const DeviceId stage = e->open_device_matching("stage", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(e.wait_state(stage, "running"));
    ASSERT_TRUE(e.wait_simulated_ns(kSecond));
    hold.store(true);
    ASSERT_TRUE(test::wait_until([&] { return held.load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(e.wait_simulated_ns(kSecond));
    const auto devices = e->snapshot_devices();
    ASSERT_EQ(devices->size(), 2u);
    for (const auto& d : *devices) {
        EXPECT_EQ(d->device_loss_count.load(), 0u) << d->name;
        EXPECT_EQ(d->hard_resync_count.load(), 0u) << d->name;
        EXPECT_EQ(d->current_state(), DeviceState::Running) << d->name;
    }
}

}  // namespace
}  // namespace tavrosen::audio
