// Waveform and loudness analysis of a 10-minute stereo MP3 (1000 buckets,
// integrated loudness and true peak), each figure a ratio against a
// reference measured in the same run on the same file:
//  - the analysis against `ffmpeg -i FILE -af ebur128=peak=true -f null -`:
//    "ratio_to_ffmpeg" is our wall time over the reference's (at most 1.0 is
//    the target);
//  - GET "/api/waveform_path" (analysed afresh on every request) against the
//    bare analysis: "ratio_to_analysis" is the round trip over the analysis;
//  - POST "/api/waveform_generate" until its "waveform_ready" push reaches a
//    WebSocket client, cold (force) and then from the cache beside the
//    project: "cached_over_cold" is the cached round trip over the cold one;
//  - the p99 of an item PATCH while 24 (and 40) reads of
//    "/api/waveform_path" of the file run, against its p99 with nothing else running: "p99_ratio" is
//    the loaded p99 over the idle one (at most 2.0 is the target: an edit
//    never waits for an analysis).
// The control server runs in this process on the null audio backend, on
// loopback.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "meta/waveform.h"
#include "net/control_server.h"
#include "support/net_test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program with its output discarded; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ten minutes of programme-like material: pink noise under two tones that
// swell and fade, 44100 Hz stereo, 192 kbit/s, in a folder that also serves
// as the project's (its waveform cache goes there). Removed at exit.
class ProgrammeFile {
public:
    ProgrammeFile() {
        char pattern[] = "/tmp/vexor-waveform-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        const fs::path file = dir_ / "programme.mp3";
        const std::string tones =
            "aevalsrc=exprs=0.3*sin(2*PI*220*t)*(0.5+0.5*sin(2*PI*0.05*t))|"
            "0.3*sin(2*PI*330*t)*(0.5+0.5*cos(2*PI*0.07*t)):s=44100:d=600";
        if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tones, "-f", "lavfi", "-i",
                 "anoisesrc=color=pink:amplitude=0.2:r=44100:d=600", "-filter_complex",
                 "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0", "-c:a", "libmp3lame",
                 "-b:a", "192k", file.string()})) {
            file_ = file;
        }
    }
    ~ProgrammeFile() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const fs::path& file() const { return file_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path file_;
};

const ProgrammeFile& programme() {
    static const ProgrammeFile instance;
    return instance;
}

const fs::path& ten_minute_mp3() {
    return programme().file();
}

