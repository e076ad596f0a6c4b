// Real-time factors (audio seconds processed per CPU second, one core) of
// the per-block metering and limiting work, with the real-time target of
// each as the reference: "x_target" above 1 meets it.
//   master chain: a stereo master (limiter + meter with true peak and
//     loudness per channel), target 400x;
//   source meter pair: the plain meters of a stereo cue (true peak and
//     loudness off), target 4000x.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "audio/dsp/level_meter.h"
#include "audio/dsp/limiter.h"

namespace {

using tavrosen::audio::Limiter;
using tavrosen::audio::Meter;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kBlocks = 188;  // about one second of signal, cycled

std::vector<float> noise(double amplitude, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(static_cast<float>(-amplitude), static_cast<float>(amplitude));
    std::vector<float> out(kBlock * kBlocks);
    for (float& s : out) s = dist(rng);
    return out;
}

void report(benchmark::State& state, double target) {
    const double audio_seconds = static_cast<double>(state.iterations()) * kBlock / kRate;
    state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
    state.counters["x_target"] = benchmark::Counter(audio_seconds / target, benchmark::Counter::kIsRate);
}

void BM_MasterChainStereo(benchmark::State& state) {
    // Full-scale noise drives the limiter into reduction all the time.
    const std::vector<float> source[2] = {noise(1.0, 1), noise(1.0, 2)};
    auto limiters = std::make_unique<Limiter[]>(2);
    auto meters = std::make_unique<Meter[]>(2);
    for (int c = 0; c < 2; ++c) {
        limiters[c].configure(kRate, -0.1f, 5.0f, 50.0f);
        meters[c].configure(kRate, 1.0f, 300.0f, 300.0f);
        meters[c].true_peak_enabled = true;
        meters[c].set_loudness_enabled(true);
    }
    std::vector<float> buffer(kBlock);
    std::size_t block = 0;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            const float* in = source[c].data() + block * kBlock;
            std::copy(in, in + kBlock, buffer.begin());
            limiters[c].process(buffer.data(), kBlock, true);
            meters[c].push_block(buffer.data(), kBlock);
        }
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    report(state, 400.0);
}
BENCHMARK(BM_MasterChainStereo);

void BM_SourceMeterPair(benchmark::State& state) {
    const std::vector<float> source[2] = {noise(0.5, 3), noise(0.5, 4)};
    auto meters = std::make_unique<Meter[]>(2);
    for (int c = 0; c < 2; ++c) meters[c].configure(kRate, 1.0f, 300.0f, 300.0f);
    std::size_t block = 0;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) meters[c].push_block(source[c].data() + block * kBlock, kBlock);
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    report(state, 4000.0);
}
BENCHMARK(BM_SourceMeterPair);

}  // namespace

BENCHMARK_MAIN();
