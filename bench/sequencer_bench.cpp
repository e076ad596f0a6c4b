// Sequencer tick period: the wall time between successive ticks of the
// sequencer thread (nominally 50 ms) while the show plays 32 records, on the
// null backend's wall clock. A tick is seen through the first item's timed
// "http-request" actions, two due per tick, whose handler runs on the
// sequencer thread: the first call of each tick stamps it. The reference,
// measured in the same run on the same engine and show, is one record.
// Bar: p99 at most 55 ms with 32 records; "p99_ratio" is the 32-record p99
// over the one-record p99.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "support/core_document_probe.h"

#include "null_stage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrosen;

constexpr double kMeasureSec = 8.0;
constexpr double kTickSec = 0.05;
constexpr std::int64_t kSameTickNs = 20'000'000;  // calls closer than this came from one tick

// Tick periods in ms while `records` items play; `watched` is how many
// records the sequencer held at the end.
std::vector<double> tick_periods(core::ProjectState& project, bench::Stage& stage, int records,
                                 std::size_t& watched) {
    std::mutex mutex;
    std::vector<std::int64_t> ticks;
    project.set_external_action_handler([&](const json&) {
        const std::int64_t now = bench::monotonic_ns();
        std::lock_guard lock(mutex);
        if (ticks.empty() || now - ticks.back() > kSameTickNs) ticks.push_back(now);
    });
    // The item with the actions last: its start stops nothing of the others.
    for (int i = records - 1; i >= 0; --i) project.play_item("item" + std::to_string(i), -1.0, {}, -1.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSec + 0.5));
    watched = project.show().records().size();
    project.set_external_action_handler({});
    project.stop_all_cues(0);
    stage.quiet();

    std::lock_guard lock(mutex);
    std::vector<double> periods;
    for (std::size_t i = 2; i < ticks.size(); ++i)  // the first tick may see a partial period
        periods.push_back(static_cast<double>(ticks[i] - ticks[i - 1]) / 1e6);
    return periods;
}

void BM_SequencerTickPeriod(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    constexpr int kRecords = 32;
    const fs::path dir = fs::temp_directory_path() / ("sequencer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path tone = bench::write_tone(dir, static_cast<std::uint32_t>(kMeasureSec) + 4);

    bench::Stage stage;
    core::ProjectState project(stage.engine());
    test::DocumentProbe probe(project.document());
    json document = core::default_empty_document();
    json actions = json::array();
    for (double t = 0.2; t < kMeasureSec + 0.2; t += kTickSec / 2.0)
        actions.push_back({{"timePoint", t}, {"action", {{"type", "http-request"}, {"url", "http://127.0.0.1:9/"}}}});
    for (int i = 0; i < kRecords; ++i) {
        // Ducking "none": a start leaves the others playing.
        json item = {{"type", "audio"},
                     {"uuid", "item" + std::to_string(i)},
                     {"mediaPath", tone.string()},
                     {"duckingBehavior", {{"mode", "none"}}}};
        if (i == 0) item["customActions"] = actions;
        document["items"].push_back(item);
    }
    probe.adopt_document(document);
    project.document().join_background_mirror();
    if (project.audio_readiness()["loaded"] != static_cast<std::uint64_t>(kRecords)) {
        state.SkipWithError("the show did not load");
        return;
    }

    std::vector<double> many, one;
    std::size_t watched_one = 0, watched_many = 0;
    for (auto _ : state) {
        one = tick_periods(project, stage, 1, watched_one);
        many = tick_periods(project, stage, kRecords, watched_many);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    const std::size_t expected = static_cast<std::size_t>(kMeasureSec / kTickSec) / 2;
    if (one.size() < expected || many.size() < expected) {
        state.SkipWithError(("too few ticks were seen: " + std::to_string(one.size()) + " and " +
                             std::to_string(many.size()))
                                .c_str());
        return;
    }
    const bench::Percentiles m = bench::percentiles(many);
    const bench::Percentiles r = bench::percentiles(one);
    state.counters["ticks"] = static_cast<double>(many.size());
    state.counters["records"] = static_cast<double>(watched_many);
    state.counters["ref_records"] = static_cast<double>(watched_one);
    state.counters["p50_ms"] = m.p50;
    state.counters["p99_ms"] = m.p99;
    state.counters["ref_p50_ms"] = r.p50;
    state.counters["ref_p99_ms"] = r.p99;
    state.counters["p99_ratio"] = m.p99 / r.p99;
    state.counters["bar_ms"] = 55.0;
    state.counters["within_bar"] = m.p99 <= 55.0 ? 1.0 : 0.0;
}

BENCHMARK(BM_SequencerTickPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
