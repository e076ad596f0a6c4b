// Dropouts under a full show on two real devices: 64 or 256 looping cues (a
// play-all group of looping items, each its own file and loop length)
// played by the real program, on its default meters (loudness on every
// cue), into a private PulseAudio daemon's two null sinks, the first the
// clock master, the second a follower, at the engine's ring sizes and the
// lowest device latency the README names.
// Reports per device the underruns (the server was late) and xruns (the
// host was) of GET /api/devices over the soak, which on an idle machine
// should be none, and the level each sink's monitor heard at the end.
// VEXOR_SOAK_SECONDS shortens the soak for a quick run (default 180 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/common_temp_dir.h"

#include "device_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

int soak_seconds() {
    const char* given = std::getenv("VEXOR_SOAK_SECONDS");
    const int seconds = given != nullptr ? std::atoi(given) : 0;
    return seconds > 0 ? seconds : 180;
}

// The show: its one item, group "G", plays all its children together, each a looping
// tone of its own pitch and length (2 to 4.5 s, so the loops wrap at
// different blocks), quiet enough that all of them stay below the limiter.
fs::path write_show(const fs::path& dir, int cues) {
    fs::create_directories(dir / "media");
    json children = json::array();
    for (int i = 0; i < cues; ++i) {
        const std::string file = fmt::format("media/loop{}.wav", i);
        // The 64 cues' lengths and pitches, spread over as many cues.
        const double step = 64.0 / cues;
        if (bench::device::write_tone(dir / file, 2.0 + 0.04 * step * i, 200.0 + 25.0 * step * i).empty()) return {};
        children.push_back({{"uuid", fmt::format("L{}", i)},
                            {"type", "audio"},
                            {"mediaPath", file},
                            {"volume", 1.28 / cues},
                            {"endBehavior", {{"action", "loop"}}}});
    }
    const json group = {{"uuid", "G"}, {"type", "group"}, {"startBehavior", {{"action", "play-all"}}},
                        {"children", children}};
    const fs::path project = dir / "soak.vexor";
    std::ofstream(project) << json{{"name", "Soak"}, {"items", json::array({group})}}.dump();
    return project;
}

std::size_t count_cues(bench::device::Program& program, const char* key, const json& value) {
    const json cues = bench::device::get(program.port(), "/api/cues");
    std::size_t n = 0;
    if (cues.is_array())
        for (const json& cue : cues)
            if (cue.contains(key) && cue.at(key) == value) ++n;
    return n;
}

void BM_SoakTwoDevices(benchmark::State& state) {
    using bench::device::require;
    if (!require(state, tavrosen::test::PulseServer::missing_reason().empty(), "no PulseAudio")) return;
    tavrosen::test::TempDir dir;
    tavrosen::test::PulseServer pulse({"vexor_a", "vexor_b"});
    if (!require(state, pulse.ok(), pulse.error())) return;
    bench::device::Program program(dir);
    if (!require(state, program.up(), "the server did not start")) return;
    const int cues = static_cast<int>(state.range(1));
    const fs::path project = write_show(dir / "show", cues);
    const json loaded = bench::device::post(program.port(), "/api/project/load", {{"path", project.string()}});
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        std::this_thread::sleep_for(100ms);
        ready = count_cues(program, "file_loaded", true) == static_cast<std::size_t>(cues);
    }
    if (!require(state, ready, "the show's cues did not load: " + loaded.dump())) return;
    const double latency_ms = static_cast<double>(state.range(0));
    bench::device::request_json(program.port(), "PATCH", "/api/project/settings", {{"deviceLatencyMs", latency_ms}});
    // The first device opened is the clock master.
    program.close_open_devices();
    if (!require(state, !program.open_device("vexor_a", 0).empty() && !program.open_device("vexor_b", 2).empty(),
                 "the server did not open both sinks"))
        return;
    std::this_thread::sleep_for(2s);
    const std::string played = bench::device::http_request(program.port(), "POST", "/api/project/items/by-index/0", "");
    // The cues play on masters 0 and 1 (the clock master's) by default; a
    // mixer of the benchmark's own takes them to the follower's 2 and 3.
    const json mixer = bench::device::post(program.port(), "/api/mixers", {{"name", "Follower"}});
    if (!require(state, mixer.contains("id"), "the follower's mixer was not made")) return;
    for (int lane = 0; lane < 2; ++lane)
        bench::device::post(program.port(), "/api/routing/mixer_to_master",
                            {{"mixer", mixer.at("id")}, {"master_channel", 2 + lane}, {"lane", lane}});
    for (const json& cue : bench::device::get(program.port(), "/api/cues"))
        for (int channel = 0; channel < 2; ++channel)
            bench::device::post(program.port(), "/api/routing/item_to_mixer",
                                {{"cue", cue.at("id")}, {"source_channel", channel}, {"mixer", mixer.at("id")}, {"lane", channel}});
    std::this_thread::sleep_for(2s);  // every cue past its first block

    const auto by_name = [&] {
        std::map<std::string, json> out;
        for (const json& d : program.open_devices()) out[d.value("display_name", "")] = d;
        return out;
    };
    std::map<std::string, json> before, after;
    std::size_t playing = 0;
    for (auto _ : state) {
        before = by_name();
        std::this_thread::sleep_for(std::chrono::seconds(soak_seconds()));
        after = by_name();
        playing = count_cues(program, "transport", 1);
    }
    if (!require(state, playing == static_cast<std::size_t>(cues), "not every cue played on (the GO said " + played + ")")) return;
    state.counters["seconds"] = soak_seconds();
    state.counters["cues_playing"] = static_cast<double>(playing);
    for (const char* sink : {"vexor_a", "vexor_b"}) {
        const std::string tag = sink == std::string("vexor_a") ? "master_" : "follower_";
        const auto d = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first.find(sink) != std::string::npos; });
        if (!require(state, d != after.end() && before.count(d->first) != 0, std::string(sink) + " was not open at the end"))
            return;
        const json& b = before.at(d->first);
        const json& a = d->second;
        const auto delta = [&](const char* key) {
            return static_cast<double>(a.value(key, std::uint64_t{0}) - b.value(key, std::uint64_t{0}));
        };
        state.counters[tag + "underruns"] = delta("underrun_count");
        state.counters[tag + "underrun_frames"] = delta("underrun_frames");
        state.counters[tag + "xruns"] = delta("xrun_count");
        state.counters[tag + "is_clock_master"] = a.value("is_clock_master", false) ? 1.0 : 0.0;
        state.counters[tag + "latency_ms"] = a.value("device_latency_ms", 0.0);
        state.counters[tag + "ring_frames"] = a.value("ring_occupancy_frames", 0);
        state.counters[tag + "peak"] = tavrosen::test::channel_peak(pulse.record_monitor(sink, 0.5), 2, 0);
    }
    bench::device::post(program.port(), "/api/transport/stop_all", json::object());
}

// The lowest device latency the README names.
BENCHMARK(BM_SoakTwoDevices)
    ->ArgNames({"latency_ms", "cues"})
    ->Args({10, 64})
    ->Args({10, 256})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
