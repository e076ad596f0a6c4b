// GO latency: from the entry of ProjectState::go() to the first non-silent
// frame the device plays, on the null backend's wall clock (timer-paced
// devices, capture tap), with 10, 100 and 500 loaded cues. The reference,
// measured in the same run on the same engine, is the engine alone: a
// primed cue's PlaybackItem::play() to its first frame. Figures are in
// render blocks (256 frames at 48 kHz); "ring_blocks" is the device ring's
// target fill, which every start waits behind. Bar: p99 at most 2 blocks
// plus the ring at 500 cues; goal: 1 block plus the ring. The engine alone
// already needs more than the ring's fill (the device takes a block ahead and
// the render thread wakes on its callback), so "added_p99_blocks" (GO's p99
// less the reference's) is what GO itself costs; "p99_ratio" is GO's p99
// over the reference's; "call_*_us" is how long go() itself runs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "audio/backend/null_backend.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/output_device.h"
#include "audio/engine/playback_item.h"
#include "core/client_document.h"
#include "core/project_state.h"
#include "support/core_project_state_probe.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrosen;

constexpr int kSamples = 100;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 256;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One second of a 440 Hz mono tone, 16-bit.
fs::path write_tone(const fs::path& dir) {
    const fs::path path = dir / "tone.wav";
    const std::uint32_t frames = kRate;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + frames * 2);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate));
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
    return path;
}

struct Percentiles {
    double p50 = 0.0;
    double p99 = 0.0;
};

Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.50), at(0.99)};
}

class Stage {
public:
    Stage() {
        std::vector<audio::NullDeviceSpec> devices;
        std::string error;
        audio::parse_null_devices("Main Out,default", devices, error);
        auto backend = std::make_unique<audio::NullBackend>(std::move(devices));
        backend_ = backend.get();
        engine_ = std::make_unique<audio::AudioEngine>(audio::EngineConfig{}, std::move(backend));
        engine_->start();
        capture_ = backend_->capture("Main Out");
    }
    ~Stage() { engine_->stop(); }
    audio::AudioEngine& engine() { return *engine_; }

    // Everything stops at once; returns when the device has played silence
    // for longer than its ring holds.
    bool quiet() {
        engine_->stop_all(0, true);
        const std::uint64_t silent = capture_->silent_frames();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (capture_->silent_frames() < silent + 12 * kBlock) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }
    // Blocks from start_ns to the first non-silent frame after it; -1 when none came.
    template <typename Start>
    double time_to_sound(Start start) {
        capture_->arm_first_sound();
        const std::int64_t t0 = monotonic_ns();
        start();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (capture_->first_sound_time_ns() < 0) {
            if (std::chrono::steady_clock::now() > give_up) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return static_cast<double>(capture_->first_sound_time_ns() - t0) * kRate / 1e9 / kBlock;
    }

private:
    audio::NullBackend* backend_ = nullptr;
    std::unique_ptr<audio::AudioEngine> engine_;
    std::shared_ptr<audio::NullCapture> capture_;
};

void BM_GoToFirstSound(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    const int cues = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("go-latency-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path tone = write_tone(dir);

    Stage stage;
    core::ProjectState project(stage.engine());
    test::ProjectStateProbe probe(project);
    json document = core::default_empty_document();
    for (int i = 0; i < cues; ++i)
        document["items"].push_back({{"type", "audio"}, {"uuid", "item" + std::to_string(i)}, {"mediaPath", tone.string()}});
    probe.adopt_document(document);
    probe.join_mirror();
    if (project.audio_readiness()["loaded"] != static_cast<std::uint64_t>(cues)) {
        state.SkipWithError("the show did not load");
        return;
    }

    std::vector<double> go, reference, call;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            const std::string uuid = "item" + std::to_string((i * 7) % cues);
            project.set_next_item_override(uuid, true);
            if (!stage.quiet()) break;
            const double blocks = stage.time_to_sound([&] {
                const std::int64_t entered = monotonic_ns();
                (void)project.go();
                call.push_back(static_cast<double>(monotonic_ns() - entered) / 1000.0);
            });
            if (blocks >= 0.0) go.push_back(blocks);

            // The engine alone: the same kind of cue, primed, started.
            const auto cue = stage.engine().find_cue(*project.item_to_cue_id(uuid));
            if (!stage.quiet() || !cue) break;
            cue->prime(2.0, 0.0);
            const double engine_blocks = stage.time_to_sound([&] { cue->play(); });
            if (engine_blocks >= 0.0) reference.push_back(engine_blocks);
        }
    }
    stage.quiet();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (go.size() < kSamples / 2 || reference.size() < kSamples / 2) {
        state.SkipWithError("too few starts were heard");
        return;
    }
    const Percentiles g = percentiles(go);
    const Percentiles r = percentiles(reference);
    const double ring = static_cast<double>(audio::device_ring_frames(kBlock, kBlock)) / kBlock - 1.0 -
                        audio::kRingHeadroomBlocks;
    const Percentiles c = percentiles(call);
    state.counters["call_p50_us"] = c.p50;
    state.counters["call_p99_us"] = c.p99;
    state.counters["p50_blocks"] = g.p50;
    state.counters["p99_blocks"] = g.p99;
    state.counters["ref_p50_blocks"] = r.p50;
    state.counters["ref_p99_blocks"] = r.p99;
    state.counters["p99_ratio"] = g.p99 / r.p99;
    state.counters["ring_blocks"] = ring;
    state.counters["bar_blocks"] = 2.0 + ring;
    state.counters["within_bar"] = g.p99 <= 2.0 + ring ? 1.0 : 0.0;
    // What GO adds to the engine's own start, block for block.
    state.counters["added_p99_blocks"] = g.p99 - r.p99;
}

BENCHMARK(BM_GoToFirstSound)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
