// Parsing and preparing a large show document, measured against the JSON
// library's bare parse of the same text in the same run.
//
// Reference: nlohmann::json::parse of the text. Measured: parse, then
// prepare_client_document (copy, one-shot migration, repair, defaults) and
// the walks subsystem 4 runs on adoption (for_each_item, the flat show
// order, the first playable item). Reported: prepare_over_parse, the time
// preparation adds as a multiple of the bare parse (target: at most 1), and
// the heap bytes held by the prepared document and at the peak of the work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <malloc.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document/item_walk.h"
#include "core/document/prepared_document.h"

namespace {

// Heap accounting for the memory figures, switched on only by the memory
// benchmark so that it does not weigh on the timed ones. Bytes are counted
// relative to the moment it is switched on.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count_allocated(void* p) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = g_live.fetch_add(size) + size;
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed)) count_allocated(p);
    return p;
}

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    if (g_counting.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
#pragma GCC diagnostic pop

namespace {

using nlohmann::json;
using tavrosen::core::project_file::PreparedDocument;

json audio_item(int n) {
    const std::string id = fmt::format("item-{}", n);
    json item = {
        {"uuid", id},
        {"type", "audio"},
        {"displayName", fmt::format("Cue {}", n)},
        {"color", "#2E7D32"},
        {"mediaPath", fmt::format("media/cue-{}.wav", n)},
        {"mediaFileName", fmt::format("cue-{}.wav", n)},
        {"duration", 30.0 + n % 200},
        {"volume", 0.8},
        {"playFade", 0.5},
        {"fadeOutDuration", 2.0},
        {"inPoint", 0.0},
        {"outPoint", 0.0},
        {"endBehavior", {{"action", n % 7 == 0 ? "loop" : "next"}}},
    };
    if (n % 10 == 0)
        item["customActions"] = json::array(
            {{{"timePoint", 5.0}, {"action", {{"type", "http-request"}, {"url", "http://127.0.0.1:9000/cue"}}}}});
    if (n % 25 == 0) item["startBehavior"] = {{"action", "play-index"}, {"targetIndex", {0, 1}}};
    return item;
}

// 5000 items: acts of scenes of cues (groups three deep), a cart of old
// slot bindings and unmarked cart-only items to migrate.
std::string generated_show_text() {
    json items = json::array();
    int n = 0;
    int groups = 0;
    while (n < 4800) {
        json act = {{"uuid", fmt::format("act-{}", groups)}, {"type", "group"}, {"children", json::array()}};
        ++groups;
        for (int s = 0; s < 4 && n < 4800; ++s) {
            json scene = {{"uuid", fmt::format("scene-{}", groups)}, {"type", "group"}, {"children", json::array()}};
            ++groups;
            json block = {{"uuid", fmt::format("block-{}", groups)}, {"type", "group"}, {"children", json::array()}};
            ++groups;
            for (int i = 0; i < 20 && n < 4800; ++i) scene["children"].push_back(audio_item(n++));
            for (int i = 0; i < 10 && n < 4800; ++i) block["children"].push_back(audio_item(n++));
            scene["children"].push_back(std::move(block));
            act["children"].push_back(std::move(scene));
        }
        items.push_back(std::move(act));
    }
    json cart_only = json::array();
    json bindings = json::array();
    json slot_keys = json::object();
    for (int i = 0; i < 200; ++i) {
        json item = audio_item(n++);
        bindings.push_back({{"slot", i}, {"itemUuid", item["uuid"]}});
        slot_keys[std::to_string(i)] = {{"key", fmt::format("F{}", i % 12 + 1)}};
        cart_only.push_back(std::move(item));
    }
    const json doc = {
        {"name", "Generated show"}, {"version", "2.0.0"},     {"folderPath", ""},
        {"items", std::move(items)}, {"cartItems", bindings}, {"cartSlotKeys", slot_keys},
        {"playbackKeys", json::object()}, {"cartOnlyItems", std::move(cart_only)},
        {"theme", {{"mode", "dark"}, {"accentColor", "#315FCF"}}},
        {"settings", {{"outputTarget", "live"}}}, {"createdAt", ""}, {"lastModified", 1772744820},
    };
    return doc.dump();
}

const std::string& show_text() {
    static const std::string text = generated_show_text();
    return text;
}

// Prepares a const input (copying it, as a document adopted from a request
// is) or a parsed value handed over (as a file that was just read).
template <typename Input>
std::size_t prepare_and_walk(Input&& parsed, PreparedDocument& prepared) {
    std::string error;
    if (!tavrosen::core::project_file::prepare_client_document(std::forward<Input>(parsed), std::nullopt, prepared,
                                                                error))
        std::abort();
    std::size_t visited = 0;
    tavrosen::core::for_each_item(prepared.document, [&](const json&, const std::string&) { ++visited; });
    visited += tavrosen::core::flat_item_uuids(prepared.document).size();
    visited += tavrosen::core::first_playable_item_uuid(prepared.document).size();
    return visited;
}

void BM_BareParse(benchmark::State& state) {
    const std::string& text = show_text();
    for (auto _ : state) {
        json parsed = json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndPrepare(benchmark::State& state) {
    const std::string& text = show_text();
    for (auto _ : state) {
        const json parsed = json::parse(text);
        PreparedDocument prepared;
        benchmark::DoNotOptimize(prepare_and_walk(parsed, prepared));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both phases timed in each iteration, so the ratio comes from one run.
// Argument 0: the parsed value is copied (const input); 1: handed over.
void BM_PrepareOverParse(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const bool hand_over = state.range(0) == 1;
    const std::string& text = show_text();
    double parse_s = 0;
    double prepare_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        json parsed = json::parse(text);
        const auto t1 = Clock::now();
        PreparedDocument prepared;
        if (hand_over)
            benchmark::DoNotOptimize(prepare_and_walk(std::move(parsed), prepared));
        else
            benchmark::DoNotOptimize(prepare_and_walk(std::as_const(parsed), prepared));
        const auto t2 = Clock::now();
        parse_s += std::chrono::duration<double>(t1 - t0).count();
        prepare_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(hand_over ? "handed over" : "copied");
    state.counters["parse_ms"] = parse_s / n * 1e3;
    state.counters["prepare_ms"] = prepare_s / n * 1e3;
    state.counters["prepare_over_parse"] = prepare_s / parse_s;
}

// Heap held by the prepared document once its parsed input is gone, and at
// the peak of parsing and preparing, both against the text's size.
void BM_MemoryOfHolding(benchmark::State& state) {
    const std::string& text = show_text();
    std::int64_t held = 0;
    std::int64_t peak = 0;
    std::int64_t parsed_bytes = 0;
    for (auto _ : state) {
        g_live.store(0);
        g_peak.store(0);
        g_counting.store(true);
        json parsed = json::parse(text);
        parsed_bytes = g_live.load();
        PreparedDocument prepared;
        benchmark::DoNotOptimize(prepare_and_walk(std::as_const(parsed), prepared));
        peak = g_peak.load();
        parsed = json();
        held = g_live.load();
        g_counting.store(false);
    }
    const double text_bytes = static_cast<double>(text.size());
    state.counters["text_bytes"] = text_bytes;
    state.counters["parsed_bytes"] = static_cast<double>(parsed_bytes);
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["held_over_text"] = static_cast<double>(held) / text_bytes;
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_over_text"] = static_cast<double>(peak) / text_bytes;
    state.counters["peak_over_parsed"] = static_cast<double>(peak) / static_cast<double>(parsed_bytes);
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareOverParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOfHolding)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
