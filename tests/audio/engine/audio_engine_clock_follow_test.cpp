// A follower device on the null backend's simulated clock: its correction
// must follow the clock master's pace, not the bursts and periods its host
// calls back in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "support/audio_engine_null.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

constexpr std::int64_t kSecond = 1'000'000'000LL;

// The correction a follower needs when its clock runs skew ppm fast: it
// consumes 1 / (1 + skew) input frames per frame it plays.
double needed_ppm(double skew_ppm) { return (1.0 / (1.0 + skew_ppm * 1e-6) - 1.0) * 1e6; }

// House is the clock master; Stage follows it through its adapter with the
// host period, burst and skew of the row. The trace holds every callback of
// Stage's adapter path.
struct FollowerRig {
    std::unique_ptr<ClockTrace> trace;  // outlives the engine's callbacks
    std::unique_ptr<NullEngine> e;
    DeviceId stage;
    OutputDevice* device = nullptr;

    FollowerRig(const std::string& devices, std::int64_t seconds, std::uint32_t period, std::uint32_t burst) {
        const auto callbacks = static_cast<std::size_t>(48000.0 * static_cast<double>(seconds) / period) * 11 / 10;
        trace = std::make_unique<ClockTrace>(callbacks + 16 * burst);
        e = std::make_unique<NullEngine>(devices, EngineConfig{}, test::NullClock::Simulated);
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
    DeviceInfo stage_info() const { return *e->info(stage.str()); }
    DeviceInfo master_info() const { return *e->info((*e)->master_destination(0)->device.str()); }
};

// What the trace shows over [from, to) of simulated time.
struct TraceFigures {
    std::int32_t min_estimate = std::numeric_limits<std::int32_t>::max();
    std::int32_t max_estimate = std::numeric_limits<std::int32_t>::min();
    std::int32_t min_applied = std::numeric_limits<std::int32_t>::max();
    std::int32_t max_applied = std::numeric_limits<std::int32_t>::min();
    std::int32_t largest_step = 0;  // of the applied correction between two callbacks
    double mean_wake_fill = 0.0;    // fill at the first callback of each wake-up
    std::size_t entries = 0;
};

TraceFigures figures(const ClockTrace& trace, std::int64_t from, std::int64_t to) {
    TraceFigures f;
    double fill_sum = 0.0;
    std::size_t wakes = 0;
    const std::size_t n = trace.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ClockTrace::Entry& x = trace[i];
        if (x.time_ns < from || x.time_ns >= to) continue;
        if (i > 0) f.largest_step = std::max(f.largest_step, std::abs(x.applied_ppm - trace[i - 1].applied_ppm));
        ++f.entries;
        f.min_estimate = std::min(f.min_estimate, x.estimate_ppm);
        f.max_estimate = std::max(f.max_estimate, x.estimate_ppm);
        f.min_applied = std::min(f.min_applied, x.applied_ppm);
        f.max_applied = std::max(f.max_applied, x.applied_ppm);
        if (i == 0 || trace[i - 1].time_ns != x.time_ns) {
            fill_sum += x.fill;
            ++wakes;
        }
    }
    if (wakes > 0) f.mean_wake_fill = fill_sum / static_cast<double>(wakes);
    return f;
}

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

