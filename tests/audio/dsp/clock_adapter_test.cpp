#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

// A controller for a 1536-frame ring of 256-frame blocks, measured at
// wake-ups of 256 frames.
DeviceClockController controller() {
    DeviceClockController c;
    c.configure(1536, 256, 512);
    return c;
}

constexpr double kWakeSeconds = 256.0 / 48000.0;

// Wake-ups measuring one offset for the given seconds, the step moved after
// each; the last step.
double hold_offset(DeviceClockController& c, double offset, double rate_ratio, double seconds) {
    double step = c.step();
    for (double t = 0.0; t < seconds; t += kWakeSeconds) {
        c.measure(offset, rate_ratio, kWakeSeconds);
        step = c.next_step(256, false);
    }
    return step;
}

// Before anything is measured the device plays at the nominal rate; the
// first measurement seeds the loop with the rate estimate, to which the
// step moves by at most the bound a block; the offset found once it got
// there is where the loop holds the device, and while it stays there the
// step stays at the seed.
TEST(DeviceClockController, SeedsWithTheEstimateAndHoldsTheOffsetFoundThere) {
    DeviceClockController c = controller();
    EXPECT_EQ(c.target, 768u);
    EXPECT_EQ(c.next_step(256, false), 1.0);
    c.hold(1.0 + 40e-6);
    EXPECT_EQ(c.next_step(256, false), 1.0) << "a hold seeds nothing";
    EXPECT_NEAR(c.correction(), 1.0 + 40e-6, 1e-12) << "before it runs the loop reports the estimate";
    const double seed = 1.0 - 1000e-6;
    c.measure(500.0, seed, kWakeSeconds);
    EXPECT_FALSE(c.locked());
    double previous = c.next_step(256, false);
    EXPECT_NEAR(previous, 1.0 - kMaxStepChangePerBlock, 1e-12);
    int blocks = 1;
    while (!c.locked() && blocks < 10000) {
        c.measure(500.0 + blocks, seed, kWakeSeconds);  // drifting while it slews: no error of the loop's
        const double step = c.next_step(256, false);
        EXPECT_LE(std::abs(step - previous), kMaxStepChangePerBlock + 1e-15);
        previous = step;
        ++blocks;
    }
    ASSERT_TRUE(c.locked());
    EXPECT_NEAR(blocks, 1000e-6 / kMaxStepChangePerBlock, 2.0);
    const double setpoint = 500.0 + blocks - 1;
    EXPECT_NEAR(hold_offset(c, setpoint, seed + 5e-6, 60.0), seed, 1e-12) << "the estimate's later moves do not enter";
    EXPECT_NEAR(c.correction(), seed, 1e-12);
    EXPECT_EQ(c.offset_error(), 0.0);
}

