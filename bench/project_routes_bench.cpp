// The project document routes over loopback HTTP on a 5000-item show, each
// against a reference measured in the same run on the same file:
//  - POST "/api/project/load" by path against reading the file and parsing
//    it bare with nlohmann ("load_over_parse", bar 3);
//  - POST "/api/project/save" against a bare dump of the same document,
//    written and fsynced ("save_over_dump_fsync", bar 3);
//  - PUT "/api/project/document" with the file's text against a bare parse
//    of that text ("replace_over_parse");
//  - PATCH "/api/project/items/<uuid>" round trips: the 95th percentile
//    ("patch_p95_ms", bar 20 ms) and over that of GET "/api/preview", a
//    route that does nothing ("patch_p95_over_trivial"); the same for
//    POST "/api/project/items", which first looks the new uuid up in the
//    whole show ("add_p95_ms", "add_p95_over_trivial").
// Each also reports the longest hold of the state mutex while it ran
// ("max_state_hold_ms", goal under 10 ms; recorded by the lock checks).
// The control server runs in this process on the null audio backend.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "net/control_server.h"
#include "support/net_test_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tavrosen::core::LockRank;
namespace lock_order = tavrosen::core::lock_order;

// Bench sets this on the server, and call sends it as the bearer value with each request, so the
// two uses must stay equal.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Counts cues and memos, those inside groups included, but not the group objects themselves. The
// patch benchmark derives its targets from it, so ids up to cue-4998 have to exist.
constexpr int kItems = 5000;

// Read from the steady clock, so a change of the system time during a run can't distort a sample.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A cue sheet as an operator builds one: mostly audio cues (their files
// absent: loading them fails at once), a memo every 25, and 40 groups of 5.
json show_document() {
    json doc = tavrosen::core::default_empty_document();
    doc["name"] = "Routes bench";
    json& items = doc["items"];
    // No increment here: each branch advances n by what it added, 5 for a group and 1 otherwise.
    // Groups start at 0, 125, up to 4875, and the last one ends at 4880, so the inner loop can't
    // run past kItems. The top level ends up with 4840 entries: 40 groups and 4800 single items.
    for (int n = 0; n < kItems;) {
        if (n % 125 == 0) {
            // The group takes its id from n before the children advance it: g125 holds cue-125 to
            // cue-129. The differing prefix keeps group and cue ids apart.
            json group = {{"uuid", fmt::format("g{}", n)}, {"type", "group"}, {"displayName", "Scene"}};
            for (int c = 0; c < 5; ++c, ++n)
                group["children"].push_back({{"uuid", fmt::format("cue-{}", n)},
                                             {"type", "audio"},
                                             {"mediaPath", fmt::format("media/scene-{}.wav", n)}});
            items.push_back(std::move(group));
        } else if (n % 25 == 0) {
            // Reached for multiples of 25 that are not multiples of 125, since those went to the
            // group branch: 25, 50, 75 and 100, then 150. That gives 160 memos.
            items.push_back({{"uuid", fmt::format("cue-{}", n++)}, {"type", "memo"}, {"notes", "Stand by"}});
        } else {
            items.push_back({{"uuid", fmt::format("cue-{}", n)},
                             {"type", "audio"},
                             {"displayName", fmt::format("Track {}", n)},
                             {"mediaPath", fmt::format("media/track-{}.mp3", n)},
                             {"volume", 0.9},
                             {"inPoint", 0.5},
                             {"fadeOutDuration", 1.5},
                             {"color", "#1565C0"},
                             {"endBehavior", {{"action", n % 2 ? "stop" : "next"}}}});
            // Stepped after the item is built, because the initializer reads n several times and
            // each read must see the same value.
            ++n;
        }
    }
    return doc;
}

