// Mirroring a generated 500-item show (250 WAV and 250 MP3 items of 10 s,
// stereo) onto the null backend through the background pass, against the
// reference measured in the same run: the sum of the same files' single-item
// loads, one after another (the work of one load task: the regular-file
// test, the engine load and the metadata read). "speedup" is the reference
// over the pass's wall time; "speedup_per_worker" divides it by the worker
// window W (one fewer than the hardware threads, at least one), and the bar
// is 0.6 for the machine's own window (row window:0; the rows with a fixed
// window show how the pass scales). "max_state_hold_ms" is the longest hold of the state mutex during
// the pass (builds with VEXOR_LOCK_CHECKS measure it; the goal is under 5).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/backend/null_backend.h"
#include "audio/decode/local_media_file.h"
#include "audio/engine/audio_engine.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "core/document/task_window.h"
#include "meta/metadata_reader.h"
#include "support/core_document_probe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace tavrosen;

constexpr int kItems = 500;
constexpr double kSeconds = 10.0;
constexpr double kBarPerWorker = 0.6;

bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 16-bit stereo PCM at 48 kHz: two tones.
void write_wav(const fs::path& path, double seconds) {
    const std::uint32_t rate = 48000, channels = 2;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * channels * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    out.write("data", 4);
    u32(frames * channels * 2);
    for (std::uint32_t n = 0; n < frames; ++n)
        for (std::uint32_t c = 0; c < channels; ++c)
            u16(static_cast<std::uint16_t>(
                static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * 440.0 * (c + 1) * n / rate))));
}

// The show's files: one WAV and one MP3, each linked under 250 names.
class ShowFiles {
public:
    ShowFiles() {
        char pattern[] = "/tmp/vexor-mirror-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        const fs::path wav = dir_ / "source.wav";
        const fs::path mp3 = dir_ / "source.mp3";
        write_wav(wav, kSeconds);
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", "libmp3lame", "-b:a",
                  "192k", mp3.string()}))
            return;
        for (int i = 0; i < kItems; ++i) {
            const bool is_wav = i % 2 == 0;
            fs::path link = dir_ / ("item" + std::to_string(i) + (is_wav ? ".wav" : ".mp3"));
            fs::create_hard_link(is_wav ? wav : mp3, link);
            files_.push_back(std::move(link));
        }
    }
    ~ShowFiles() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const std::vector<fs::path>& files() const { return files_; }

private:
    fs::path dir_;
    std::vector<fs::path> files_;
};

std::unique_ptr<audio::AudioEngine> null_engine() {
    std::vector<audio::NullDeviceSpec> devices;
    std::string error;
    audio::parse_null_devices("Main Out,default", devices, error);
    return std::make_unique<audio::AudioEngine>(audio::EngineConfig{},
                                                std::make_unique<audio::NullBackend>(std::move(devices)));
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void BM_MirrorShowAgainstSingleLoads(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    raise_open_file_limit();
    static const ShowFiles show;
    if (show.files().size() != static_cast<std::size_t>(kItems)) {
        state.SkipWithError("could not make the show's media (ffmpeg program?)");
        return;
    }
    json document = core::default_empty_document();
    for (int i = 0; i < kItems; ++i)
        document["items"].push_back(
            {{"type", "audio"}, {"uuid", "item" + std::to_string(i)}, {"mediaPath", show.files()[i].string()}});

    // 0: the machine's own window; other rows fix it to show the scaling.
    core::set_mirror_worker_window(static_cast<std::size_t>(state.range(0)));
    const std::size_t window = core::mirror_worker_window();
    double reference_s = 0.0, mirror_s = 0.0;
    std::int64_t max_hold_ns = 0;
    for (auto _ : state) {
        // Reference: each file loaded alone.
        {
            auto engine = null_engine();
            std::vector<audio::CueId> loaded;
            reference_s = 0.0;
            for (const fs::path& file : show.files()) {
                const auto t0 = Clock::now();
                if (audio::is_local_media_file(file)) {
                    const audio::CueId id = engine->load_cue_no_route(file);
                    if (!id.empty()) (void)meta::read_metadata(file);
                    loaded.push_back(id);
                }
                reference_s += std::chrono::duration<double>(Clock::now() - t0).count();
            }
            for (const audio::CueId& id : loaded) engine->unload_cue(id);
        }
        // The background pass over the same files.
        {
            auto engine = null_engine();
            core::ProjectState project(*engine);
            test::DocumentProbe probe(project.document());
            core::lock_order::reset_hold_stats();
            const auto t0 = Clock::now();
            probe.adopt_document(document);
            project.document().join_background_mirror();
            mirror_s = std::chrono::duration<double>(Clock::now() - t0).count();
            max_hold_ns = core::lock_order::max_hold_ns(core::LockRank::State);
            if (project.audio_readiness()["loaded"] != kItems) {
                state.SkipWithError("the pass did not load every item");
                return;
            }
            state.SetIterationTime(mirror_s);
        }
    }
    const double speedup = reference_s / mirror_s;
    state.counters["single_loads_sum_s"] = reference_s;
    state.counters["mirror_s"] = mirror_s;
    state.counters["workers"] = static_cast<double>(window);
    state.counters["speedup"] = speedup;
    state.counters["speedup_per_worker"] = speedup / static_cast<double>(window);
    state.counters["bar_per_worker"] = kBarPerWorker;
    state.counters["max_state_hold_ms"] = static_cast<double>(max_hold_ns) / 1e6;
    core::set_mirror_worker_window(0);
    if (!core::lock_order::kChecked) state.SetLabel("state mutex hold not measured: built without VEXOR_LOCK_CHECKS");
}
BENCHMARK(BM_MirrorShowAgainstSingleLoads)
    ->ArgName("window")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
