#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

// Wake-ups every 5 ms at one fill for the given seconds; the last ratio.
double hold_fill(DeviceClockController& c, double fill, double rate_ratio, double seconds) {
    double ratio = 1.0;
    for (double t = 0.0; t < seconds; t += 0.005) ratio = c.update(fill, rate_ratio, true, 0.005);
    return ratio;
}

// The fill is held where it settled after a refill, not at the target: the
// ratio is the estimate alone within a deadband of that, and beyond it a
// fill term grows to its bound over one more deadband.
TEST(DeviceClockController, RatioIsTheEstimateUntilTheFillDriftsBeyondTheDeadband) {
    DeviceClockController c;
    c.configure(1024, 256);
    EXPECT_EQ(c.target, 768u);
    EXPECT_EQ(c.deadband, 256.0);
    const double settled = c.target + 150.0;  // where the hosts' phases put it
    struct Case {
        const char* name;
        double drift;  // from where it settled
        double rate_ratio;
        double ratio;
        bool saturated;
    };
    const double limit = kFillCorrectionLimit;
    const Case cases[] = {
        {"where it settled, same rate", 0, 1.0, 1.0, false},
        {"inside the deadband, device 150 ppm fast", 200, 1.0 - 150e-6, 1.0 - 150e-6, false},
        {"just inside the deadband, below", -250, 1.0, 1.0, false},
        {"half a deadband beyond", 384, 1.0, 1.0 + limit / 2, false},
        {"half a deadband beyond, below", -384, 1.0 + 50e-6, 1.0 + 50e-6 - limit / 2, false},
        {"far beyond: the term at its bound", 900, 1.0, 1.0 + limit, false},
        {"beyond the range", 0, 1.0 + 0.006, 1.0 + kClockCorrectionLimit, true},
        {"beyond the range with the fill", -900, 1.0 - 0.00495, 1.0 - kClockCorrectionLimit, true},
    };
    for (const Case& k : cases) {
        c.reset();
        // Nothing is held before the fill has settled, however far off it is.
        EXPECT_EQ(hold_fill(c, c.target - 400.0, 1.0, 1.0), 1.0) << k.name;
        c.reset();
        hold_fill(c, settled, 1.0, kFillReferenceSeconds + 0.5);
        ASSERT_TRUE(c.reference_known) << k.name;
        EXPECT_NEAR(c.reference, 150.0, 1.0) << k.name;
        const double ratio = hold_fill(c, settled + k.drift, k.rate_ratio, 20.0);
        EXPECT_NEAR(ratio, k.ratio, 1e-7) << k.name;
        EXPECT_EQ(c.saturated, k.saturated) << k.name;
        // The reported figure is the rate estimate alone.
        EXPECT_NEAR(c.reported(), std::clamp(k.rate_ratio, 0.995, 1.005), 1e-12) << k.name;
    }
}

// Only the first callback of a wake-up samples the fill: the later ones of
// a burst find it a period lower each, which is no error at all.
TEST(DeviceClockController, OnlyWakeUpsSampleTheFill) {
    DeviceClockController c;
    c.configure(4096 + 1280, 256, 512);
    const double first = c.update(c.target, 1.0, true, 0.02);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(c.update(c.target - 1024.0 * i, 1.0, false, 0.0), first);
    EXPECT_EQ(first, 1.0);
}

