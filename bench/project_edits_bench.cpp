// The edits of a 5000-item show and its save, with the longest hold of the
// state mutex each takes (lock-checked builds), and the save's time against
// a bare JSON dump of the same document written durably in the same
// iteration.
//
// Measured: add_item of a new audio item, update_item of one item's volume,
// remove_item of an item just added, save, load of the saved file and
// replace_full_document. The show's media files exist and are empty, so
// every load fails: the items stay without a cue, as a show whose drive is
// not mounted does. Reported: max_state_hold_ms per edit, by any thread
// while the call ran, and own_state_hold_ms, by the calling thread (both 0
// without the lock checks), for load and replace pass_state_hold_ms, by any
// thread from the call's start to the end of the background mirror it
// started, and, for the save, save_over_dump: the save's time over a
// dump(2) of the document plus a synced file renamed into place;
// transport_takes and state_takes: how many times the edit takes the
// transport lock and the state mutex on its own thread (lock-checked builds).
// Each runs three times: read the medians.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "base/durable_file.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "large_show.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tavrosen::core::LockRank;
namespace lock_order = tavrosen::core::lock_order;

using tavrosen::bench::kLargeShowItems;
using tavrosen::bench::show_item;

struct Show {
    std::unique_ptr<tavrosen::audio::AudioEngine> engine;
    std::unique_ptr<tavrosen::core::ProjectState> state;
    fs::path folder;
    json document;

    Show() {
        ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 0);
        folder = fs::temp_directory_path() / fmt::format("vexor-edits-bench-{}", ::getpid());
        fs::create_directories(folder / "media");
        for (int n = 0; n < kLargeShowItems; ++n) {
            const fs::path media = folder / "media" / fmt::format("cue-{}.wav", n);
            ::close(::open(media.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        engine = std::make_unique<tavrosen::audio::AudioEngine>();
        state = std::make_unique<tavrosen::core::ProjectState>(*engine);
        document = tavrosen::bench::large_show();
        document["folderPath"] = folder.string();
        state->replace_full_document(document);
        settle();
    }
    ~Show() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The longest hold of the state mutex by any thread from the last reset
    // of the figures to the end of the background mirror the call started.
    // Waits for the pass without the state mutex: the load readiness lists
    // every failed item under it.
    std::int64_t hold_until_mirrored() const {
        while (state->is_audio_loading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return lock_order::max_hold_ns(LockRank::State);
    }
    // The background mirror and the loader have done what they queued.
    void settle() const {
        while (state->is_audio_loading() || state->audio_readiness().value("pendingCount", 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

Show& show() {
    static Show s;
    return s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The state mutex's longest holds during f, in ns: by any thread (the
// edit's background work included), and by the edit's own.
struct Holds {
    std::int64_t any = 0;
    std::int64_t own = 0;
    std::uint64_t transport_takes = 0;
    std::uint64_t state_takes = 0;
    void add(const Holds& h) {
        any = std::max(any, h.any);
        own = std::max(own, h.own);
        transport_takes = std::max(transport_takes, h.transport_takes);
        state_takes = std::max(state_takes, h.state_takes);
    }
};

template <typename F>
Holds state_hold_of(F&& f) {
    lock_order::reset_hold_stats();
    f();
    return {lock_order::max_hold_ns(LockRank::State), lock_order::max_hold_ns_on_this_thread(LockRank::State),
            lock_order::acquisitions_on_this_thread(LockRank::Transport),
            lock_order::acquisitions_on_this_thread(LockRank::State)};
}

enum class Edit { Add, Patch, Remove, Save, Load, Replace };

void BM_EditStateHold(benchmark::State& st) {
    const Edit edit = static_cast<Edit>(st.range(0));
    Show& s = show();
    const fs::path saved = s.folder / "show.vexor";
    if (edit == Edit::Load) s.state->save(saved);
    Holds holds;
    std::int64_t pass_hold = 0;
    int serial = 0;
    for (auto _ : st) {
        const std::string uuid = fmt::format("added-{}", serial++);
        json added = show_item(kLargeShowItems + serial);
        added["uuid"] = uuid;
        switch (edit) {
            case Edit::Add:
                holds.add(state_hold_of([&] { s.state->add_item(added, "", false); }));
                st.PauseTiming();
                s.state->remove_item(uuid);
                st.ResumeTiming();
                break;
            case Edit::Patch: {
                const json patch = {{"volume", 0.5 + 0.01 * (serial % 10)}};
                holds.add(state_hold_of([&] { s.state->update_item("item-2500", patch); }));
                break;
            }
            case Edit::Remove:
                st.PauseTiming();
                s.state->add_item(added, "", false);
                st.ResumeTiming();
                holds.add(state_hold_of([&] { s.state->remove_item(uuid); }));
                break;
            case Edit::Save:
                holds.add(state_hold_of([&] { s.state->save(saved); }));
                break;
            case Edit::Load:
                holds.add(state_hold_of([&] { s.state->load(saved); }));
                st.PauseTiming();
                pass_hold = std::max(pass_hold, s.hold_until_mirrored());
                s.settle();
                st.ResumeTiming();
                break;
            case Edit::Replace:
                holds.add(state_hold_of([&] { s.state->replace_full_document(s.document); }));
                st.PauseTiming();
                pass_hold = std::max(pass_hold, s.hold_until_mirrored());
                s.settle();
                st.ResumeTiming();
                break;
        }
    }
    st.counters["max_state_hold_ms"] = static_cast<double>(holds.any) / 1e6;
    st.counters["own_state_hold_ms"] = static_cast<double>(holds.own) / 1e6;
    st.counters["transport_takes"] = static_cast<double>(holds.transport_takes);
    st.counters["state_takes"] = static_cast<double>(holds.state_takes);
    if (edit == Edit::Load || edit == Edit::Replace)
        st.counters["pass_state_hold_ms"] = static_cast<double>(pass_hold) / 1e6;
}

BENCHMARK(BM_EditStateHold)
    ->ArgName("add0_patch1_remove2_save3_load4_replace5")
    ->DenseRange(0, 5)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The save against what it cannot do without: the same document printed
// and written through the same durable replace, in the same folder.
void BM_SaveOverDump(benchmark::State& st) {
    Show& s = show();
    const fs::path target = s.folder / "show.vexor";
    const fs::path reference = s.folder / "reference.vexor";
    s.state->save(target);
    double save_s = 0.0, dump_s = 0.0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        const std::string text = s.document.dump(2, ' ', false, json::error_handler_t::strict);
        benchmark::DoNotOptimize(tavrosen::durable_file::replace(reference, "reference.vexor.tmp", text));
        dump_s += seconds_since(t0);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(s.state->save(target));
        save_s += seconds_since(t1);
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["dump_ms"] = dump_s / n * 1e3;
    st.counters["save_ms"] = save_s / n * 1e3;
    st.counters["save_over_dump"] = save_s / dump_s;
}

BENCHMARK(BM_SaveOverDump)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
