// What an idle cue costs, and what that costs its GO. An idle cue holds the
// head of its file in memory and no decoder; a cue kept open (as one armed
// next) holds both. Against the kept-open cues of the same run:
// - memory: the resident growth of 1,000 loaded cues of each kind, per cue;
// - GO: with a render thread on the 256-frame block clock and a decode
//   thread serving the playing cue as the engine's do, the time from play()
//   to the first rendered frame, the underruns of the first 300 ms, and the
//   longest decode-thread turn (for an idle cue, the one that reopens it)
//   against the 85 ms its head plays, the slowest reopen the decode thread
//   timed, and how many cues it found slower than their head allows.
// Rows: a 48 kHz WAV, and a 44.1 kHz MP3 (a decoder that probes and converts).
// BM_MidiInPointGo: GO on MIDI cues with an in point of 100 s against cues
// of the same file at 0 s, interleaved in one run, each primed where it
// starts as the show's load primes it: the first-frame times, and how many
// blocks the far in point adds (within one, as its head plays from memory).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "audio/decode/soundfont.h"
#include "audio/engine/playback_item.h"
#include "process_usage.h"

namespace {

using tavrosen::bench::raise_open_file_limit;
using tavrosen::bench::resident_kib;
namespace fs = std::filesystem;
using namespace tavrosen::audio;
using Clock = std::chrono::steady_clock;

constexpr int kMemoryCues = 1000;
constexpr int kGoCues = 40;
constexpr std::uint64_t kBlock = 256;
constexpr std::uint32_t kRate = 48000;

std::vector<std::shared_ptr<PlaybackItem>> load_cues(const fs::path& file, int count, bool keep_open,
                                                     const std::string& prefix) {
    std::vector<std::shared_ptr<PlaybackItem>> cues;
    for (int n = 0; n < count; ++n) {
        PlaybackItemDesc desc;
        desc.id = CueId(prefix + std::to_string(n));
        desc.path = file;
        desc.sample_rate = kRate;
        desc.block_frames = kBlock;
        desc.close_decoder_when_idle = true;
        auto item = std::make_shared<PlaybackItem>(desc);
        item->keep_decoder_open(keep_open);
        // As the server meters by default ("LUFS").
        item->set_loudness_metering(true);
        if (!item->load()) return {};
        item->prime(2.0, 0.0);
        item->close_when_idle();  // the decode thread's turn for a stopped cue
        cues.push_back(std::move(item));
    }
    return cues;
}

struct GoFigures {
    std::vector<double> first_frame_ms;
    double longest_turn_ms = 0.0;
    std::uint64_t underruns = 0;
};

// GOs each cue in turn under a render and a decode thread.
GoFigures go_each(const std::vector<std::shared_ptr<PlaybackItem>>& cues) {
    GoFigures figures;
    std::atomic<PlaybackItem*> current{nullptr};
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> first_frame_ns{0};
    std::atomic<std::int64_t> longest_turn_ns{0};
    std::thread render([&] {
        std::vector<float> left(kBlock), right(kBlock);
        float* outs[] = {left.data(), right.data()};
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * kBlock / kRate);
        auto next = Clock::now();
        while (running.load()) {
            next += period;
            std::this_thread::sleep_until(next);
            PlaybackItem* item = current.load();
            if (item == nullptr) continue;
            if (item->render_block(outs, 2, kBlock) > 0 && first_frame_ns.load() == 0)
                first_frame_ns.store(Clock::now().time_since_epoch().count());
        }
    });
    std::thread decode([&] {
        while (running.load()) {
            PlaybackItem* item = current.load();
            const TransportState s = item != nullptr ? item->transport_state() : TransportState::Stopped;
            if (s != TransportState::Playing && s != TransportState::FadingIn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto start = Clock::now();
            const bool added = item->service_read_ahead(1);
            const std::int64_t took = (Clock::now() - start).count();
            if (took > longest_turn_ns.load()) longest_turn_ns.store(took);
            if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (const auto& cue : cues) {
        const std::uint64_t underruns = cue->stats().underruns;
        first_frame_ns.store(0);
        current.store(cue.get());
        const auto go = Clock::now();
        cue->play();
        while (first_frame_ns.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        figures.first_frame_ms.push_back(static_cast<double>(first_frame_ns.load() - go.time_since_epoch().count()) /
                                         1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        current.store(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        figures.underruns += cue->stats().underruns - underruns;
        cue->stop_now();
    }
    running.store(false);
    render.join();
    decode.join();
    figures.longest_turn_ms = static_cast<double>(longest_turn_ns.load()) / 1e6;
    return figures;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_IdleCues(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    raise_open_file_limit();
    const bool mp3 = state.range(0) != 0;
    const fs::path dir = fs::temp_directory_path() / ("vexor-idle-cue-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / (mp3 ? "cue.mp3" : "cue.wav");
    const std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.3*sin(2*PI*440*t)|") +
                            "0.3*sin(2*PI*554*t):s=" + (mp3 ? "44100" : "48000") + ":d=20\" " +
                            (mp3 ? "-c:a libmp3lame -b:a 192k '" : "-c:a pcm_s16le '") + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    for (auto _ : state) {
        malloc_trim(0);
        const double before = resident_kib();
        auto idle = load_cues(file, kMemoryCues, false, "idle-");
        const double with_idle = resident_kib();
        auto open = load_cues(file, kMemoryCues, true, "open-");
        const double with_open = resident_kib();
        if (idle.empty() || open.empty()) {
            state.SkipWithError("the cues did not load");
            return;
        }
        const auto parked = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->decoder_parked(); });
        state.counters["idle_closed"] = static_cast<double>(parked) / kMemoryCues;
        const double idle_kib = (with_idle - before) / kMemoryCues;
        const double open_kib = (with_open - with_idle) / kMemoryCues;
        state.counters["kib_per_idle_cue"] = idle_kib;
        state.counters["kib_per_open_cue"] = open_kib;
        state.counters["x_open_idle_kib"] = idle_kib > 0 ? open_kib / idle_kib : 0.0;
        std::int64_t slowest_open = 0;
        for (const auto& c : idle) slowest_open = std::max(slowest_open, c->open_time_ns());
        state.counters["slowest_open_at_load_ms"] = static_cast<double>(slowest_open) / 1e6;

        idle.resize(kGoCues);
        open.resize(kGoCues);
        const GoFigures from_idle = go_each(idle);
        const GoFigures from_open = go_each(open);
        const double block_ms = 1000.0 * kBlock / kRate;
        state.counters["idle_go_first_frame_p50_ms"] = percentile(from_idle.first_frame_ms, 0.5);
        state.counters["idle_go_first_frame_max_ms"] = percentile(from_idle.first_frame_ms, 1.0);
        state.counters["open_go_first_frame_p50_ms"] = percentile(from_open.first_frame_ms, 0.5);
        state.counters["open_go_first_frame_max_ms"] = percentile(from_open.first_frame_ms, 1.0);
        state.counters["idle_minus_open_max_blocks"] =
            (percentile(from_idle.first_frame_ms, 1.0) - percentile(from_open.first_frame_ms, 1.0)) / block_ms;
        state.counters["idle_underruns"] = static_cast<double>(from_idle.underruns);
        state.counters["open_underruns"] = static_cast<double>(from_open.underruns);
        state.counters["idle_longest_turn_ms"] = from_idle.longest_turn_ms;
        state.counters["open_longest_turn_ms"] = from_open.longest_turn_ms;
        // The reopens the decode thread timed on each GO, and the cues that
        // keep their decoder from then on for one slower than the head allows.
        std::int64_t slowest_reopen = 0;
        std::size_t slow = 0;
        for (const auto& c : idle) {
            slowest_reopen = std::max(slowest_reopen, c->slowest_reopen_ns());
            slow += c->reopens_slowly() ? 1 : 0;
        }
        state.counters["idle_slowest_reopen_ms"] = static_cast<double>(slowest_reopen) / 1e6;
        state.counters["idle_reopens_slowly"] = static_cast<double>(slow);
        const double head_ms = block_ms * PlaybackItem::kReadAheadBlocks;
        state.counters["x_head_over_reopen"] = from_idle.longest_turn_ms > 0 ? head_ms / from_idle.longest_turn_ms : 0;
        for (auto& c : idle) c->unload();
        for (auto& c : open) c->unload();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_IdleCues)->ArgName("mp3")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A Standard MIDI File of one chord a second for `seconds` (480 ticks a
// quarter at 120 bpm): notes all through, so a far in point has a long way
// to render for a player that renders its way there.
std::string chord_file(int seconds) {
    std::string track("\x00\xC0\x00", 3);
    for (int i = 0; i < seconds; ++i) {
        const char key = static_cast<char>(60 + i % 5);
        const char third = static_cast<char>(key + 4);
        const char on[] = {0x00, char(0x90), key, 80, 0x00, char(0x90), third, 80};
        const char off[] = {char(0x87), 0x40, char(0x80), key, 0, 0x00, char(0x80), third, 0};
        track.append(on, sizeof on).append(off, sizeof off);
    }
    track.append("\x00\xFF\x2F\x00", 4);
    std::string file("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xE0MTrk", 18);
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(track.size() >> shift));
    return file + track;
}

void BM_MidiInPointGo(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    if (!find_soundfont()) {
        state.SkipWithError("no SoundFont");
        return;
    }
    constexpr int kPairs = 10;
    constexpr double kFarInPoint = 100.0;
    const fs::path dir = fs::temp_directory_path() / ("vexor-midi-go-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "chords.mid";
    {
        const std::string bytes = chord_file(130);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            if (out != nullptr) std::fclose(out);
            state.SkipWithError("the MIDI file could not be written");
            return;
        }
        std::fclose(out);
    }
    for (auto _ : state) {
        // In turn: one at 0 s, one at 100 s.
        std::vector<std::shared_ptr<PlaybackItem>> cues;
        for (int n = 0; n < 2 * kPairs; ++n) {
            PlaybackItemDesc desc;
            desc.id = CueId("midi-" + std::to_string(n));
            desc.path = file;
            desc.sample_rate = kRate;
            desc.block_frames = kBlock;
            desc.close_decoder_when_idle = true;
            auto item = std::make_shared<PlaybackItem>(desc);
            if (!item->load()) {
                state.SkipWithError("the MIDI cues did not load");
                return;
            }
            const double in_point = n % 2 == 0 ? 0.0 : kFarInPoint;
            item->set_out_point_seconds(in_point + 24.0);
            item->prime(2.0, in_point);
            item->close_when_idle();
            cues.push_back(std::move(item));
        }
        const GoFigures figures = go_each(cues);
        std::vector<double> at_zero, far;
        for (std::size_t i = 0; i < figures.first_frame_ms.size(); ++i)
            (i % 2 == 0 ? at_zero : far).push_back(figures.first_frame_ms[i]);
        const double block_ms = 1000.0 * kBlock / kRate;
        state.counters["in_0_first_frame_p50_ms"] = percentile(at_zero, 0.5);
        state.counters["in_0_first_frame_max_ms"] = percentile(at_zero, 1.0);
        state.counters["in_100_first_frame_p50_ms"] = percentile(far, 0.5);
        state.counters["in_100_first_frame_max_ms"] = percentile(far, 1.0);
        state.counters["in_100_minus_in_0_max_blocks"] = (percentile(far, 1.0) - percentile(at_zero, 1.0)) / block_ms;
        state.counters["underruns"] = static_cast<double>(figures.underruns);
        for (auto& c : cues) c->unload();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_MidiInPointGo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
