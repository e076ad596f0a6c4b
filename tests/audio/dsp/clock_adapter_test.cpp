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

// The line finds a device's frame period from its callback times within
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
        EXPECT_LT(worst_ppm, k.jitter_ns > 0 ? 10.0 : 3.0) << k.name;
    }
}

// A side that stops, or catches up at once (a refilled ring), moves its
// line by the step within two of its windows (0.7 s each) instead of taking
// the step for a clock change.
TEST(FrameClock, AStepInTheLineLeavesThePeriodAlone) {
    FrameClock line;
    line.configure(kNsPerFrame);
    std::uint64_t position = 0;
    double t = 0.0;
    for (int i = 0; i < 4000; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    const double before = line.ns_per_frame();
    position += 3 * 256;  // three blocks at once
    for (int i = 0; i < 400; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    EXPECT_NEAR(line.time_of(position), t, 256 * kNsPerFrame);
    t += 0.5e9;  // half a second without a callback
    for (int i = 0; i < 400; ++i, t += 256 * kNsPerFrame, position += 256) line.update(t, position);
    EXPECT_NEAR(line.ns_per_frame() / before, 1.0, 1e-6);
    EXPECT_NEAR(line.time_of(position), t, 256 * kNsPerFrame);
}

// Callback times as a PulseAudio host delivers them: two 256-frame
// callbacks per wake-up, every wake-up late by up to 10 ms and never early
// (mostly by a fraction of a millisecond), gaps of 20-250 ms after which
// the host either catches up at once or goes on with the frames lost, a
// few permanent steps of some milliseconds either way, and, in the first
// 1.5 s, 700 ms of frames lost in three long stalls.
class HostPattern {
public:
    HostPattern(std::uint32_t seed, double skew_ppm) : seed_(seed) {
        period_ns_ = 512 * kNsPerFrame / (1.0 + skew_ppm * 1e-6);
    }
    struct Callback {
        double t_ns;
        std::uint64_t position;  // frames played before this callback
    };
    // The next wake-up's callbacks (two, or more when it catches up).
    std::vector<Callback> next_wake() {
        std::vector<Callback> out;
        double due = static_cast<double>(wake_) * period_ns_ + shift_ns_;
        for (const Early& e : kEarlyStalls)
            if (!early_done_[&e - kEarlyStalls] && due >= e.at_ns) {
                early_done_[&e - kEarlyStalls] = true;
                shift_ns_ += e.lost_ns;  // frames lost: the line moves later for good
                due += e.lost_ns;
            }
        if (due >= next_event_ns_) {
            const double gap = 20e6 + 230e6 * uniform();
            switch (event_++ % 4) {
                case 0:  // a gap with the frames lost
                case 2:
                    shift_ns_ += gap;
                    due += gap;
                    break;
                case 1:  // a gap, then the host catches up at once
                    while (static_cast<double>(wake_ + 1) * period_ns_ + shift_ns_ < due + gap) {
                        out.push_back({due + gap, position_});
                        out.push_back({due + gap + 20e3, position_ + 256});
                        position_ += 512;
                        ++wake_;
                    }
                    due += gap;
                    break;
                default:  // a small step either way
                    shift_ns_ += uniform() < 0.5 ? -9e6 : 2e6 + 10e6 * uniform();
                    break;
            }
            next_event_ns_ = due + 1.5e9 + 2.5e9 * uniform();
        }
        const double u = uniform();
        const double late = 10e6 * u * u * u * u;
        out.push_back({due + late, position_});
        out.push_back({due + late + 20e3, position_ + 256});
        position_ += 512;
        ++wake_;
        return out;
    }

private:
    struct Early {
        double at_ns;
        double lost_ns;
    };
    static constexpr Early kEarlyStalls[] = {{0.3e9, 0.2e9}, {0.9e9, 0.3e9}, {1.3e9, 0.2e9}};
    double uniform() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return static_cast<double>(seed_ >> 8) / 16777216.0;
    }
    std::uint32_t seed_;
    double period_ns_;
    double shift_ns_ = 0.0;
    std::uint64_t wake_ = 0;
    std::uint64_t position_ = 0;
    double next_event_ns_ = 3e9;
    unsigned event_ = 0;
    bool early_done_[3] = {false, false, false};
};

struct HostCase {
    const char* name;
    std::uint32_t master_seed, follower_seed;
    double skew_ppm;  // the follower's clock against the master's
};

// Both lines through two minutes of such a host: the clock master's, as the
// render thread sees it (its ring's read position a little after each
// callback, one block rendered per callback), and a follower's own. From
// 20 s on the master's frame period holds within 25 ppm of the truth and
// the follower's controller estimates the clock difference within 25 ppm;
// it never reaches its limit.
TEST(FrameClock, HoldsThePeriodThroughALateBurstyHost) {
    const HostCase cases[] = {
        {"same clock", 1, 2, 0.0},
        {"same clock, other pattern", 7, 3, 0.0},
        {"follower fast", 4, 5, 150.0},
        {"follower slow", 6, 9, -150.0},
    };
    constexpr double kRunNs = 120e9, kSettledNs = 20e9;
    for (const HostCase& k : cases) {
        SCOPED_TRACE(k.name);
        const auto callbacks = [](HostPattern host) {
            std::vector<HostPattern::Callback> all;
            while (all.empty() || all.back().t_ns < kRunNs)
                for (const HostPattern::Callback& c : host.next_wake()) all.push_back(c);
            return all;
        };
        const std::vector<HostPattern::Callback> m = callbacks(HostPattern(k.master_seed, 0.0));
        const std::vector<HostPattern::Callback> f = callbacks(HostPattern(k.follower_seed, k.skew_ppm));
        FrameClock render;
        render.configure(kNsPerFrame);
        DeviceClockController controller;
        controller.configure(3072, 256, 512, 512, kNsPerFrame);
        ProducerMark mark;
        std::uint64_t written = 2048;
        std::uint32_t seed = k.master_seed;
        double worst_period = 0.0, worst_estimate = 0.0;
        bool saturated = false;
        for (std::size_t mi = 0, fi = 0; mi < m.size() && fi < f.size();) {
            if (m[mi].t_ns <= f[fi].t_ns) {
                seed = seed * 1664525u + 1013904223u;
                const double wake_ns = 0.05e6 + 1e6 * static_cast<double>(seed >> 8) / 16777216.0;
                const std::uint64_t consumed = m[mi].position + 256;
                render.update(m[mi].t_ns + wake_ns, consumed);
                written += 256;
                mark = ProducerMark{render.time_of(consumed) + 512 * render.ns_per_frame(), render.ns_per_frame(),
                                    written};
                if (m[mi].t_ns > kSettledNs)
                    worst_period = std::max(worst_period, std::fabs(render.ns_per_frame() / kNsPerFrame - 1.0) * 1e6);
                ++mi;
            } else {
                controller.update(f[fi].t_ns, f[fi].position, f[fi].position, mark);
                saturated = saturated || controller.saturated();
                if (f[fi].t_ns > kSettledNs) {
                    worst_estimate = std::max(worst_estimate, std::fabs(controller.estimate_ppm() + k.skew_ppm));
                }
                ++fi;
            }
        }
        std::printf("%s: master period within %.1f ppm, estimate within %.1f ppm\n", k.name, worst_period,
                    worst_estimate);
        EXPECT_LT(worst_period, 25.0);
        EXPECT_LT(worst_estimate, 25.0);
        EXPECT_FALSE(saturated);
    }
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
