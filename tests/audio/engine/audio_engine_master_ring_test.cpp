#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "support/audio_engine_null.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

constexpr std::int64_t kSecond = 1'000'000'000LL;

// The clock master's ring holds what its host takes per wake-up, in whole
// blocks, and no more: every frame above that is latency a GO waits behind.
// On the simulated clock, so no underrun comes from a loaded machine.
TEST(ClockMasterRing, HoldsWhatTheHostTakesPerWakeUpWithoutUnderruns) {
    struct Row {
        const char* devices;
        std::uint32_t fill;  // frames the ring should hold at most
    };
    for (const Row& row : {Row{"Main Out", 256}, Row{"Main Out,period=128", 256}, Row{"Main Out,period=512", 512},
                           Row{"Main Out,burst=4", 1024}}) {
        SCOPED_TRACE(row.devices);
        NullEngine e(row.devices, {}, test::NullClock::Simulated);
        std::mutex m;  // the watched device, read on the clock's thread
        const OutputDevice* watched = nullptr;
        std::uint32_t max_fill = 0;
        e.on_step = [&] {
            std::lock_guard lock(m);
            if (watched != nullptr) max_fill = std::max(max_fill, watched->ring_occupancy_frames.load());
        };
        ASSERT_TRUE(e->start());
        const DeviceId main = e->master_destination(0)->device;
        ASSERT_TRUE(e.wait_state(main, "running"));
        ASSERT_TRUE(e.wait_simulated_ns(kSecond));
        const DeviceInfo before = *e.info(main.str());
        ASSERT_TRUE(before.is_clock_master);
        {
            std::lock_guard lock(m);
            for (const auto& d : *e->snapshot_devices()) watched = d.get();
        }
        ASSERT_TRUE(e.wait_simulated_ns(5 * kSecond));
        const DeviceInfo after = *e.info(main.str());
        {
            std::lock_guard lock(m);
            watched = nullptr;
        }
        EXPECT_EQ(after.underrun_count, before.underrun_count);
        EXPECT_GT(max_fill, 0u);
        EXPECT_LE(max_fill, row.fill);
    }
}

TEST(ClockMasterRing, FillGrowsByABlockPerUnexplainedUnderrunUpToTheFollowerTarget) {
    struct Row {
        std::uint32_t pull, margin, follower_target, expected;
    };
    for (const Row& row : {Row{0, 0, 768, 256}, Row{256, 0, 768, 256}, Row{257, 0, 768, 512},
                           Row{1024, 1, 2048, 1280}, Row{256, 99, 4096, 256 * (1 + kMasterMarginBlocksMax)},
                           Row{2048, 2, 1024, 1024}}) {
        EXPECT_EQ(clock_master_fill_frames(row.pull, row.margin, 256, row.follower_target), row.expected)
            << row.pull << " pulled, " << row.margin << " margin";
    }
}

}  // namespace
}  // namespace tavrosen::audio
