#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

constexpr double kNsPerFrame = 1e9 / 48000.0;

TEST(DeviceClockController, TargetAndHeldFillFollowTheRing) {
    DeviceClockController c;
    c.configure(1536, 256, 256, 512);
    EXPECT_EQ(c.target(), 768u);
    EXPECT_EQ(c.held_fill(), 512u);
    // A producer that writes 4 blocks per wake-up leaves room for them.
    c.configure(3328, 256, 1024, 512);
    EXPECT_EQ(c.target(), 1792u);
    EXPECT_EQ(c.held_fill(), 1536u);
    c.configure(0, 256, 256, 0);
    EXPECT_EQ(c.capacity(), 1u);
    EXPECT_EQ(c.target(), 1u);
    EXPECT_EQ(c.held_fill(), 1u);
}

struct LineCase {
    const char* name;
    std::uint32_t period;  // frames per callback
    std::uint32_t burst;   // callbacks back to back per wake-up
    double skew_ppm;
    double jitter_ns;      // each wake-up late by up to this (deterministic)
};

// The loop finds a device's frame period from its callback times within
// seconds and holds it through bursts and late wake-ups.
TEST(FrameClock, FindsTheFramePeriodThroughBurstsAndJitter) {
    const LineCase cases[] = {
        {"plain", 256, 1, 0.0, 0.0},
        {"fast", 256, 1, 1000.0, 0.0},
        {"slow bursts", 1024, 4, -150.0, 0.0},
        {"long periods", 4096, 2, 150.0, 0.0},
        {"late wake-ups", 256, 2, 150.0, 3e6},
    };
    for (const LineCase& k : cases) {
        FrameClock line;
        line.configure(kNsPerFrame);
        const double period_ns = k.period * kNsPerFrame / (1.0 + k.skew_ppm * 1e-6);
        std::uint64_t position = 0;
        double worst_ppm = 0.0;
        for (std::uint64_t wake = 0; wake * k.burst * period_ns < 60e9; ++wake) {
            const double late = k.jitter_ns * static_cast<double>((wake * 7919) % 13) / 12.0;
            const double t = static_cast<double>(wake * k.burst) * period_ns + late;
            for (std::uint32_t b = 0; b < k.burst; ++b) {
                line.update(t, position);
                position += k.period;
            }
            if (t > 10e9) {
                const double ppm = (kNsPerFrame / line.ns_per_frame() - 1.0) * 1e6;
                worst_ppm = std::max(worst_ppm, std::fabs(ppm - k.skew_ppm));
            }
        }
        EXPECT_LT(worst_ppm, k.jitter_ns > 0 ? 10.0 : 1.0) << k.name;
        EXPECT_LT(line.bandwidth_hz(), 0.05) << k.name;
    }
}

// A side that stops, or catches up at once (a refilled ring), starts its
// line again instead of taking the step for a clock change.
TEST(FrameClock, AStepInTheLineLeavesThePeriodAlone) {
    FrameClock line;
    line.configure(kNsPerFrame);
    std::uint64_t position = 0;
    double t = 0.0;
    for (int i = 0; i < 4000; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    const double before = line.ns_per_frame();
    position += 3 * 256;  // three blocks at once
    for (int i = 0; i < 100; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    t += 0.5e9;  // half a second without a callback
    for (int i = 0; i < 100; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    EXPECT_NEAR(line.ns_per_frame() / before, 1.0, 1e-6);
    EXPECT_NEAR(line.time_of(position), t, 256 * kNsPerFrame);
}

// The controller's ratio: the estimate from the two lines, a fill term
// bounded to 100 ppm, steps of at most the hysteresis per callback; a
// device that starts with a fuller ring than it holds skips the surplus.
TEST(DeviceClockController, RatioIsTheEstimatePlusABoundedFillTerm) {
    DeviceClockController c;
    c.configure(1536, 256, 256, 512);
    ProducerMark mark{0.0, kNsPerFrame, 0};
    // The producer's line: 1000 frames written at t = 0; the device has read none.
    mark.position = 1000;
    EXPECT_EQ(c.surplus_frames(0.0, 0, mark), 1000u - 512u);
    double t = 0.0;
    std::uint64_t played = 0, read = 0;
    double last = 1.0;
    for (int i = 0; i < 20000; ++i) {
        // Both sides at the nominal rate: the ring stays 488 frames above the held fill.
        mark = ProducerMark{t, kNsPerFrame, 1000 + played};
        const double ratio = c.update(t, played, read, mark);
        EXPECT_LE(std::fabs(ratio - last) * 1e6, kClockCorrectionHysteresisPpm + 1e-6);
        last = ratio;
        played += 256;
        read += 256;
        t += 256 * kNsPerFrame;
    }
    EXPECT_NEAR(c.estimate_ppm(), 0.0, 0.01);
    EXPECT_NEAR(c.fill_error_frames(), 488.0, 1.0);
    EXPECT_NEAR((c.ratio() - 1.0) * 1e6, 48.8, 0.5);
    EXPECT_FALSE(c.saturated());
    EXPECT_EQ(c.surplus_frames(t, read, mark), 0u);  // only before the first update
    c.reset();
    EXPECT_EQ(c.ratio(), 1.0);
    EXPECT_EQ(c.estimate_ppm(), 0.0);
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
    controller.configure(kCapacity, kBlock, kBlock, 0);
    FrameClock producer;
    producer.configure(kNsPerFrame);
    ProducerMark mark;
    std::uint64_t rendered = 0, played = 0;
    ClockAdapter adapter(2);
    ASSERT_TRUE(adapter.ready());
    std::vector<float> block(2 * kBlock, 0.25f), out(2 * kBlock);
    for (int i = 0; i < 3; ++i) ring.write(block.data(), kBlock);

    const double render_period = kBlock / kRate;
    const double callback_period = kBlock / (kRate * (1.0 + kSkewPpm * 1e-6));
    double next_render = render_period, next_callback = 0.0;
    std::uint64_t underruns_after_settling = 0, overruns = 0;
    std::int32_t min_ppm = 1000000, max_ppm = -1000000;
    double sum_ppm = 0.0;
    std::uint64_t late_callbacks = 0;
    std::size_t min_fill = kCapacity, max_fill = 0;
    std::uint64_t consumed_late = 0, produced_late = 0;
    while (next_callback < 600.0) {
        if (next_render <= next_callback) {
            producer.update(next_render * 1e9, rendered);
            rendered += kBlock;
            if (ring.write(block.data(), kBlock) < kBlock) ++overruns;
            mark = ProducerMark{producer.time_of(rendered), producer.ns_per_frame(), ring.write_position()};
            next_render += render_period;
            continue;
        }
        const std::int32_t ppm = ratio_to_ppm(controller.update(next_callback * 1e9, played, ring.read_position(), mark));
        played += kBlock;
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
    EXPECT_NEAR(effective_ppm, -kSkewPpm, 5.0);
    EXPECT_NEAR(controller.estimate_ppm(), -kSkewPpm, 1.0);
    std::printf("effective %.1f ppm, computed mean %.1f ppm, range [%d, %d], fill [%zu, %zu]\n", effective_ppm,
                mean_ppm, min_ppm, max_ppm, min_fill, max_fill);
    EXPECT_GT(min_ppm, -kSkewPpm - 30);  // no wander: the estimate plus a small fill term
    EXPECT_LT(max_ppm, -kSkewPpm + 30);
    EXPECT_GT(min_fill, 0u);
    EXPECT_LT(max_fill, kCapacity);
    RecordProperty("mean_ppm", std::to_string(mean_ppm));
}

}  // namespace
}  // namespace tavrosen::audio