void BM_AnalysisVsFfmpegEbur128(benchmark::State& state) {
    const fs::path& file = ten_minute_mp3();
    if (file.empty()) {
        state.SkipWithError("could not make the test file with the ffmpeg program");
        return;
    }
    double ours = 0.0;
    double reference = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const tavrosen::meta::Waveform w = tavrosen::meta::compute_waveform(file, 1000);
        const auto t1 = Clock::now();
        const bool ok = run({"ffmpeg", "-i", file.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
        const auto t2 = Clock::now();
        if (!w.ok || !w.integrated_lufs || !w.true_peak_dbtp || !ok) {
            state.SkipWithError("analysis or reference failed");
            return;
        }
        const double ours_s = std::chrono::duration<double>(t1 - t0).count();
        ours += ours_s;
        reference += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(ours_s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["analysis_s"] = ours / n;
    state.counters["ffmpeg_ebur128_s"] = reference / n;
    state.counters["ratio_to_ffmpeg"] = ours / reference;
}
BENCHMARK(BM_AnalysisVsFfmpegEbur128)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A control server over its own engine and project, with the project file
// in the programme's folder and one WebSocket client for the pushes.
struct Server {
    Server() {
        tavrosen::net::ControlServerConfig config;
        config.port = 0;
        config.access_token = kToken;
        project.set_project_file_path(programme().dir() / "show.vexor");
        server = std::make_unique<tavrosen::net::ControlServer>(engine, project, config);
        if (!server->start()) return;
        ws = std::make_unique<tavrosen::test::WsClient>(port(), "/ws", headers());
        ok = ws->open();
    }
    std::uint16_t port() const { return server->listening_port(); }
    static tavrosen::test::Headers headers() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

    // Seconds from the request until its waveform push arrives; -1 on failure.
    double generate(bool force) {
        const auto t0 = Clock::now();
        const nlohmann::json body = {{"path", ten_minute_mp3().string()}, {"item_uuid", "programme"}, {"force", force}};
        if (tavrosen::test::http_request(port(), "POST", "/api/waveform_generate", headers(), body.dump()).status !=
            200)
            return -1.0;
        // The push loop's snapshot, meters and other patches come between.
        const auto deadline = t0 + std::chrono::minutes(2);
        while (Clock::now() < deadline) {
            const tavrosen::test::WsFrame frame = ws->read_frame(std::chrono::minutes(2));
            const nlohmann::json push = nlohmann::json::parse(frame.payload, nullptr, false);
            const std::string op = push.is_object() ? push.value("op", "") : "";
            if (op == "waveform_failed") return -1.0;
            if (op == "waveform_ready") return std::chrono::duration<double>(Clock::now() - t0).count();
        }
        return -1.0;
    }

    tavrosen::audio::AudioEngine engine;
    tavrosen::core::ProjectState project{engine};
    std::unique_ptr<tavrosen::net::ControlServer> server;
    std::unique_ptr<tavrosen::test::WsClient> ws;
    bool ok = false;
};

void BM_WaveformPathRouteVsAnalysis(benchmark::State& state) {
    const fs::path& file = ten_minute_mp3();
    if (file.empty()) return state.SkipWithError("could not make the test file with the ffmpeg program");
    Server s;
    if (!s.ok) return state.SkipWithError("the control server did not start");
    const std::string target = "/api/waveform_path?path=" + file.string();
    double route = 0.0;
    double bare = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const tavrosen::meta::Waveform w = tavrosen::meta::compute_waveform(file, 1000);
        const auto t1 = Clock::now();
        const auto res = tavrosen::test::http_request(s.port(), "GET", target, Server::headers());
        const auto t2 = Clock::now();
        if (!w.ok || res.status != 200) return state.SkipWithError("analysis or route failed");
        const double route_s = std::chrono::duration<double>(t2 - t1).count();
        bare += std::chrono::duration<double>(t1 - t0).count();
        route += route_s;
        state.SetIterationTime(route_s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["route_s"] = route / n;
    state.counters["analysis_s"] = bare / n;
    state.counters["ratio_to_analysis"] = route / bare;
}
BENCHMARK(BM_WaveformPathRouteVsAnalysis)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GenerateCachedVsCold(benchmark::State& state) {
    if (ten_minute_mp3().empty()) return state.SkipWithError("could not make the test file with the ffmpeg program");
    Server s;
    if (!s.ok) return state.SkipWithError("the control server did not start");
    double cold = 0.0;
    double cached = 0.0;
    for (auto _ : state) {
        const double c = s.generate(true);
        const double h = s.generate(false);
        if (c < 0 || h < 0) return state.SkipWithError("generate failed");
        cold += c;
        cached += h;
        state.SetIterationTime(h);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cold_s"] = cold / n;
    state.counters["cached_s"] = cached / n;
    state.counters["cached_over_cold"] = cached / cold;
}
BENCHMARK(BM_GenerateCachedVsCold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The 99th percentile of `count` item PATCHes, one after another, each on
// a fresh connection; -1 when one failed.
double patch_p99(Server& s, int count) {
    std::vector<double> seconds;
    tavrosen::test::Headers headers = Server::headers();
    headers.emplace_back("Content-Type", "application/json");
    for (int i = 0; i < count; ++i) {
        const std::string body = nlohmann::json{{"name", "take " + std::to_string(i)}}.dump();
        const auto t0 = Clock::now();
        const auto res = tavrosen::test::http_request(s.port(), "PATCH", "/api/project/items/patched", headers, body);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (res.status != 200) return -1.0;
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[static_cast<std::size_t>(0.99 * static_cast<double>(seconds.size() - 1))];
}

void BM_ItemPatchWhileWaveformReadsRun(benchmark::State& state) {
    const fs::path& file = ten_minute_mp3();
    if (file.empty()) return state.SkipWithError("could not make the test file with the ffmpeg program");
    Server s;
    if (!s.ok) return state.SkipWithError("the control server did not start");
    const nlohmann::json show = {{"items", {{{"uuid", "patched"}, {"type", "audio"}, {"name", "take"}}}}};
    if (!s.project.load_from_json(show)) return state.SkipWithError("the show did not load");
    constexpr int kPatches = 300;
    const int kReads = static_cast<int>(state.range(0));
    double idle = 0.0;
    double loaded = 0.0;
    int reads_left = 0;
    for (auto _ : state) {
        idle = patch_p99(s, kPatches);
        std::atomic<int> done{0};
        std::vector<std::future<int>> reads;
        for (int i = 0; i < kReads; ++i) {
            reads.push_back(std::async(std::launch::async, [&s, &file, &done, i] {
                // Each with its own bucket count: no read shares another's analysis.
                const std::string target =
                    "/api/waveform_path?buckets=" + std::to_string(1000 + i) + "&path=" + file.string();
                const int status = tavrosen::test::http_request(s.port(), "GET", target, Server::headers()).status;
                ++done;
                return status;
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reads are queued and running
        loaded = patch_p99(s, kPatches);
        reads_left = kReads - done.load();
        for (auto& r : reads) {
            if (r.get() != 200) return state.SkipWithError("a waveform read failed");
        }
        if (idle < 0 || loaded < 0) return state.SkipWithError("a PATCH failed");
        state.SetIterationTime(loaded);
    }
    state.counters["idle_p99_ms"] = idle * 1000.0;
    state.counters["loaded_p99_ms"] = loaded * 1000.0;
    state.counters["p99_ratio"] = loaded / idle;
    // Reads still running when the loaded PATCHes ended (the load was real).
    state.counters["reads_still_running"] = reads_left;
}
BENCHMARK(BM_ItemPatchWhileWaveformReadsRun)
    ->ArgName("readers")
    ->Arg(24)
    ->Arg(40)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // No sound card is needed or probed.
    ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
