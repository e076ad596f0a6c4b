#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

TEST(DeviceClockController, RatioFollowsTheFillAroundTheTarget) {
    DeviceClockController c;
    c.configure(1024, 256);
    EXPECT_EQ(c.target, 768u);
    struct Case {
        const char* name;
        std::uint32_t fill;
        double raw;  // before smoothing, first update from a fresh controller
        bool saturated;
    };
    const Case cases[] = {
        {"at target", 768, 1.0, false},
        {"full ring", 1024, 1.0 + 0.01 * 0.25 + 0.0001 * 0.25, false},
        {"empty ring", 0, 1.0 - 0.01 * 0.75 - 0.0001 * 0.75, true},
    };
    for (const Case& k : cases) {
        c.reset();
        const double ratio = c.update(k.fill);
        const double clamped = std::clamp(k.raw, 0.995, 1.005);
        EXPECT_NEAR(ratio, 1.0 + 0.2 * (clamped - 1.0), 1e-12) << k.name;
        EXPECT_EQ(c.saturated, k.saturated) << k.name;
    }
    c.reset();
    EXPECT_EQ(ratio_to_ppm(c.update(768)), 0);
}

TEST(DeviceClockController, TinyRingKeepsATargetOfAtLeastOneFrame) {
    DeviceClockController c;
    c.configure(0, 256);
    EXPECT_EQ(c.capacity, 1u);
    EXPECT_EQ(c.target, 1u);
}

TEST(ClockAdapter, CorrectionMovesOnlyBeyondTheHysteresis) {
    ClockAdapter a(2);
    ASSERT_TRUE(a.ready());
    struct Step {
        std::int32_t asked;
        std::int32_t applied;
    };
    const Step steps[] = {{5, 0}, {9, 0}, {10, 10}, {19, 10}, {20, 20}, {-150, -150}, {-141, -150}, {-140, -140}};
    for (const Step& s : steps) {
        a.follow(s.asked);
        EXPECT_EQ(a.applied_ppm(), s.applied) << "asked " << s.asked;
    }
    ASSERT_TRUE(a.reset());
    EXPECT_EQ(a.applied_ppm(), 0);
}

TEST(ClockAdapter, ConsumesInputAtTheCorrectedRate) {
    for (const std::int32_t ppm : {0, 10000, -10000}) {
        ClockAdapter a(1);
        ASSERT_TRUE(a.set_correction_ppm(ppm));
        std::vector<float> in(1024), out(1024);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01 * static_cast<double>(i));
        std::size_t used = 0, made = 0;
        while (made < 200000) {
            const ClockAdapter::Result r = a.process(in.data(), 300, out.data(), 256);
            ASSERT_TRUE(r.ok);
            used += r.input_used;
            made += r.output_generated;
        }
        const double expected = static_cast<double>(made) * (1.0 + ppm * 1e-6);
        EXPECT_NEAR(static_cast<double>(used), expected, 4.0) << ppm << " ppm";
    }
}

// A device whose clock runs 150 ppm fast drains a ring fed at the nominal
// rate by 7 frames a second: left alone a 1024-frame ring runs dry within
// two minutes. Driven by the controller over ten simulated minutes, the
// ring stays between empty and full with no underrun after settling, and
// the adapter takes input 150 ppm slower than it plays.
TEST(ClockAdapter, ClosedLoopFollowsASkewedDeviceClock) {
    constexpr std::uint32_t kBlock = 256;
    constexpr std::uint32_t kCapacity = 4 * kBlock;
    constexpr double kRate = 48000.0;
    constexpr double kSkewPpm = 150.0;
    FloatRing ring;
    ring.init(2, kCapacity);
    DeviceClockController controller;
    controller.configure(kCapacity, kBlock);
    ClockAdapter adapter(2);
    ASSERT_TRUE(adapter.ready());
    std::vector<float> block(2 * kBlock, 0.25f), out(2 * kBlock);
    for (int i = 0; i < 3; ++i) ring.write(block.data(), kBlock);

    const double render_period = kBlock / kRate;
    const double callback_period = kBlock / (kRate * (1.0 + kSkewPpm * 1e-6));
    double next_render = render_period, next_callback = 0.0;
    std::uint64_t underruns_after_settling = 0, overruns = 0;
    std::int32_t min_ppm = 0, max_ppm = 0;
    double sum_ppm = 0.0;
    std::uint64_t late_callbacks = 0;
    std::size_t min_fill = kCapacity, max_fill = 0;
    std::uint64_t consumed_late = 0, produced_late = 0;
    while (next_callback < 600.0) {
        if (next_render <= next_callback) {
            if (ring.write(block.data(), kBlock) < kBlock) ++overruns;
            next_render += render_period;
            continue;
        }
        const std::size_t fill = ring.available_read();
        const std::int32_t ppm = ratio_to_ppm(controller.update(static_cast<std::uint32_t>(fill)));
        adapter.follow(ppm);
        std::size_t produced = 0;
        while (produced < kBlock) {
            FloatRing::Region r = ring.acquire_read(kCapacity);
            if (r.frames == 0) break;
            const ClockAdapter::Result res =
                adapter.process(r.data, r.frames, out.data() + 2 * produced, kBlock - produced);
            ring.commit_read(res.input_used);
            produced += res.output_generated;
            if (next_callback > 10.0) {
                consumed_late += res.input_used;
                produced_late += res.output_generated;
            }
            if (!res.ok || (res.input_used == 0 && res.output_generated == 0)) break;
        }
        const bool settled = next_callback > 10.0;
        if (settled) {
            if (produced < kBlock) ++underruns_after_settling;
            min_ppm = std::min(min_ppm, ppm);
            max_ppm = std::max(max_ppm, ppm);
            min_fill = std::min(min_fill, ring.available_read());
            max_fill = std::max(max_fill, ring.available_read());
            sum_ppm += ppm;
            ++late_callbacks;
        }
        next_callback += callback_period;
    }
    const double mean_ppm = sum_ppm / static_cast<double>(late_callbacks);
    EXPECT_EQ(underruns_after_settling, 0u);
    EXPECT_EQ(overruns, 0u);
    // What the device took per frame it played: the nominal rate over its own.
    const double effective_ppm =
        (static_cast<double>(consumed_late) / static_cast<double>(produced_late) - 1.0) * 1e6;
    EXPECT_NEAR(effective_ppm, -kSkewPpm, 15.0);  // the ring bounds allow about 36
    std::printf("effective %.1f ppm, computed mean %.1f ppm, range [%d, %d], fill [%zu, %zu]\n", effective_ppm,
                mean_ppm, min_ppm, max_ppm, min_fill, max_fill);
    EXPECT_GT(min_ppm, -5000);  // never pinned at the controller's limit
    EXPECT_LT(max_ppm, 5000);
    EXPECT_GT(min_fill, 0u);
    EXPECT_LT(max_fill, kCapacity);
    RecordProperty("mean_ppm", std::to_string(mean_ppm));
}

}  // namespace
}  // namespace tavrosen::audio
