// Decoding speed of the FFmpeg source, with the ffmpeg program decoding the
// same file in the same run as the reference:
//   decode throughput: a 10-minute 48 kHz stereo MP3 (CBR 192 kbit/s) and
//     FLAC read to the end as interleaved float; reference `ffmpeg -v quiet
//     -i FILE -f f32le -ac 2 -ar 48000 -y /dev/null`. "ratio" is the
//     program's time over ours (at least 0.8 is the target; "x_target" above
//     1 meets it). The 44.1 kHz MP3 row goes through the whole decoder with
//     its rate conversion to 48 kHz, for information.
//   load and prime: one cue of that MP3 opened and primed with its 16 blocks
//     of read-ahead (at the start, and at 5:00); reference: the program
//     opening the file and decoding the same 4096 frames. "ms" is ours.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "audio/decode/decoder.h"
#include "audio/decode/ffmpeg_source.h"
#include "audio/engine/playback_item.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrosen::audio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Files made once per run with the ffmpeg program, removed at exit.
struct Media {
    fs::path dir;
    fs::path mp3;
    fs::path mp3_44k;
    fs::path flac;
    bool ok = false;

    Media() {
        dir = fs::temp_directory_path() / ("vexor-decode-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        mp3 = dir / "ten-minutes.mp3";
        mp3_44k = dir / "ten-minutes-44k.mp3";
        flac = dir / "ten-minutes.flac";
        ok = make(mp3, 48000, "-c:a libmp3lame -b:a 192k") && make(mp3_44k, 44100, "-c:a libmp3lame -b:a 192k") &&
             make(flac, 48000, "-c:a flac");
    }
    ~Media() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Two tones with a little noise, so the codecs have something to code.
    static bool make(const fs::path& out, int rate, const std::string& codec) {
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs="
                                "0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*554*t)+0.05*(random(1)-0.5)"
                                ":s=" + std::to_string(rate) + ":d=600\" " + codec + " '" + out.string() + "'";
        return std::system(cmd.c_str()) == 0;
    }
};

Media& media() {
    static Media m;
    return m;
}

double time_ffmpeg_program(const fs::path& file, const std::string& extra = "") {
    const std::string cmd = "ffmpeg -nostdin -v quiet -i '" + file.string() + "' " + extra +
                            " -f f32le -ac 2 -ar 48000 -y /dev/null";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 0.0;
    return seconds_since(t0);
}

// Reads the file to its end, 4096 frames at a time; returns the frames.
std::uint64_t read_to_end(DataSource& source) {
    std::vector<float> buffer(4096 * source.format().channels);
    std::uint64_t total = 0;
    for (;;) {
        std::uint64_t got = 0;
        const Result r = source.read(buffer.data(), 4096, got);
        total += got;
        if (r != Result::Success) break;
    }
    return total;
}

void report_ratio(benchmark::State& state, double ours, double reference, double target) {
    state.counters["ours_s"] = ours;
    state.counters["ffmpeg_program_s"] = reference;
    state.counters["ratio"] = ours > 0 ? reference / ours : 0.0;
    if (target > 0) state.counters["x_target"] = ours > 0 ? reference / ours / target : 0.0;
}

void BM_FfmpegSourceThroughput(benchmark::State& state, fs::path Media::*file) {
    if (!media().ok) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    const fs::path path = media().*file;
    double ours = 0.0;
    double reference = 0.0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::unique_ptr<DataSource> source;
        if (ffmpeg_backend().open_file(path, source) != Result::Success) {
            state.SkipWithError("the FFmpeg source did not open the file");
            return;
        }
        frames = read_to_end(*source);
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        reference += time_ffmpeg_program(path);
    }
    state.counters["frames"] = static_cast<double>(frames);
    report_ratio(state, ours / state.iterations(), reference / state.iterations(), 0.8);
}

void BM_DecoderThroughputWithRateConversion(benchmark::State& state) {
    if (!media().ok) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    double ours = 0.0;
    double reference = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Decoder decoder;
        if (decoder.init_file(media().mp3_44k, decoder_config(2, 48000)) != Result::Success) {
            state.SkipWithError("the decoder did not open the file");
            return;
        }
        read_to_end(decoder);
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        reference += time_ffmpeg_program(media().mp3_44k);
    }
    report_ratio(state, ours / state.iterations(), reference / state.iterations(), 0.0);
}

void BM_LoadAndPrimeCue(benchmark::State& state) {
    if (!media().ok) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    const double start_sec = static_cast<double>(state.range(0));
    const double preroll = 16.0 * 256 / 48000;  // exactly 16 blocks
    double ours = 0.0;
    double reference = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        PlaybackItemDesc desc;
        desc.id = CueId("bench");
        desc.path = media().mp3;
        PlaybackItem item(desc);
        if (!item.load() || !item.prime(preroll, start_sec) || item.stats().buffered_blocks != 16) {
            state.SkipWithError("the cue did not load and prime");
            return;
        }
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        reference += time_ffmpeg_program(media().mp3, "-ss " + std::to_string(start_sec) + " -t 0.0853334");
    }
    state.counters["ours_ms"] = 1000.0 * ours / state.iterations();
    report_ratio(state, ours / state.iterations(), reference / state.iterations(), 0.0);
}

BENCHMARK_CAPTURE(BM_FfmpegSourceThroughput, mp3_10min_48k, &Media::mp3)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegSourceThroughput, flac_10min_48k, &Media::flac)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderThroughputWithRateConversion)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndPrimeCue)->Arg(0)->Arg(300)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