// The offset a little ahead of where it is held: the step rises by the
// proportional term at once (through the two filter stages) and the
// integral rises with time, both towards draining the ring; far ahead, the
// term stops at its bound, and the integral rises only while the step is
// not being slewed towards the loop's ratio; behind, all the other way. A
// jump makes the step the loop's ratio at once.
TEST(DeviceClockController, OffsetMovesTheStepAndItsIntegral) {
    struct Case {
        const char* name;
        double error;  // frames ahead of where the offset is held
        double seconds;
        double step_ppm;  // the step after them, from the seed
        double tolerance_ppm;
    };
    const double kp_ppm = 2.0 * kPositionLoopRadPerSecond / 48000.0 * 1e6;
    const double ki_ppm = kPositionLoopRadPerSecond * kPositionLoopRadPerSecond / 48000.0 * 1e6;
    const Case cases[] = {
        {"a frame ahead, settled filters", 1.0, 3.0, kp_ppm + ki_ppm * (3.0 - 2 * kOffsetFilterRadians / kPositionLoopRadPerSecond), 0.2},
        {"a frame behind", -1.0, 3.0, -(kp_ppm + ki_ppm * (3.0 - 2 * kOffsetFilterRadians / kPositionLoopRadPerSecond)), 0.2},
        // What is beyond the integral is the term at its bound, less what
        // the step, slewed a block at a time, is still behind the ratio.
        {"the term at its bound", 200.0, 3.0, kPositionCorrectionLimit * 1e6, kMaxStepChangePerBlock * 1e6 + 0.5},
        {"the term at its bound, behind", -200.0, 3.0, -kPositionCorrectionLimit * 1e6,
         kMaxStepChangePerBlock * 1e6 + 0.5},
    };
    for (const Case& k : cases) {
        DeviceClockController c = controller();
        c.measure(0.0, 1.0, kWakeSeconds);
        c.measure(100.0, 1.0, kWakeSeconds);  // locked at 100
        ASSERT_TRUE(c.locked()) << k.name;
        const double step = hold_offset(c, 100.0 + k.error, 1.0, k.seconds);
        const double integral_ppm = (c.integral() - 1.0) * 1e6;
        if (std::abs(k.error) * kp_ppm < kPositionCorrectionLimit * 1e6) {
            EXPECT_NEAR((step - 1.0) * 1e6, k.step_ppm, k.tolerance_ppm) << k.name;
        } else {
            EXPECT_NEAR((step - 1.0) * 1e6 - integral_ppm, k.step_ppm, k.tolerance_ppm) << k.name;
            // It moved, the right way, and by less than over all of the time.
            EXPECT_GT(integral_ppm * k.error, 0.0) << k.name;
            EXPECT_LT(std::abs(integral_ppm), ki_ppm * std::abs(k.error) * k.seconds) << k.name;
        }
        EXPECT_FALSE(c.saturated) << k.name;
    }
    DeviceClockController c = controller();
    c.measure(0.0, 1.0 + 4990e-6, kWakeSeconds);
    c.next_step(256, true);
    c.measure(0.0, 1.0 + 4990e-6, kWakeSeconds);
    ASSERT_TRUE(c.locked());
    hold_offset(c, 100.0, 1.0, 3.0);
    EXPECT_TRUE(c.saturated) << "the range holds the step at +5000 ppm";
    EXPECT_NEAR(c.next_step(256, true), 1.0 + kClockCorrectionLimit, 1e-12);
}

// An offset the loop does not take: beyond a block, or after an arming
// (a stall, restart or xrun) beyond half a millisecond, for half a second,
// is put back at once: the frames to skip (ahead) or to play as silence
// (behind) are pending until done; meanwhile the loop holds its ratio. An
// offset back within the limit before then asks for nothing, and an arming
// lapses after ten seconds within it.
TEST(DeviceClockController, OffsetBeyondTheCoarseLimitIsPutBackOnce) {
    struct Case {
        const char* name;
        bool armed;
        double error;
        double seconds;
        std::int64_t pending;
    };
    const Case cases[] = {
        {"a block and more, settled", false, 300.0, 0.6, 300},
        {"a block and more behind", false, -400.0, 0.6, -400},
        {"not settled yet", false, 300.0, 0.4, 0},
        {"within a block, unarmed", false, 200.0, 2.0, 0},
        {"armed, beyond half a millisecond", true, 30.0, 0.6, 30},
        {"armed, behind", true, -100.0, 0.6, -100},
        {"armed, within half a millisecond", true, 20.0, 2.0, 0},
    };
    for (const Case& k : cases) {
        DeviceClockController c = controller();
        c.measure(0.0, 1.0, kWakeSeconds);
        c.measure(0.0, 1.0, kWakeSeconds);
        ASSERT_TRUE(c.locked()) << k.name;
        if (k.armed) c.arm_coarse();
        const double step = hold_offset(c, k.error, 1.0, k.seconds);
        EXPECT_EQ(c.coarse_pending(), k.pending) << k.name;
        if (k.pending != 0) {
            EXPECT_EQ(step, 1.0) << k.name << ": the loop holds meanwhile";
            c.coarse_done();
            EXPECT_EQ(c.coarse_pending(), 0) << k.name;
            hold_offset(c, 0.0, 1.0, 1.0);
            EXPECT_EQ(c.coarse_pending(), 0) << k.name;
        }
    }
    DeviceClockController c = controller();
    c.measure(0.0, 1.0, kWakeSeconds);
    c.measure(0.0, 1.0, kWakeSeconds);
    c.arm_coarse();
    hold_offset(c, 0.0, 1.0, kCoarseArmedSeconds + 0.1);
    hold_offset(c, 30.0, 1.0, 1.0);
    EXPECT_EQ(c.coarse_pending(), 0) << "the arming lapsed";
    // Another master: the loop starts again from the estimate.
    c.new_timeline(true);
    EXPECT_FALSE(c.locked());
    c.measure(-3000.0, 1.0 + 100e-6, kWakeSeconds);
    EXPECT_NEAR(c.correction(), 1.0 + 100e-6, 1e-12);
}

