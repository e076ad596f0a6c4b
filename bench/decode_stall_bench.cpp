// Decode-thread stalls as a WAV cue sees them. A small show plays on the
// null backend (the WAV cue and a MIDI cue, two devices) while one thing
// happens beside it; the figures are the longest gap between two blocks the
// decode thread added to the WAV cue ("gap_ms") and the cue's underruns.
// The reference is the same show with nothing happening ("quiet"), measured
// first in this run: "gap_x_quiet" is a scenario's gap over the quiet one.
// Bar: no underrun of the WAV cue; goal: a longest gap under 20 ms (the
// read-ahead holds 16 blocks, 85 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "audio/backend/null_backend.h"
#include "audio/decode/soundfont.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "meta/waveform.h"
#include "midi_arrangement.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavrosen::audio;

constexpr std::uint32_t kRate = 48000;

void write_sine_wav(const fs::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        pcm[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 660 * t));
    }
    auto u32 = [](std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = frames * 4;
    std::ofstream o(path, std::ios::binary);
    o.write("RIFF", 4);
    u32(o, 36 + bytes);
    o.write("WAVEfmt ", 8);
    u32(o, 16);
    u16(o, 1);
    u16(o, 2);
    u32(o, kRate);
    u32(o, kRate * 4);
    u16(o, 4);
    u16(o, 16);
    o.write("data", 4);
    u32(o, bytes);
    o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
}

// The media, made once per run.
struct Media {
    Media() : dir(fs::temp_directory_path() / ("vexor-stall-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        write_sine_wav(wav, 20.0);
        write_sine_wav(short_wav, 1.0);
        // A light arrangement: two channels of triads, cheap to play and
        // about 80 times real time to render, so a far seek takes seconds.
        tavrosen::bench::write_file(long_midi, tavrosen::bench::arrangement(300, 2, 3));  // 150 s
        tavrosen::bench::write_file(loop_midi, tavrosen::bench::arrangement(124, 2, 3));  // 62 s
        std::ofstream(playlist) << short_wav.filename().string() << "\n" << loop_midi.filename().string() << "\n";
    }
    ~Media() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    fs::path wav = dir / "tone.wav";
    fs::path short_wav = dir / "short.wav";
    fs::path long_midi = dir / "long.mid";
    fs::path loop_midi = dir / "loop.mid";
    fs::path playlist = dir / "show.m3u";
};

Media& media() {
    static Media m;
    return m;
}

double since_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The show: a looping WAV cue and a playing MIDI cue on "Main Out" (the
// clock master), with "Second" open beside it.
class Show {
public:
    Show() {
        tavrosen::Logger::set_min_level(tavrosen::LogLevel::Error);
        std::vector<NullDeviceSpec> specs;
        std::string error;
        parse_null_devices("Main Out,default;Second", specs, error);
        auto backend = std::make_unique<NullBackend>(std::move(specs), 1.0);
        backend_ = backend.get();
        engine_ = std::make_unique<AudioEngine>(EngineConfig{}, std::move(backend));
        engine_->start();
        second_ = engine_->open_device_matching("Second", 2);
        wav_ = load(media().wav);
        wav_->set_loop(true, 0.0);
        midi_ = load(media().long_midi);
        wav_->play();
        midi_->play();
        std::this_thread::sleep_for(500ms);  // settled: rings full, first gaps gone
    }
    ~Show() { engine_.reset(); }

    std::shared_ptr<PlaybackItem> load(const fs::path& path) {
        const CueId id = engine_->load_cue(path);
        return id.empty() ? nullptr : engine_->find_cue(id);
    }
    AudioEngine& engine() { return *engine_; }
    NullBackend& backend() { return *backend_; }

    std::uint64_t second_underruns() const {
        for (const DeviceInfo& d : engine_->enumerate_devices())
            if (d.id == second_.str()) return d.underrun_count;
        return 0;
    }

    // Runs `action` (on this thread) inside a measured window of at least
    // `window`, and reports the WAV cue's figures.
    template <typename Action>
    void measure(benchmark::State& state, std::chrono::milliseconds window, Action&& action) {
        wav_->take_longest_fill_gap_ns();
        const std::uint64_t wav_underruns = wav_->stats().underruns;
        const std::uint64_t midi_underruns = midi_->stats().underruns;
        const std::uint64_t second = second_underruns();
        const auto start = std::chrono::steady_clock::now();
        action();
        const double rest = static_cast<double>(window.count()) - since_ms(start);
        if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(rest));
        std::this_thread::sleep_for(300ms);  // and the aftermath
        const double gap_ms = static_cast<double>(wav_->take_longest_fill_gap_ns()) / 1e6;
        state.counters["gap_ms"] = gap_ms;
        state.counters["wav_underruns"] = static_cast<double>(wav_->stats().underruns - wav_underruns);
        state.counters["midi_underruns"] = static_cast<double>(midi_->stats().underruns - midi_underruns);
        state.counters["second_dev_underruns"] = static_cast<double>(second_underruns() - second);
        if (quiet_gap_ms() > 0) state.counters["gap_x_quiet"] = gap_ms / quiet_gap_ms();
        last_gap_ms_ = gap_ms;
    }

    double last_gap_ms() const { return last_gap_ms_; }
    static double& quiet_gap_ms() {
        static double gap = 0;
        return gap;
    }

private:
    NullBackend* backend_ = nullptr;
    std::unique_ptr<AudioEngine> engine_;
    DeviceId second_;
    std::shared_ptr<PlaybackItem> wav_;
    std::shared_ptr<PlaybackItem> midi_;
    double last_gap_ms_ = 0;
};

bool have_soundfont(benchmark::State& state) {
    if (find_soundfont()) return true;
    state.SkipWithError("no SoundFont");
    return false;
}

// The reference: the median of three quiet windows, so that one hiccup of a
// shared machine does not become the yardstick.
void BM_Quiet(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        std::vector<double> gaps;
        for (int i = 0; i < 3; ++i) {
            show.measure(state, 1500ms, [] {});
            gaps.push_back(show.last_gap_ms());
        }
        std::sort(gaps.begin(), gaps.end());
        Show::quiet_gap_ms() = gaps[1];
        state.counters["gap_ms"] = gaps[1];
        state.counters.erase("gap_x_quiet");
    }
}

