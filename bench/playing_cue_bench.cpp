// What a playing cue loses to what the show does around it, on the null
// backend's wall clock: per row of actions, the cue's read-ahead underruns
// and the gaps heard in its sound (128-frame windows of the capture under a
// tenth of the tone's level). The rows: 20 re-plays of the cue, 20 edits of
// its end behaviour, 10 puts of the same document, 10 removals of other
// items, 12 cue-to-continue and re-plays of a looping cue, and 10 re-routes
// between the main mixer and its device's own mixer. The reference, measured
// in the same run on the same engine, is the same cue left alone for as
// long. Bar: 0 underruns and 0 gaps in every row; "underrun_ratio" is a
// row's underruns over the reference's plus one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "support/core_document_probe.h"

#include "null_stage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrosen;

constexpr auto kBetweenActions = std::chrono::milliseconds(25);
constexpr std::uint32_t kGapWindow = 128;

struct Show {
    Show() {
        Logger::set_min_level(LogLevel::Warn);
        fs::create_directories(dir);
        const std::string tone = bench::write_tone(dir, 90).string();
        const json none = {{"mode", "none"}};
        json document = core::default_empty_document();
        document["settings"]["defaultOutputDevice"] = "Main Out";
        document["items"].push_back({{"type", "audio"},
                                     {"uuid", "cue"},
                                     {"mediaPath", tone},
                                     {"outPoint", 89.0},
                                     {"duckingBehavior", none},
                                     {"endBehavior", {{"action", "next"}}}});
        document["items"].push_back({{"type", "audio"},
                                     {"uuid", "loop"},
                                     {"mediaPath", tone},
                                     {"duckingBehavior", none},
                                     {"endBehavior", {{"action", "loop"}}}});
        for (int i = 0; i < 10; ++i)
            document["items"].push_back(
                {{"type", "audio"}, {"uuid", "other" + std::to_string(i)}, {"mediaPath", tone}, {"duckingBehavior", none}});
        this->document = document;
        probe.adopt_document(document);
        project.document().join_background_mirror();
    }
    ~Show() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool settled() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (project.is_audio_loading())
            if (std::chrono::steady_clock::now() > give_up) return false;
        return true;
    }

    const fs::path dir = fs::temp_directory_path() / ("playing-cue-" + std::to_string(::getpid()));
    bench::Stage stage;
    core::ProjectState project{stage.engine()};
    test::DocumentProbe probe{project.document()};
    json document;
};

struct Loss {
    std::uint64_t underruns = 0;
    std::uint64_t gaps = 0;
};

// Starts the cue alone (two cues of one tone could cancel out), runs the
// action times over while it plays; what it lost meanwhile.
Loss measure(Show& show, const std::string& watched, int times, const std::function<void(int)>& action) {
    show.project.stop_all_cues(0);
    show.stage.quiet();
    show.project.play_item(watched, -1.0, {}, -1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cue = show.stage.engine().find_cue(*show.project.item_to_cue_id(watched));
    const auto capture = show.stage.capture();
    const std::uint64_t underruns = cue->stats().underruns;
    const std::uint64_t from = capture->frames_played();
    for (int i = 0; i < times; ++i) {
        action(i);
        std::this_thread::sleep_for(kBetweenActions);
    }
    std::this_thread::sleep_for(kBetweenActions);
    Loss loss;
    loss.underruns = cue->stats().underruns - underruns;
    const auto frames = capture->last_frames(static_cast<std::size_t>(capture->frames_played() - from));
    // The tone's RMS is its amplitude over the square root of two.
    const double floor = 0.1 * (16000.0 / 32768.0) / std::sqrt(2.0);
    for (std::size_t at = 0; at + kGapWindow <= frames.at(0).size(); at += kGapWindow) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + kGapWindow; ++i) sum += frames[0][i] * frames[0][i];
        if (std::sqrt(sum / kGapWindow) < floor) ++loss.gaps;
    }
    return loss;
}

void report(benchmark::State& state, const Loss& row, const Loss& reference) {
    state.counters["underruns"] = static_cast<double>(row.underruns);
    state.counters["gaps"] = static_cast<double>(row.gaps);
    state.counters["ref_underruns"] = static_cast<double>(reference.underruns);
    state.counters["ref_gaps"] = static_cast<double>(reference.gaps);
    state.counters["underrun_ratio"] =
        static_cast<double>(row.underruns + 1) / static_cast<double>(reference.underruns + 1);
    state.counters["within_bar"] = row.underruns == 0 && row.gaps == 0 ? 1.0 : 0.0;
}

enum Row { kReplays, kEndEdits, kPuts, kRemovals, kContinueAndReplays, kReroutes };

void BM_PlayingCueThrough(benchmark::State& state) {
    const Row row = static_cast<Row>(state.range(0));
    Show show;
    if (!show.project.item_ready_to_play("cue") || !show.project.item_ready_to_play("loop")) {
        state.SkipWithError("the show did not load");
        return;
    }
    core::ProjectState& project = show.project;

    Loss loss;
    Loss reference;
    for (auto _ : state) {
        switch (row) {
            case kReplays:
                loss = measure(show, "cue", 20, [&](int) { project.play_item("cue", -1.0, {}, -1.0); });
                break;
            case kEndEdits:
                loss = measure(show, "cue", 20, [&](int i) {
                    const char* actions[] = {"nothing", "goto-item", "next"};
                    project.update_item("cue", {{"endBehavior", {{"action", actions[i % 3]}, {"targetUuid", "other9"}}}});
                });
                break;
            case kPuts:
                loss = measure(show, "cue", 10, [&](int) {
                    project.replace_full_document(show.document);
                    show.settled();
                });
                break;
            case kRemovals:
                loss = measure(show, "cue", 10, [&](int i) { project.remove_item("other" + std::to_string(i)); });
                break;
            case kContinueAndReplays:
                loss = measure(show, "loop", 12, [&](int) {
                    project.cue_to_continue("loop");
                    project.play_item("loop", -1.0, {}, -1.0);
                });
                break;
            case kReroutes:
                loss = measure(show, "cue", 10, [&](int) {
                    project.patch_settings({{"defaultOutputDevice", ""}});
                    project.play_item("cue", -1.0, {}, -1.0);
                    project.patch_settings({{"defaultOutputDevice", "Main Out"}});
                });
                break;
        }
        // The same cue, left alone as long as the row took.
        const int quiet_turns = row == kReplays || row == kEndEdits ? 20 : 10;
        reference = measure(show, "cue", quiet_turns, [](int) {});
    }
    report(state, loss, reference);
}

BENCHMARK(BM_PlayingCueThrough)
    ->ArgName("row")
    ->Arg(kReplays)
    ->Arg(kEndEdits)
    ->Arg(kPuts)
    ->Arg(kRemovals)
    ->Arg(kContinueAndReplays)
    ->Arg(kReroutes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