// A device 150 ppm (or 1000 ppm) off whose wake-ups measure its offset
// with some noise, in a plant of the offset alone: from 30 s on the offset
// is held within a frame, the reported correction within 0.5 ppm of the
// true ratio, and the step never moves by more than a hundredth of the
// bound in a block.
TEST(DeviceClockController, ClosedLoopHoldsTheOffset) {
    struct Case {
        const char* name;
        double skew_ppm;
        double seed_error_ppm;
        double noise_frames;  // uniform, of each measurement
        std::uint32_t wake_frames;
    };
    const Case cases[] = {
        {"150 ppm fast, exact", 150.0, 0.0, 0.0, 256},
        {"150 ppm slow, estimate 20 ppm off", -150.0, 20.0, 0.2, 256},
        {"1000 ppm fast, large wake-ups", 1000.0, -10.0, 0.5, 4096},
        {"same clock, noisy", 0.0, 5.0, 1.0, 512},
    };
    for (const Case& k : cases) {
        DeviceClockController c = controller();
        const double truth = 1.0 / (1.0 + k.skew_ppm * 1e-6);
        const double wake_s = k.wake_frames / (48000.0 * (1.0 + k.skew_ppm * 1e-6));
        double offset = 0.0;  // true frames ahead
        std::uint32_t lcg = 99;
        double worst = 0.0, worst_correction = 0.0, worst_change = 0.0, step = 1.0;
        for (double t = 0.0; t < 120.0; t += wake_s) {
            lcg = lcg * 1664525u + 1013904223u;
            const double noise = k.noise_frames * (static_cast<double>(lcg >> 8) / static_cast<double>(1u << 24) - 0.5);
            c.measure(offset + noise, truth * (1.0 + k.seed_error_ppm * 1e-6), wake_s);
            const double next = c.next_step(k.wake_frames, false);
            if (t > 30.0) {
                worst = std::max(worst, std::abs(c.offset_error() - noise));
                worst_correction = std::max(worst_correction, std::abs(c.correction() - truth) * 1e6);
                worst_change = std::max(worst_change, std::abs(next - step) / (k.wake_frames / 256.0));
            }
            step = next;
            offset += (truth - step) * k.wake_frames;
        }
        EXPECT_TRUE(c.locked()) << k.name;
        EXPECT_LE(worst, 1.0) << k.name;
        EXPECT_LE(worst_correction, 0.5) << k.name;
        EXPECT_LE(worst_change, kMaxStepChangePerBlock / 100.0) << k.name;
    }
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

// A ring reset does not move the offset held: once the loop has slewed to
// the estimate again it holds the offset it held before, and one found
// beyond the armed limit from it is put back once. Configuring the ring
// anew, or another master, forgets it.
TEST(DeviceClockController, ARingResetKeepsTheOffsetHeld) {
    struct Case {
        const char* name;
        int forget;  // 0: a reset alone; 1: configured again; 2: another master
        double found;
        std::int64_t pending;
    };
    const Case cases[] = {
        {"found 50 frames on", 0, 150.0, 50},
        {"found 50 frames back", 0, 50.0, -50},
        {"found within the armed limit", 0, 110.0, 0},
        {"configured again", 1, 150.0, 0},
        {"another master", 2, 150.0, 0},
    };
    for (const Case& k : cases) {
        DeviceClockController c = controller();
        c.measure(0.0, 1.0, kWakeSeconds);
        c.measure(100.0, 1.0, kWakeSeconds);
        ASSERT_TRUE(c.locked()) << k.name;
        hold_offset(c, 100.0, 1.0, 1.0);
        c.reset();
        if (k.forget == 1) c.configure(1536, 256, 512);
        if (k.forget == 2) c.new_timeline(true);
        EXPECT_FALSE(c.locked()) << k.name;
        c.measure(k.found, 1.0, kWakeSeconds);
        c.measure(k.found, 1.0, kWakeSeconds);
        ASSERT_TRUE(c.locked()) << k.name;
        hold_offset(c, k.found, 1.0, kCoarseSettleSeconds + 0.1);
        EXPECT_EQ(c.coarse_pending(), k.pending) << k.name;
        if (k.pending == 0) {
            EXPECT_NEAR(c.offset_error(), k.forget != 0 ? 0.0 : k.found - 100.0, 1e-9) << k.name;
        }
    }
}

// After a ring reset the loop starts from the rate it held, whatever the
// estimate says then (a host's pause can throw it far off); without a
// measurement it holds that rate, not the proportional term of the last
// one.
TEST(DeviceClockController, ARingResetStartsFromTheRateHeld) {
    DeviceClockController c = controller();
    const double rate = 1.0 - 150e-6;
    c.measure(0.0, rate, kWakeSeconds);
    while (!c.locked()) {
        c.next_step(256, false);
        c.measure(0.0, rate, kWakeSeconds);
    }
    hold_offset(c, 0.0, rate, 20.0);
    hold_offset(c, 10.0, rate, 1.0);  // ten frames off: the term moves the step
    EXPECT_GT(c.step(), rate + 1e-6);
    c.hold(rate + 900e-6);
    for (int i = 0; i < 100; ++i) c.next_step(256, false);
    EXPECT_NEAR(c.step(), c.integral(), 1e-12) << "a hold keeps the rate alone";
    const double held = c.integral();
    c.reset();
    c.measure(10.0, rate + 900e-6, kWakeSeconds);  // an estimate thrown 900 ppm off
    EXPECT_NEAR(c.next_step(256, true), held, 1e-12);
    EXPECT_NEAR(c.correction(), held, 1e-12);
}

TEST(DeviceClockController, TinyRingKeepsATargetOfAtLeastOneFrame) {
    DeviceClockController c;
    c.configure(0, 256);
    EXPECT_EQ(c.capacity, 1u);
    EXPECT_EQ(c.target, 1u);
}

TEST(ClockAdapter, CorrectionMovesOnlyBeyondTheHysteresis) {
    ClockAdapter a(2);
    struct Step {
        std::int32_t asked;
        std::int32_t applied;
    };
    const Step steps[] = {{5, 0}, {9, 0}, {10, 10}, {19, 10}, {20, 20}, {-150, -150}, {-141, -150}, {-140, -140}};
    for (const Step& s : steps) {
        const std::int32_t before = a.applied_ppm();
        EXPECT_EQ(a.follow(s.asked), s.applied != before) << "asked " << s.asked;
        EXPECT_EQ(a.applied_ppm(), s.applied) << "asked " << s.asked;
    }
    a.reset();
    EXPECT_EQ(a.applied_ppm(), 0);
}

TEST(ClockAdapter, SlewMovesAtMostTheHysteresisAtATime) {
    ClockAdapter a(2);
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
        a.set_correction_ppm(ppm);
        std::vector<float> in(1024), out(1024);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01 * static_cast<double>(i));
        std::size_t used = 0, made = 0;
        while (made < 200000) {
            const ClockAdapter::Result r = a.process(in.data(), 300, out.data(), 256);
            used += r.input_used;
            made += r.output_generated;
        }
        const double expected = static_cast<double>(made) * (1.0 + ppm * 1e-6);
        EXPECT_NEAR(static_cast<double>(used), expected, 4.0) << ppm << " ppm";
    }
}