void BM_OtherMidiCueSeeksTo120s(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        auto other = show.load(media().long_midi);
        other->prime(0.1, 0.0);
        other->play();
        double seek_ms = 0;
        show.measure(state, 1500ms, [&] {
            const auto t = std::chrono::steady_clock::now();
            other->seek_seconds(120.0);
            seek_ms = since_ms(t);
        });
        state.counters["seek_ms"] = seek_ms;
    }
}

void BM_MidiLoopWrapAt60s(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        auto looping = show.load(media().loop_midi);
        auto t = std::chrono::steady_clock::now();
        looping->set_loop(true, 60.0);
        state.counters["loop_set_ms"] = since_ms(t);
        looping->seek_seconds(63.5);  // the file ends at 64 s (62 s and its tail)
        looping->play();
        show.measure(state, 2500ms, [] {});
        const double position = looping->stats().position_seconds;
        state.counters["wrapped"] = position > 60.0 && position < 63.0 ? 1 : 0;
    }
}

void BM_WaveformOfAMidiFile(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        double analysis_ms = 0;
        show.measure(state, 1500ms, [&] {
            const auto t = std::chrono::steady_clock::now();
            std::thread worker([&] { tavrosen::meta::compute_waveform(media().long_midi, 1000, {}, {}); });
            worker.join();
            analysis_ms = since_ms(t);
        });
        state.counters["analysis_ms"] = analysis_ms;
    }
}

void BM_PlaylistBoundary(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        auto playlist = show.load(media().playlist);
        playlist->prime(0.1, 0.0);
        // A WAV entry of 1 s, then a MIDI entry: the boundary falls 1 s in.
        show.measure(state, 2500ms, [&] { playlist->play(); });
        state.counters["crossed"] = playlist->stats().position_seconds > 1.5 ? 1 : 0;
        state.counters["playlist_underruns"] = static_cast<double>(playlist->stats().underruns);
    }
}

void BM_StalledClockMaster(benchmark::State& state) {
    if (!have_soundfont(state)) return;
    for (auto _ : state) {
        Show show;
        show.measure(state, 2500ms, [&] {
            show.backend().stall("Main Out");
            std::this_thread::sleep_for(1500ms);
            show.backend().resume("Main Out");
        });
    }
}

// Each scenario three times over: the median, and the worst of the three.
void scenario(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Repetitions(3)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_Quiet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OtherMidiCueSeeksTo120s)->Apply(scenario);
BENCHMARK(BM_MidiLoopWrapAt60s)->Apply(scenario);
BENCHMARK(BM_WaveformOfAMidiFile)->Apply(scenario);
BENCHMARK(BM_PlaylistBoundary)->Apply(scenario);
BENCHMARK(BM_StalledClockMaster)->Apply(scenario);

}  // namespace

BENCHMARK_MAIN();
