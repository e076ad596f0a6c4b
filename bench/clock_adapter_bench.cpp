// Cost per block of a following device's clock adapter: the controller's
// update, the adapter's follow and the resampling of one 256-frame stereo
// block out of the device ring, plus (for the controller that measures both
// sides) the render thread's share: its frame line and the mark it
// publishes per block. Reference, measured in the same run and interleaved
// with it: the controller this server had before, which turned each
// callback's ring fill into a ratio at once (kept here as it was).
// "x_reference" is the controller's cost over the reference's (at most 1.2
// is the bar).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/float_ring.h"
#include "audio/lockfree/seqlock_record.h"

namespace {

using namespace tavrosen::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kCapacity = 6 * kBlock;
constexpr double kNsPerFrame = 1e9 / 48000.0;

// The controller before: proportional gain 0.01 and a clamped integral on
// the fill error over the capacity, smoothed.
struct FillController {
    std::uint32_t capacity = kCapacity;
    std::uint32_t target = 3 * kBlock;
    double integral = 0.0;
    double smoothed = 1.0;
    bool saturated = false;
    double update(std::uint32_t fill) {
        const double err = (static_cast<double>(fill) - static_cast<double>(target)) / static_cast<double>(capacity);
        integral = std::clamp(integral + 0.0001 * err, -0.005, 0.005);
        const double raw = 1.0 + 0.01 * err + integral;
        const double ratio = std::clamp(raw, 0.995, 1.005);
        saturated = raw != ratio;
        smoothed += 0.2 * (ratio - smoothed);
        return smoothed;
    }
};

// One device: its ring fed a block per period, drained through the adapter.
struct Rig {
    FloatRing ring;
    ClockAdapter adapter{2};
    std::vector<float> block = std::vector<float>(2 * kBlock, 0.25f);
    std::vector<float> out = std::vector<float>(2 * kBlock);
    std::uint64_t played = 0;
    double now = 0.0;
    Rig() {
        ring.init(2, kCapacity);
        for (int i = 0; i < 3; ++i) ring.write(block.data(), kBlock);
    }
    void resample() {
        std::size_t done = 0;
        while (done < kBlock) {
            FloatRing::Region r = ring.acquire_read(ring.capacity_frames());
            if (r.frames == 0) break;
            const ClockAdapter::Result res = adapter.process(r.data, r.frames, out.data() + 2 * done, kBlock - done);
            if (!res.ok) break;
            ring.commit_read(res.input_used);
            done += res.output_generated;
            if (res.input_used == 0 && res.output_generated == 0) break;
        }
        benchmark::DoNotOptimize(out.data());
        played += kBlock;
        // The device runs 150 ppm fast against the producer.
        now += kBlock * kNsPerFrame / 1.00015;
    }
};

struct Legacy : Rig {
    FillController controller;
    bool last_saturated = false;
    std::uint64_t limits = 0;
    void step() {
        if (ring.available_write() >= kBlock) ring.write(block.data(), kBlock);
        const std::int32_t ppm = ratio_to_ppm(controller.update(static_cast<std::uint32_t>(ring.available_read())));
        if (controller.saturated && !last_saturated) ++limits;
        last_saturated = controller.saturated;
        adapter.follow(ppm);
        resample();
    }
};

struct Measured : Rig {
    DeviceClockController controller;
    FrameClock producer;
    std::uint64_t rendered = 0;
    tavrosen::audio::detail::SeqlockRecord<ProducerMark> published;
    ProducerMark seen;
    bool last_saturated = false;
    std::uint64_t limits = 0;
    Measured() {
        controller.configure(kCapacity, kBlock, kBlock, 2 * kBlock, kNsPerFrame);
        producer.configure(kNsPerFrame);
    }
    void step() {
        // Render thread's share.
        const double render_now = static_cast<double>(rendered) * kNsPerFrame;
        producer.update(render_now, rendered);
        rendered += kBlock;
        if (ring.available_write() >= kBlock) ring.write(block.data(), kBlock);
        published.write(ProducerMark{producer.time_of(rendered), producer.ns_per_frame(), ring.write_position()});
        // The callback's.
        ProducerMark mark;
        std::uint64_t seq = 0;
        if (published.try_read(mark, seq)) seen = mark;
        const std::int32_t ppm = ratio_to_ppm(controller.update(now, played, ring.read_position(), seen));
        benchmark::DoNotOptimize(std::lround(controller.estimate_ppm()));
        if (controller.saturated() && !last_saturated) ++limits;
        last_saturated = controller.saturated();
        adapter.follow(ppm);
        resample();
    }
};

template <typename R>
double time_blocks(R& rig, int blocks) {
    const auto t0 = Clock::now();
    for (int i = 0; i < blocks; ++i) rig.step();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_ClockAdapterBlock(benchmark::State& state) {
    constexpr int kBlocksPerTurn = 512;
    Legacy legacy;
    Measured measured;
    double legacy_ns = 0.0, measured_ns = 0.0;
    std::uint64_t turns = 0;
    for (auto _ : state) {
        // Interleaved, so both see the same machine load.
        legacy_ns += time_blocks(legacy, kBlocksPerTurn);
        const double ns = time_blocks(measured, kBlocksPerTurn);
        measured_ns += ns;
        state.SetIterationTime(ns * 1e-9);
        ++turns;
    }
    const double blocks = static_cast<double>(turns) * kBlocksPerTurn;
    state.counters["ns_per_block"] = measured_ns / blocks;
    state.counters["reference_ns_per_block"] = legacy_ns / blocks;
    state.counters["x_reference"] = measured_ns / legacy_ns;
}
BENCHMARK(BM_ClockAdapterBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