// A refill that leaves the fill beyond two deadbands from the target, or a
// stall that leaves it beyond one from where it was held, is resynced once
// the fill has settled, not while the ratio slews, and once.
TEST(DeviceClockController, FarFillIsResyncedOnceWhenSettled) {
    DeviceClockController c;
    c.configure(1536, 256, 512);
    EXPECT_EQ(c.deadband, 256.0);
    EXPECT_EQ(c.take_fill_resync(false), 0);  // nothing seen yet
    hold_fill(c, c.target + 600.0, 1.0, 1.0);
    EXPECT_EQ(c.take_fill_resync(false), 0) << "inside the holdoff";
    hold_fill(c, c.target + 600.0, 1.0, 2.0);
    EXPECT_FALSE(c.reference_known) << "too far from the target to be held";
    EXPECT_EQ(c.take_fill_resync(true), 0) << "slewing";
    const std::int64_t n = c.take_fill_resync(false);
    EXPECT_NEAR(static_cast<double>(n), 600.0, 1.0);
    c.fill_resynced(n);
    hold_fill(c, c.target + 20.0, 1.0, kFillReferenceSeconds + 0.5);
    ASSERT_TRUE(c.reference_known);
    EXPECT_EQ(c.take_fill_resync(false), 0) << "done once";

    c.arm_fill_resync();  // a stall
    hold_fill(c, c.target + 20.0 + 100.0, 1.0, 3.0);
    EXPECT_EQ(c.take_fill_resync(false), 0) << "back within the deadband";
    hold_fill(c, c.target + 20.0 - 400.0, 1.0, 12.0);
    EXPECT_NEAR(static_cast<double>(c.take_fill_resync(false)), -400.0, 5.0) << "back to where it was held";

    // A fill still moving is not settled.
    c.reset();
    for (int i = 0; i < 600; ++i) c.update(c.target + 600.0 + (i % 2) * 200.0, 1.0, true, 0.005);
    EXPECT_EQ(c.take_fill_resync(false), 0);
}

// Wake-ups of a host timed with jitter and in bursts: the estimate of a
// frame's duration holds the device's skew within a few ppm. A callback that
// renders (the clock master's) takes time of its own, and the next one of
// its burst enters when it returns: they are still one wake-up.
TEST(DeviceRateEstimator, FollowsTheSkewThroughJitterAndBursts) {
    struct Case {
        const char* name;
        std::uint32_t period;
        std::uint32_t burst;
        double skew_ppm;
        double jitter_ns;  // uniform lateness of each wake-up
        double busy_ns;    // how long each callback runs
    };
    const Case cases[] = {
        {"small periods", 256, 1, 150.0, 0.0, 1000.0},
        {"bursts of large periods", 4096, 4, -150.0, 0.0, 1000.0},
        {"late wake-ups", 256, 1, 1000.0, 2e6, 1000.0},
        {"late bursty wake-ups", 1024, 2, 150.0, 5e6, 1000.0},
        {"callbacks that render most of their period", 256, 1, 150.0, 0.0, 4e6},
        {"bursts of callbacks that render", 256, 4, -150.0, 0.0, 3e6},
        {"late bursts of callbacks that render", 256, 4, 150.0, 2e6, 2e6},
    };
    for (const Case& k : cases) {
        DeviceRateEstimator e;
        e.start(48000);
        const double ns = 1e9 / (48000.0 * (1.0 + k.skew_ppm * 1e-6));
        std::uint64_t frames = 0;
        std::uint32_t lcg = 12345;
        int wakes = 0, starts = 0;
        for (int w = 0; w < static_cast<int>(120.0 * 48000.0 / (k.period * k.burst)); ++w) {
            lcg = lcg * 1664525u + 1013904223u;
            const double late = k.jitter_ns * static_cast<double>(lcg >> 8) / static_cast<double>(1u << 24);
            const auto t = static_cast<std::int64_t>(1e12 + static_cast<double>(frames) * ns + late);
            std::int64_t entry = t;
            for (std::uint32_t b = 0; b < k.burst; ++b) {
                if (e.observe(entry, k.period)) ++wakes;
                starts += e.restarted() ? 1 : 0;
                frames += k.period;
                entry += static_cast<std::int64_t>(k.busy_ns);
                e.ended(entry);
            }
        }
        const double ppm = (1e9 / 48000.0 / e.ns_per_frame() - 1.0) * 1e6;
        EXPECT_NEAR(ppm, k.skew_ppm, k.jitter_ns > 0 ? 10.0 : 0.5) << k.name;
        EXPECT_EQ(wakes, static_cast<int>(120.0 * 48000.0 / (k.period * k.burst))) << k.name;
        EXPECT_EQ(starts, 0) << k.name;
    }
}