// A file that can't be opened yields empty text, which json::parse in the load reference rejects
// by throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bare save: the text, a file written and synced.
bool dump_and_fsync(const json& document, const fs::path& path) {
    // Serialising belongs to the timed reference, with the same indent of 2 that the show file was
    // written with.
    const std::string text = document.dump(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // One write call has to take the whole text; a short write counts as failure and is not
    // resumed.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The system call stands left of the && so that it runs even after a failed write. The same
    // order on the next line makes sure the descriptor is closed on each path.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Owns the show on disk and the running server for all benchmarks here. The project refers to the
// engine, and the server to both, so they are built in that order and torn down in reverse.
struct Bench {
    fs::path folder;
    fs::path file;
    std::string text;  // the show as saved
    std::unique_ptr<tavrosen::audio::AudioEngine> engine;
    std::unique_ptr<tavrosen::core::ProjectState> project;
    std::unique_ptr<tavrosen::net::ControlServer> server;
    bool ok = false;

    Bench() {
        ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 0);
        tavrosen::Logger::set_min_level(tavrosen::LogLevel::Error);
        folder = fs::temp_directory_path() / fmt::format("vexor-routes-bench-{}", ::getpid());
        fs::create_directories(folder / "media");
        file = folder / "show.vexor";
        text = show_document().dump(2);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the load route opens it.
        std::ofstream(file, std::ios::binary) << text;
        engine = std::make_unique<tavrosen::audio::AudioEngine>();
        project = std::make_unique<tavrosen::core::ProjectState>(*engine);
        tavrosen::net::ControlServerConfig config;
        config.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so runs can't collide on a fixed one; call asks
        // the server for the real number.
        config.port = 0;
        config.access_token = kToken;
        server = std::make_unique<tavrosen::net::ControlServer>(*engine, *project, config);
        // The load is sent only once the server has started. A failure of either leaves ok false,
        // and each benchmark then skips itself with an error.
        ok = server->start() && call("POST", "/api/project/load", json{{"path", file.string()}}.dump()) == 200;
        settle();
    }
    ~Bench() {
        // The server goes first because it works on the project and the engine. The folder is
        // removed after both server and project are gone; the engine follows as a member, after
        // this body.
        server->stop();
        server.reset();
        project.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Blocks until the response is in and returns just its status. Timings around it therefore
    // cover the whole round trip, client side included.
    int call(std::string_view method, std::string_view target, std::optional<std::string_view> body = std::nullopt,
             tavrosen::test::Headers headers = {}) const {
        headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
        return tavrosen::test::http_request(server->listening_port(), method, target, headers, body).status;
    }
    // The loads a load or replace queued have all failed.
    void settle() const {
        while (project->is_audio_loading()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

// Built on first use and shared by the benchmarks, so edits made by one are seen by the next.
// Setup happens before the timing loops.
Bench& bench() {
    static Bench b;
    return b;
}

void report_hold(benchmark::State& st, std::int64_t hold_ns) {
    // Without the lock checks the counter is left out, so a missing measurement can't be read as a
    // hold of zero. With them, 12500000 ns is reported as 12.5 ms.
    if (lock_order::kChecked) st.counters["max_state_hold_ms"] = static_cast<double>(hold_ns) / 1e6;
}

// The numeric values are the benchmark arguments, cast back from range(0), and must agree with the
// order in the ArgName label.
enum class Route { Load, Save, Replace };

void BM_DocumentRouteOverBareJson(benchmark::State& st) {
    const Route route = static_cast<Route>(st.range(0));
    Bench& b = bench();
    if (!b.ok) return st.SkipWithError("the control server did not start or load the show");
    const json document = json::parse(b.text);
    const fs::path bare_target = b.folder / "bare.vexor";
    const std::string load_body = json{{"path", b.file.string()}}.dump();
    double reference_s = 0.0, route_s = 0.0;
    std::int64_t hold_ns = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        if (route == Route::Save) {
            if (!dump_and_fsync(document, bare_target)) return st.SkipWithError("bare save failed");
        } else {
            // Load's reference reads the file too, since the route gets only a path; Replace
            // starts from text in memory. The parsed value dies with this block, so freeing it
            // counts towards the reference.
            json parsed = json::parse(route == Route::Load ? read_file(b.file) : b.text);
            benchmark::DoNotOptimize(parsed);
        }
        reference_s += seconds_since(t0);

        // Reset after the reference and right before the request, so the maximum read back belongs
        // to this iteration; the running maximum is kept in hold_ns.
        lock_order::reset_hold_stats();
        t0 = Clock::now();
        int status = 0;
        switch (route) {
            case Route::Load: status = b.call("POST", "/api/project/load", load_body); break;
            case Route::Save: status = b.call("POST", "/api/project/save", "{}"); break;
            case Route::Replace: status = b.call("PUT", "/api/project/document", b.text); break;
        }
        const double took = seconds_since(t0);
        route_s += took;
        st.SetIterationTime(took);
        hold_ns = std::max(hold_ns, lock_order::max_hold_ns(LockRank::State));
        if (status != 200) return st.SkipWithError("the route failed");
        // Waits out the queued audio loads so they don't overlap the next iteration's reference.
        // It comes after the time is taken and is not part of route_ms.
        b.settle();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["route_ms"] = route_s / n * 1e3;
    st.counters["reference_ms"] = reference_s / n * 1e3;
    // A ratio of totals, in which the iteration count cancels. With 8 iterations, 1.2 s in the
    // route and 0.6 s in the reference give 150 ms, 75 ms and a ratio of 2.
    st.counters[route == Route::Load ? "load_over_parse"
                 : route == Route::Save ? "save_over_dump_fsync"
                                        : "replace_over_parse"] = route_s / reference_s;
    report_hold(st, hold_ns);
}
BENCHMARK(BM_DocumentRouteOverBareJson)
    ->ArgName("load0_save1_replace2")
    ->Arg(static_cast<int>(Route::Load))
    ->Arg(static_cast<int>(Route::Save))
    ->Arg(static_cast<int>(Route::Replace))
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// Takes a copy, so sorting leaves the caller's samples in order. Needs at least one sample. 300
// samples give index 285, 100 give index 95.
double p95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void BM_PatchItemRoundTrip(benchmark::State& st) {
    Bench& b = bench();
    if (!b.ok) return st.SkipWithError("the control server did not start or load the show");
    std::vector<double> patch_s, trivial_s;
    std::int64_t hold_ns = 0;
    int n = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        if (b.call("GET", "/api/preview") != 200) return st.SkipWithError("the trivial route failed");
        trivial_s.push_back(seconds_since(t0));

        // An item deep in the show: each patch walks most of it.
        const std::string body = json{{"displayName", fmt::format("Track {}", n)}, {"volume", 0.5 + (n % 5) * 0.1}}.dump();
        lock_order::reset_hold_stats();
        t0 = Clock::now();
        // The target cycles through 100 items: n = 0 patches cue-4998, n = 99 cue-4899, and n =
        // 100 cue-4998 again. The name in the body changes with n, so a repeated target still
        // receives a new value.
        const int status = b.call("PATCH", fmt::format("/api/project/items/cue-{}", kItems - 2 - n % 100), body,
                                  {{"X-VEXOR-Mutation-ID", fmt::format("m-{}", n)}});
        const double took = seconds_since(t0);
        hold_ns = std::max(hold_ns, lock_order::max_hold_ns(LockRank::State));
        if (status != 200) return st.SkipWithError("the patch failed");
        patch_s.push_back(took);
        st.SetIterationTime(took);
        ++n;
    }
    st.counters["patch_p95_ms"] = p95(patch_s) * 1e3;
    st.counters["trivial_p95_ms"] = p95(trivial_s) * 1e3;
    // The two percentiles are taken independently, so they need not come from the same iteration.
    st.counters["patch_p95_over_trivial"] = p95(patch_s) / p95(trivial_s);
    report_hold(st, hold_ns);
}
BENCHMARK(BM_PatchItemRoundTrip)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_AddItemRoundTrip(benchmark::State& st) {
    Bench& b = bench();
    if (!b.ok) return st.SkipWithError("the control server did not start or load the show");
    std::vector<double> add_s, trivial_s;
    double view_s = 0.0;
    std::int64_t hold_ns = 0;
    int n = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        if (b.call("GET", "/api/preview") != 200) return st.SkipWithError("the trivial route failed");
        trivial_s.push_back(seconds_since(t0));
        // The lookup's share: the whole view it walks.
        t0 = Clock::now();
        // The returned document is a temporary freed at the end of this statement, so view_s
        // includes its destruction. The hold statistics are reset afterwards, which keeps this
        // view's own lock time out of max_state_hold_ms.
        benchmark::DoNotOptimize(b.project->full_document());
        view_s += seconds_since(t0);

        const std::string uuid = fmt::format("added-{}", n++);
        const std::string body = json{{"item", {{"uuid", uuid}, {"type", "memo"}, {"displayName", uuid}}}}.dump();
        lock_order::reset_hold_stats();
        t0 = Clock::now();
        const int status = b.call("POST", "/api/project/items", body);
        const double took = seconds_since(t0);
        hold_ns = std::max(hold_ns, lock_order::max_hold_ns(LockRank::State));
        if (status != 200) return st.SkipWithError("the add failed");
        add_s.push_back(took);
        st.SetIterationTime(took);
        // Removes the item again, after time and hold were read, so each add meets a show of the
        // same size. It also lets a repeated run start again from added-0.
        if (b.call("DELETE", "/api/project/items/" + uuid) != 200) return st.SkipWithError("the delete failed");
    }
    st.counters["add_p95_ms"] = p95(add_s) * 1e3;
    st.counters["trivial_p95_ms"] = p95(trivial_s) * 1e3;
    st.counters["add_p95_over_trivial"] = p95(add_s) / p95(trivial_s);
    // A mean over the iterations, unlike the percentiles beside it, so it shows the lookup's rough
    // share and is not an exact part of add_p95_ms.
    st.counters["full_view_ms"] = view_s / static_cast<double>(st.iterations()) * 1e3;
    report_hold(st, hold_ns);
}
BENCHMARK(BM_AddItemRoundTrip)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so this benchmark needs an executable of its own.
BENCHMARK_MAIN();
