// MIDI rendering speed: a one-minute General MIDI arrangement (eight
// melodic channels in four-note chords, a drum pattern) rendered through
// the MIDI backend and the default SoundFont at 48000 Hz stereo, with real
// time as the reference: "x_realtime" is audio seconds per wall second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/soundfont.h"
#include "midi_arrangement.h"

namespace {

namespace fs = std::filesystem;
using tavrosen::bench::Bytes;

void BM_MidiRender(benchmark::State& state) {
    if (!tavrosen::audio::find_soundfont()) {
        state.SkipWithError("no SoundFont");
        return;
    }
    const fs::path file = fs::temp_directory_path() / ("vexor-midi-bench-" + std::to_string(::getpid()) + ".mid");
    {
        tavrosen::bench::write_file(file, tavrosen::bench::arrangement(120));
    }
    std::vector<float> buffer(4096 * 2);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        tavrosen::audio::Decoder decoder;
        if (decoder.init_file(file, tavrosen::audio::decoder_config(2, 48000)) != tavrosen::audio::Result::Success) {
            state.SkipWithError("the MIDI file did not open");
            break;
        }
        for (;;) {
            std::uint64_t got = 0;
            const auto r = decoder.read(buffer.data(), 4096, got);
            frames += got;
            if (r != tavrosen::audio::Result::Success) break;
        }
        benchmark::ClobberMemory();
    }
    std::error_code ec;
    fs::remove(file, ec);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MidiRender)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