// A sound server that from one moment on buffers a few ms more or less for
// a stream shifts the times of all its later wake-ups: the rate of frames
// does not change, and neither may the estimate while the step passes
// through its window. A lone late wake-up moves nothing either.
TEST(DeviceRateEstimator, AStepOrALateWakeUpOfTheHostLeavesTheRate) {
    struct Case {
        const char* name;
        double shift_ns;      // of every wake-up from 30 s on
        double one_late_ns;   // of the single wake-up at 30 s
    };
    const Case cases[] = {
        {"13 ms later from then on", 13e6, 0.0},
        {"6 ms earlier from then on", -6e6, 0.0},
        {"one wake-up 30 ms late", 0.0, 30e6},
    };
    for (const Case& k : cases) {
        DeviceRateEstimator e;
        e.start(48000);
        const double skew_ppm = 150.0;
        const double ns = 1e9 / (48000.0 * (1.0 + skew_ppm * 1e-6));
        std::uint64_t frames = 0;
        std::uint32_t lcg = 777;
        double worst = 0.0;
        int restarts = 0;
        for (int w = 0; w < 60 * 48000 / 512; ++w, frames += 512) {
            lcg = lcg * 1664525u + 1013904223u;
            const double jitter = 5e5 * static_cast<double>(lcg >> 8) / static_cast<double>(1u << 24);
            const double at = static_cast<double>(frames) * ns;
            double t = 1e12 + at + jitter;
            if (at >= 30e9) t += k.shift_ns;
            if (at >= 30e9 && at < 30e9 + 512 * ns) t += k.one_late_ns;
            e.observe(static_cast<std::int64_t>(t), 256);
            e.observe(static_cast<std::int64_t>(t) + 20000, 256);
            restarts += e.restarted() ? 1 : 0;
            const double ppm = (1e9 / 48000.0 / e.ns_per_frame() - 1.0) * 1e6;
            if (at >= 25e9) worst = std::max(worst, std::abs(ppm - skew_ppm));
        }
        EXPECT_LT(worst, 5.0) << k.name;
        EXPECT_EQ(restarts, 0) << k.name;
    }
}

// A stall of the host starts a new timeline: the rate is kept, not thrown
// off by the gap.
TEST(DeviceRateEstimator, StallKeepsTheRate) {
    DeviceRateEstimator e;
    e.start(48000);
    const double ns = 1e9 / (48000.0 * (1.0 + 150e-6));
    std::int64_t t0 = 0;
    std::uint64_t frames = 0;
    for (int i = 0; i < 48000 * 30 / 256; ++i, frames += 256) e.observe(t0 + std::llround(frames * ns), 256);
    const double before = e.ns_per_frame();
    t0 += 300'000'000;  // 300 ms without a callback
    e.observe(t0 + std::llround(frames * ns), 256);
    EXPECT_TRUE(e.restarted());
    frames += 256;
    for (int i = 0; i < 48000 * 5 / 256; ++i, frames += 256) e.observe(t0 + std::llround(frames * ns), 256);
    EXPECT_NEAR(e.ns_per_frame() / before - 1.0, 0.0, 2e-6);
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

TEST(ClockAdapter, SlewMovesAtMostTheHysteresisAtATime) {
    ClockAdapter a(2);
    ASSERT_TRUE(a.ready());
    struct Step {
        std::int32_t asked;
        std::int32_t applied;
    };
    const Step steps[] = {{9, 0},     {10, 9},    {-150, 0},  {-150, -9}, {-150, -18},
                          {-14, -18}, {-28, -27}, {-40, -36}, {-46, -45}};
    for (const Step& s : steps) {
        a.slew(s.asked);
        EXPECT_EQ(a.applied_ppm(), s.applied) << "asked " << s.asked;
    }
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
    DeviceRateEstimator master_rate, device_rate;
    master_rate.start(48000);
    device_rate.start(48000);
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
            master_rate.observe(static_cast<std::int64_t>(next_render * 1e9), kBlock);
            if (ring.write(block.data(), kBlock) < kBlock) ++overruns;
            next_render += render_period;
            continue;
        }
        const std::size_t fill = ring.available_read();
        device_rate.observe(static_cast<std::int64_t>(next_callback * 1e9), kBlock);
        const double rate_ratio = device_rate.ns_per_frame() / master_rate.ns_per_frame();
        const std::int32_t ppm =
            ratio_to_ppm(controller.update(static_cast<double>(fill), rate_ratio, true, callback_period));
        adapter.slew(ppm);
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
