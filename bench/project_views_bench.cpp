// The document views and a save of a 5000-item show, against a bare copy of
// the same document measured in the same iteration.
//
// Reference: copying the live document as a JSON value (what the full view
// cannot do without). Measured: full_document, header_document, items_page
// of 100 items, and save (copy, relative media paths, text, a synced file
// renamed into place), and the state summary, polled as it stands and right
// after a change of the operator's selection. Reported: each as a multiple of
// the copy (full_over_copy about 1 plus the cue-id annotation; header and
// page well below 1, as they never copy the show), and with the lock checks
// built in, the longest hold of the state mutex by each view.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "large_show.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tavrosen::core::LockRank;
namespace lock_order = tavrosen::core::lock_order;

using tavrosen::bench::large_show;

struct Show {
    std::unique_ptr<tavrosen::audio::AudioEngine> engine;
    std::unique_ptr<tavrosen::core::ProjectState> state;
    fs::path folder;

    Show() {
        ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 0);
        engine = std::make_unique<tavrosen::audio::AudioEngine>();
        state = std::make_unique<tavrosen::core::ProjectState>(*engine);
        folder = fs::temp_directory_path() / fmt::format("vexor-views-bench-{}", ::getpid());
        fs::create_directories(folder);
        state->load_from_json(large_show());
        while (state->is_audio_loading()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Show() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Show& show() {
    static Show s;
    return s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

enum class View { Full, Header, Page, Save, Summary, SummaryAfterChange };

void BM_ViewOverCopy(benchmark::State& st) {
    const View view = static_cast<View>(st.range(0));
    Show& s = show();
    const fs::path target = s.folder / "show.vexor";
    // A value of the document's size and shape, copied as the live one would be.
    const json document = s.state->full_document();
    double copy_s = 0.0, view_s = 0.0;
    std::int64_t hold_ns = 0;
    bool flip = false;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        json bare = document;
        benchmark::DoNotOptimize(bare);
        copy_s += seconds_since(t0);
        // A change the summary has to read again: the operator's selection.
        if (view == View::SummaryAfterChange)
            s.state->set_selected_item((flip = !flip) ? "item-7" : "item-8");
        lock_order::reset_hold_stats();
        const auto t1 = Clock::now();
        switch (view) {
            case View::Full: benchmark::DoNotOptimize(s.state->full_document()); break;
            case View::Header: benchmark::DoNotOptimize(s.state->header_document()); break;
            case View::Page: benchmark::DoNotOptimize(s.state->items_page(2000, 100)); break;
            case View::Save: benchmark::DoNotOptimize(s.state->save(target)); break;
            case View::Summary:
            case View::SummaryAfterChange: benchmark::DoNotOptimize(s.state->state_summary()); break;
        }
        view_s += seconds_since(t1);
        hold_ns = std::max(hold_ns, lock_order::max_hold_ns(LockRank::State));
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["copy_ms"] = copy_s / n * 1e3;
    st.counters["view_ms"] = view_s / n * 1e3;
    st.counters["view_over_copy"] = view_s / copy_s;
    if (lock_order::kChecked) st.counters["max_state_hold_ms"] = static_cast<double>(hold_ns) / 1e6;
}

BENCHMARK(BM_ViewOverCopy)
    ->ArgName("full0_header1_page2_save3_summary4_summary_after_change5")
    ->Arg(static_cast<int>(View::Full))
    ->Arg(static_cast<int>(View::Header))
    ->Arg(static_cast<int>(View::Page))
    ->Arg(static_cast<int>(View::Save))
    ->Arg(static_cast<int>(View::Summary))
    ->Arg(static_cast<int>(View::SummaryAfterChange))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
