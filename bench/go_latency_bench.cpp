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
// over the reference's; "call_*_us" is how long go() itself runs;
// "takes_<lock>" how many times one go() takes each lock on its own thread
// (lock-checked builds; 0 without the checks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "support/core_document_probe.h"

#include "null_stage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrosen;

constexpr int kSamples = 100;
using bench::Percentiles;
using bench::percentiles;
using bench::Stage;
using core::LockRank;

// The locks a GO takes, by name, in their order.
constexpr std::pair<LockRank, const char*> kCountedLocks[] = {
    {LockRank::Transport, "takes_transport"}, {LockRank::DecoderHints, "takes_decoder_hints"},
    {LockRank::Sequencer, "takes_sequencer"}, {LockRank::Routing, "takes_routing"},
    {LockRank::State, "takes_state"},         {LockRank::Loader, "takes_loader"},
    {LockRank::PreviewState, "takes_preview_state"},
};

void BM_GoToFirstSound(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    const int cues = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("go-latency-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path tone = bench::write_tone(dir);

    Stage stage;
    core::ProjectState project(stage.engine());
    test::DocumentProbe probe(project.document());
    json document = core::default_empty_document();
    for (int i = 0; i < cues; ++i)
        document["items"].push_back({{"type", "audio"}, {"uuid", "item" + std::to_string(i)}, {"mediaPath", tone.string()}});
    probe.adopt_document(document);
    project.document().join_background_mirror();
    if (project.audio_readiness()["loaded"] != static_cast<std::uint64_t>(cues)) {
        state.SkipWithError("the show did not load");
        return;
    }

    std::vector<double> go, reference, call;
    std::vector<std::uint64_t> takes(std::size(kCountedLocks), 0);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            const std::string uuid = "item" + std::to_string((i * 7) % cues);
            project.set_next_item_override(uuid, true);
            if (!stage.quiet()) break;
            core::lock_order::reset_hold_stats();
            const double blocks = stage.time_to_sound([&] {
                const std::int64_t entered = bench::monotonic_ns();
                (void)project.go();
                call.push_back(static_cast<double>(bench::monotonic_ns() - entered) / 1000.0);
            });
            for (std::size_t k = 0; k < std::size(kCountedLocks); ++k)
                takes[k] = std::max(takes[k], core::lock_order::acquisitions_on_this_thread(kCountedLocks[k].first));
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
    const double ring = bench::ring_blocks();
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
    for (std::size_t k = 0; k < std::size(kCountedLocks); ++k)
        state.counters[kCountedLocks[k].second] = static_cast<double>(takes[k]);
}

BENCHMARK(BM_GoToFirstSound)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