// A device whose clock runs 150 ppm fast drains a ring fed at the nominal
// rate by 7 frames a second: left alone a 1024-frame ring runs dry within
// two minutes. Driven by the controller over ten simulated minutes, with
// its output's place in the input taken from the ring's read position less
// the adapter's lead, the offset stays within a frame of where the loop
// locked it, the ring neither runs dry nor overflows, and the adapter
// takes input 150 ppm slower than it plays.
// The Release build only (tests/CMakeLists.txt): under the sanitizers the
// follower clock table takes the adapter through the same loop.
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
    std::vector<float> block(2 * kBlock, 0.25f), out(2 * kBlock);
    for (int i = 0; i < 3; ++i) ring.write(block.data(), kBlock);

    const double render_period = kBlock / kRate;
    const double callback_period = kBlock / (kRate * (1.0 + kSkewPpm * 1e-6));
    double next_render = render_period, next_callback = 0.0;
    std::uint64_t underruns = 0, overruns = 0;
    std::size_t min_fill = kCapacity, max_fill = 0;
    double min_error = 0.0, max_error = 0.0;
    std::uint64_t consumed_late = 0, produced_late = 0;
    while (next_callback < 600.0) {
        if (next_render <= next_callback) {
            if (ring.write(block.data(), kBlock) < kBlock) ++overruns;
            next_render += render_period;
            continue;
        }
        // The master plays the frame it rendered 3 blocks ago now: where it
        // stands, against where this device's output stands in the input.
        const double master = next_callback * kRate;
        const double own = static_cast<double>(ring.read_position()) - adapter.lead();
        controller.measure(master - own, 1.0 / (1.0 + kSkewPpm * 1e-6), callback_period);
        adapter.set_step(controller.next_step(kBlock, false));
        std::size_t produced = 0;
        while (produced < kBlock) {
            FloatRing::Region r = ring.acquire_read(kCapacity);
            if (r.frames == 0) break;
            const ClockAdapter::Result res =
                adapter.process(r.data, r.frames, out.data() + 2 * produced, kBlock - produced);
            ring.commit_read(res.input_used);
            produced += res.output_generated;
            if (next_callback > 30.0) {
                consumed_late += res.input_used;
                produced_late += res.output_generated;
            }
            if (res.input_used == 0 && res.output_generated == 0) break;
        }
        if (produced < kBlock) ++underruns;
        if (next_callback > 30.0) {
            min_fill = std::min(min_fill, ring.available_read());
            max_fill = std::max(max_fill, ring.available_read());
            min_error = std::min(min_error, controller.offset_error());
            max_error = std::max(max_error, controller.offset_error());
        }
        next_callback += callback_period;
    }
    EXPECT_TRUE(controller.locked());
    EXPECT_EQ(underruns, 0u);
    EXPECT_EQ(overruns, 0u);
    // What the device took per frame it played: the nominal rate over its own.
    const double effective_ppm =
        (static_cast<double>(consumed_late) / static_cast<double>(produced_late) - 1.0) * 1e6;
    std::printf("effective %.3f ppm, correction %d ppm, offset error [%.3f, %.3f], fill [%zu, %zu]\n", effective_ppm,
                ratio_to_ppm(controller.correction()), min_error, max_error, min_fill, max_fill);
    EXPECT_NEAR(effective_ppm, -kSkewPpm, 0.5);
    EXPECT_EQ(ratio_to_ppm(controller.correction()), -150);
    EXPECT_GE(min_error, -1.0);
    EXPECT_LE(max_error, 1.0);
    EXPECT_GT(min_fill, 0u);
    EXPECT_LT(max_fill, kCapacity);
}

// The adapter's lead (what it took beyond where its output stands) stays
// within its window at any step, however its calls split the input: the
// resampler takes input at the step it is given, so the read position less
// the lead is where the output stands.
TEST(ClockAdapter, LeadStaysWithinTheResamplersWindow) {
    for (const double step : {1.0, 1.0 + 4.5e-3, 1.0 - 150e-6, 1.0 - 4.9e-3}) {
        ClockAdapter a(1);
        a.set_step(step);
        std::vector<float> in(4096, 0.1f), out(256);
        double low = 0.0, high = 0.0;
        for (int callback = 0; callback < 20000; ++callback) {
            a.process(in.data(), 100 + callback % 300, out.data(), 256);
            low = std::min(low, a.lead());
            high = std::max(high, a.lead());
        }
        EXPECT_GT(low, -3.0) << step;
        EXPECT_LT(high, static_cast<double>(DriftResampler::kTaps) + 2.0) << step;
        a.reset();
        EXPECT_EQ(a.lead(), 0.0);
    }
}

}  // namespace
}  // namespace tavrosen::audio