// After 10 simulated seconds and over the next 60: the reported correction
// sits at what the skew needs (within 20 ppm of 0 and spread 10 ppm without
// one); the ratio the adapter actually applies is that plus the bounded
// fill term once it has slewed there (a hysteresis step per callback: a
// host of a dozen callbacks a second takes ten seconds for 1000 ppm), and
// within the same bars as the estimate over the last 20 s; it never steps
// by more than the hysteresis; no underrun, overrun or resync after
// settling and no limit reached.
TEST_P(FollowerClockTable, CorrectionHoldsTheSkewWhateverTheHostsCallbacks) {
    const FollowRow row = GetParam();
    const std::string house =
        row.master_period == 0 ? "House,default" : fmt::format("House,default,period={}", row.master_period);
    const std::string devices =
        fmt::format("{};Stage,period={},burst={},ppm={}", house, row.period, row.burst, row.skew_ppm);
    FollowerRig rig(devices, 75, row.period, row.burst);
    ASSERT_TRUE(rig.open()) << devices;
    ASSERT_TRUE(rig.e->wait_simulated_ns(10 * kSecond + 500'000'000LL));
    const DeviceInfo settled = rig.stage_info();
    const DeviceInfo master_settled = rig.master_info();
    const std::int64_t from = rig.e->backend->simulated_time_ns();
    ASSERT_TRUE(rig.e->wait_simulated_ns(60 * kSecond));
    const std::int64_t to = rig.e->backend->simulated_time_ns();
    const DeviceInfo last = rig.stage_info();
    const DeviceInfo master_last = rig.master_info();
    rig.e.reset();

    const TraceFigures f = figures(*rig.trace, from, to);
    const TraceFigures slewed = figures(*rig.trace, from + 10 * kSecond, to);
    const TraceFigures late = figures(*rig.trace, to - 20 * kSecond, to);
    const double need = needed_ppm(row.skew_ppm);
    std::printf("%s: estimate [%d, %d], applied [%d, %d] ppm, last 20 s [%d, %d] (need %.1f), largest step %d, "
                "mean wake fill %.0f, %zu callbacks\n",
                devices.c_str(), f.min_estimate, f.max_estimate, f.min_applied, f.max_applied, late.min_applied,
                late.max_applied, need, f.largest_step, f.mean_wake_fill, f.entries);
    ASSERT_GT(f.entries, 100u);
    ASSERT_GT(late.entries, 30u);
    const double fill_bound = kFillCorrectionLimit * 1e6 + 10.0;
    if (row.skew_ppm == 0) {
        EXPECT_LE(std::max(std::abs(f.min_estimate), std::abs(f.max_estimate)), 20);
        EXPECT_LE(f.max_estimate - f.min_estimate, 10);
        EXPECT_LE(std::max(std::abs(late.min_applied), std::abs(late.max_applied)), 20);
        EXPECT_LE(late.max_applied - late.min_applied, 10);
    } else {
        EXPECT_NEAR(f.min_estimate, need, 10.0);
        EXPECT_NEAR(f.max_estimate, need, 10.0);
        EXPECT_NEAR(late.min_applied, need, 10.0);
        EXPECT_NEAR(late.max_applied, need, 10.0);
    }
    EXPECT_NEAR(slewed.min_applied, need, fill_bound);
    EXPECT_NEAR(slewed.max_applied, need, fill_bound);
    EXPECT_LE(f.largest_step, kClockCorrectionHysteresisPpm);
    EXPECT_EQ(last.runtime_state, "running");
    EXPECT_EQ(last.underrun_count, settled.underrun_count);
    EXPECT_EQ(last.overrun_count, settled.overrun_count);
    EXPECT_EQ(last.hard_resync_count, settled.hard_resync_count);
    EXPECT_EQ(last.correction_limit_count, 0u);
    EXPECT_EQ(master_last.underrun_count, master_settled.underrun_count);
    EXPECT_EQ(master_last.overrun_count, master_settled.overrun_count);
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
    FollowerRig rig(devices, 40, row.period, row.burst);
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
    const double need = needed_ppm(kSkew);
    std::printf("%s: applied [%d, %d] ppm (need %.1f), estimate [%d, %d], mean wake fill %.0f (target %u), "
                "fill resyncs %llu\n",
                row.name, f.min_applied, f.max_applied, need, f.min_estimate, f.max_estimate, f.mean_wake_fill, target,
                static_cast<unsigned long long>(fill_resyncs));
    ASSERT_GT(f.entries, 100u);
    EXPECT_NEAR(f.min_applied, need, 10.0);
    EXPECT_NEAR(f.max_applied, need, 10.0);
    EXPECT_NEAR(f.mean_wake_fill, static_cast<double>(target), 128.0 + row.period / 2.0);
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

}  // namespace
}  // namespace tavrosen::audio
