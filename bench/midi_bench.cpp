// MIDI rendering speed: a one-minute General MIDI arrangement (eight
// melodic channels in four-note chords, a drum pattern) rendered through
// the MIDI backend and the default SoundFont at 48000 Hz stereo, with real
// time as the reference: "x_realtime" is audio seconds per wall second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/soundfont.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void vlq(Bytes& out, std::uint32_t v) {
    std::uint8_t tmp[4];
    int n = 0;
    do {
        tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n--) out.push_back(static_cast<std::uint8_t>(tmp[n] | (n ? 0x80 : 0)));
}

// 120 beats at 120 bpm, 480 ticks per quarter, one track.
Bytes arrangement() {
    Bytes ev;
    const int programs[8] = {0, 24, 48, 56, 19, 33, 73, 88};
    for (int ch = 0; ch < 8; ++ch) {
        vlq(ev, 0);
        ev.insert(ev.end(), {static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(programs[ch])});
    }
    const int chord[4] = {0, 4, 7, 11};
    for (int beat = 0; beat < 120; ++beat) {
        const int root = 48 + (beat / 4 % 4) * 2;
        for (int ch = 0; ch < 8; ++ch) {
            for (int k : chord) {
                vlq(ev, 0);
                ev.insert(ev.end(), {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(root + k + ch % 3 * 12), 80});
            }
        }
        for (int drum : {36, 42}) {
            vlq(ev, 0);
            ev.insert(ev.end(), {0x99, static_cast<std::uint8_t>(drum), 100});
        }
        for (int ch = 0; ch < 8; ++ch) {
            for (int k : chord) {
                vlq(ev, ch == 0 && k == 0 ? 480 : 0);
                ev.insert(ev.end(), {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(root + k + ch % 3 * 12), 0});
            }
        }
    }
    vlq(ev, 0);
    ev.insert(ev.end(), {0xFF, 0x2F, 0x00});
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const auto size = static_cast<std::uint32_t>(ev.size());
    for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    file.insert(file.end(), ev.begin(), ev.end());
    return file;
}

void BM_MidiRender(benchmark::State& state) {
    if (!tavrosen::audio::find_soundfont()) {
        state.SkipWithError("no SoundFont");
        return;
    }
    const fs::path file = fs::temp_directory_path() / ("vexor-midi-bench-" + std::to_string(::getpid()) + ".mid");
    {
        const Bytes bytes = arrangement();
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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
