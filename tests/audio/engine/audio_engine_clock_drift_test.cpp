// Drift compensation of a second device against the clock master, on the
// null backend's simulated clock: host periods, callback bursts and clock
// skews as a table of named rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

struct DriftRow {
    std::uint32_t period;  // frames per callback, both devices
    std::uint32_t burst;   // Stage's callbacks back to back per wake-up
    int skew_ppm;          // Stage's clock against House's
};

std::string row_name(const ::testing::TestParamInfo<DriftRow>& info) {
    const DriftRow& r = info.param;
    const std::string skew = r.skew_ppm == 0 ? "0" : (r.skew_ppm > 0 ? "plus" : "minus") + std::to_string(std::abs(r.skew_ppm));
    return "period" + std::to_string(r.period) + "_burst" + std::to_string(r.burst) + "_skew" + skew;
}

// The correction that holds Stage's ring: Stage plays 1 + skew frames for
// every frame House plays, so it takes 1 / (1 + skew) input frames per frame.
double needed_ppm(int skew_ppm) { return (1.0 / (1.0 + skew_ppm * 1e-6) - 1.0) * 1e6; }

class ClockDrift : public ::testing::TestWithParam<DriftRow> {};

// House is the clock master, Stage follows it through its clock adapter.
// After 10 simulated seconds Stage's reported correction holds the clock
// difference for the next 60 s: within 20 ppm of 0 with a spread of at most
// 10 ppm when the clocks are one, within 10 ppm of it otherwise; no device
// underruns, overruns or resynchronises after settling, and the controller
// never reaches its limit.
TEST_P(ClockDrift, CorrectionHoldsTheClockDifference) {
    const DriftRow row = GetParam();
    const std::string p = std::to_string(row.period);
    NullEngine e("House,default,period=" + p + ";Stage,period=" + p + ",burst=" + std::to_string(row.burst) +
                     ",ppm=" + std::to_string(row.skew_ppm),
                 {}, test::NullClock::Simulated);
    std::mutex m;  // the window's statistics, written on the clock's thread
    const OutputDevice* watched = nullptr;
    std::int64_t window_end = 0;
    int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
    std::int64_t samples = 0;
    e.on_step = [&] {
        std::lock_guard lock(m);
        if (watched == nullptr || e.backend->simulated_time_ns() > window_end) return;
        const int ppm = watched->clock_correction_ppm.load();
        lowest = std::min(lowest, ppm);
        highest = std::max(highest, ppm);
        ++samples;
    };
    ASSERT_TRUE(e->start());
    const DeviceId house = e->master_destination(0)->device;
    // Mastership goes to the first device running; it stays while it runs.
    ASSERT_TRUE(test::wait_until([&] { return e.info(house.str())->is_clock_master; }));
    const DeviceId stage = e->open_device_matching("Stage", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(e.wait_state(stage, "running"));
    ASSERT_TRUE(e.wait_simulated_ns(10'000'000'000LL));

    const DeviceInfo stage_settled = *e.info(stage.str());
    const DeviceInfo house_settled = *e.info(house.str());
    EXPECT_TRUE(house_settled.is_clock_master);
    {
        std::lock_guard lock(m);
        for (const auto& d : *e->snapshot_devices())
            if (d->id == stage) watched = d.get();
        window_end = e.backend->simulated_time_ns() + 60'000'000'000LL;
    }
    ASSERT_TRUE(e.wait_simulated_ns(60'000'000'000LL));
    DeviceInfo stage_last, house_last;
    {
        std::lock_guard lock(m);
        watched = nullptr;
        stage_last = *e.info(stage.str());
        house_last = *e.info(house.str());
    }
    e->stop();

    const double needed = needed_ppm(row.skew_ppm);
    std::printf("Stage %s: correction %d..%d ppm over %lld callbacks (needed %.1f), fill %u, limit %llu, "
                "underruns %llu, overruns %llu, resyncs %llu\n",
                row_name({row, 0}).c_str(), lowest, highest, static_cast<long long>(samples), needed,
                stage_last.ring_occupancy_frames, static_cast<unsigned long long>(stage_last.correction_limit_count),
                static_cast<unsigned long long>(stage_last.underrun_count - stage_settled.underrun_count),
                static_cast<unsigned long long>(stage_last.overrun_count - stage_settled.overrun_count),
                static_cast<unsigned long long>(stage_last.hard_resync_count - stage_settled.hard_resync_count));
    ASSERT_GT(samples, 100);
    if (row.skew_ppm == 0) {
        EXPECT_LE(std::max(std::abs(lowest), std::abs(highest)), 20);
        EXPECT_LE(highest - lowest, 10);
    } else {
        EXPECT_LE(std::abs(lowest - needed), 10.0);
        EXPECT_LE(std::abs(highest - needed), 10.0);
    }
    EXPECT_EQ(stage_last.correction_limit_count, 0u);
    EXPECT_EQ(stage_last.underrun_count, stage_settled.underrun_count);
    EXPECT_EQ(stage_last.overrun_count, stage_settled.overrun_count);
    EXPECT_EQ(stage_last.hard_resync_count, stage_settled.hard_resync_count);
    EXPECT_EQ(house_last.underrun_count, house_settled.underrun_count);
    EXPECT_EQ(house_last.overrun_count, house_settled.overrun_count);
    EXPECT_EQ(house_last.hard_resync_count, house_settled.hard_resync_count);
    EXPECT_EQ(stage_last.runtime_state, "running");
}

std::vector<DriftRow> drift_table() {
    std::vector<DriftRow> rows;
    for (std::uint32_t period : {256u, 1024u, 4096u})
        for (std::uint32_t burst : {1u, 2u, 4u})
            for (int skew : {0, 150, -150, 1000}) rows.push_back({period, burst, skew});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, ClockDrift, ::testing::ValuesIn(drift_table()), row_name);

// Beyond the controller's ±5000 ppm the correction stays pinned at the
// limit, which is counted once per reach, not once per callback.
TEST(ClockDriftLimit, ASkewBeyondTheRangeIsCountedAtTheLimit) {
    for (const int skew : {6000, -6000}) {
        SCOPED_TRACE(skew);
        NullEngine e("House,default;Stage,ppm=" + std::to_string(skew), {}, test::NullClock::Simulated);
        ASSERT_TRUE(e->start());
        const DeviceId stage = e->open_device_matching("Stage", 2);
        ASSERT_FALSE(stage.empty());
        ASSERT_TRUE(e.wait_state(stage, "running"));
        ASSERT_TRUE(e.wait_simulated_ns(10'000'000'000LL));
        EXPECT_GE(e.info(stage.str())->correction_limit_count, 1u);
        // Pinned at the limit (a resynchronised ring starts the estimate anew).
        const int limit = skew > 0 ? -5000 : 5000;
        EXPECT_TRUE(test::wait_until([&] { return e.info(stage.str())->clock_correction_ppm == limit; }));
        e->stop();
    }
}

}  // namespace
}  // namespace tavrosen::audio
