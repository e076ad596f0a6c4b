// Resident memory of a large show: 1000 stereo MP3 cues loaded and primed
// with their 16 blocks of read-ahead, as the project loader leaves them
// (2 s of pre-roll requested, capped at 16 blocks), with the source meters
// the engine gives every cue. Reference: the 512 MiB budget; "x_budget"
// above 1 meets it. One row at 48 kHz (no rate conversion) and one at
// 44.1 kHz (every cue converts to the 48 kHz mix rate).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "audio/engine/playback_item.h"
#include "process_usage.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrosen::audio;

constexpr int kCues = 1000;
constexpr double kBudgetMiB = 512.0;

double resident_mib() { return tavrosen::bench::resident_kib() / 1024.0; }

void BM_PrimedCuesResidentMemory(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    tavrosen::bench::raise_open_file_limit();
    const int rate = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("vexor-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "cue.mp3";
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs="
                            "0.3*sin(2*PI*440*t)|0.3*sin(2*PI*554*t):s=" + std::to_string(rate) +
                            ":d=180\" -c:a libmp3lame -b:a 192k '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    double grown = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        // What an earlier row freed goes back to the system first.
        ::malloc_trim(0);
        const double before = resident_mib();
        std::vector<std::shared_ptr<PlaybackItem>> cues;
        cues.reserve(kCues);
        for (int i = 0; i < kCues; ++i) {
            PlaybackItemDesc desc;
            desc.id = CueId(std::to_string(i));
            desc.path = file;
            auto item = std::make_shared<PlaybackItem>(desc);
            if (!item->load() || !item->prime(2.0, 0.0)) {
                state.SkipWithError("a cue did not load (open-file limit?)");
                return;
            }
            cues.push_back(std::move(item));
        }
        total = resident_mib();
        grown = total - before;
    }
    state.counters["resident_mib"] = total;
    state.counters["per_cue_kib"] = grown * 1024.0 / kCues;
    state.counters["x_budget"] = total > 0 ? kBudgetMiB / total : 0.0;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_PrimedCuesResidentMemory)->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
