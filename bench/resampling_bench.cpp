// What the two sample-rate converters cost and how they sound, each beside
// the libsamplerate converter it replaced, in the same run.
//
// Follower: a follower's clock adapter (ClockAdapter, the band-limited
// DriftResampler) against SRC_LINEAR, both at a fixed correction ("ppm"),
// fed as a device callback is: 256 stereo frames at a time.
// File: a cue's rate converter (RateConverter, libsoxr high quality)
// against SRC_SINC_FASTEST, 44.1 kHz material to 48 kHz, stereo.
//
// Cost: "ns_per_channel_s" is the time to convert one second of one
// channel; "x_replaced" is that over the replaced converter's in the same
// run. Quality, in process: a stepped sine sweep (a tone every 100 Hz, each
// through a fresh converter, analysed by FFT); "minus01db_hz" and
// "minus3db_hz" are the first tones whose level falls that far below the
// input's, "worst_spur_db" the highest bin besides each tone (up to 24 kHz)
// relative to it, over the tones to 20 kHz; "old_*" are the replaced
// converter's. Bars: a follower flat within 0.1 dB to 20 kHz with spurs at
// or below -100 dB; 44.1 kHz material -3 dB at or above 20.9 kHz.
#include <benchmark/benchmark.h>

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/decode/data_source.h"
#include "audio/decode/rate_converter.h"
#include "audio/dsp/clock_adapter.h"
#include "support/audio_spectrum.h"

namespace {

using namespace tavrosen::audio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 256;
constexpr std::size_t kAnalysed = 1 << 15;
// Spurs are taken from the tones of the audio band; the images of a tone
// near Nyquist land near Nyquist.
constexpr double kBandHz = 20000.0;

// A sine at a fixed rate, all channels alike, of a given length.
class SineSource final : public DataSource {
public:
    SineSource(double hz, std::uint32_t rate, std::uint32_t channels, std::uint64_t frames)
        : hz_(hz), rate_(rate), channels_(channels), frames_(frames) {}
    Result read(float* out, std::uint64_t count, std::uint64_t& got) override {
        got = std::min(count, frames_ - cursor_);
        if (out != nullptr)
            for (std::uint64_t i = 0; i < got; ++i) {
                const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz_ * static_cast<double>(cursor_ + i) / rate_));
                for (std::uint32_t c = 0; c < channels_; ++c) out[i * channels_ + c] = v;
            }
        cursor_ += got;
        return got > 0 ? Result::Success : Result::AtEnd;
    }
    Result seek(std::uint64_t frame) override {
        cursor_ = std::min(frame, frames_);
        return Result::Success;
    }
    DataFormat format() const override { return DataFormat{channels_, rate_}; }
    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }
    Result length(std::uint64_t& frames) const override {
        frames = frames_;
        return Result::Success;
    }
    bool length_is_exact() const override { return true; }

private:
    double hz_;
    std::uint32_t rate_, channels_;
    std::uint64_t frames_, cursor_ = 0;
};

std::vector<float> sine(double hz, double rate, std::size_t frames) {
    std::vector<float> x(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

// A converter run as the follower's callback runs it: out_frames stereo
// frames in blocks, from input, returning how much input it took.
struct FollowerPath {
    virtual ~FollowerPath() = default;
    virtual std::size_t play(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) = 0;
};

struct Ours final : FollowerPath {
    ClockAdapter adapter{2};
    explicit Ours(int ppm) { adapter.set_correction_ppm(ppm); }
    std::size_t play(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) override {
        std::size_t used = 0, made = 0;
        while (made < out_frames && used < in_frames) {
            const ClockAdapter::Result r = adapter.process(in + 2 * used, in_frames - used, out + 2 * made,
                                                           std::min(kBlock, out_frames - made));
            used += r.input_used;
            made += r.output_generated;
            if (r.input_used == 0 && r.output_generated == 0) break;
        }
        return used;
    }
};

struct Linear final : FollowerPath {
    SRC_STATE* state;
    double ratio;
    explicit Linear(int ppm) : ratio(1e6 / (1e6 + ppm)) {
        int error = 0;
        state = src_new(SRC_LINEAR, 2, &error);
    }
    ~Linear() override { src_delete(state); }
    std::size_t play(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) override {
        std::size_t used = 0, made = 0;
        while (made < out_frames && used < in_frames) {
            SRC_DATA d{};
            d.data_in = in + 2 * used;
            d.input_frames = static_cast<long>(in_frames - used);
            d.data_out = out + 2 * made;
            d.output_frames = static_cast<long>(std::min(kBlock, out_frames - made));
            d.src_ratio = ratio;
            if (src_process(state, &d) != 0) break;
            used += static_cast<std::size_t>(d.input_frames_used);
            made += static_cast<std::size_t>(d.output_frames_gen);
            if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
        }
        return used;
    }
};

struct Sweep {
    double minus01db_hz = 0.0, minus3db_hz = 0.0, worst_spur_db = -300.0;
};

// One tone after another, each through a fresh converter; conv returns the
// steady output (at least kAnalysed stereo frames) for a tone.
template <typename Convert>
Sweep sweep(double top_hz, double out_rate, double stretch, Convert conv) {
    Sweep s;
    s.minus01db_hz = s.minus3db_hz = top_hz;
    bool below01 = false, below3 = false;
    for (double hz = 100.0; hz <= top_hz; hz += 100.0) {
        const std::vector<float> out = conv(hz);
        const tavrosen::test::ToneAnalysis a =
            tavrosen::test::analyse_tone(out.data(), kAnalysed, 2, out_rate, hz * stretch, out_rate / 2.0);
        const double drop = a.level_db - 20.0 * std::log10(0.5);
        if (!below01 && drop < -0.1) {
            below01 = true;
            s.minus01db_hz = hz;
        }
        if (!below3 && drop < -3.0) {
            below3 = true;
            s.minus3db_hz = hz;
        }
        if (hz <= kBandHz) s.worst_spur_db = std::max(s.worst_spur_db, a.worst_spur_db);
    }
    return s;
}

template <typename Path>
Sweep follower_sweep(int ppm) {
    return sweep(23900.0, 48000.0, 1.0 + ppm * 1e-6, [&](double hz) {
        Path path(ppm);
        const std::vector<float> in = sine(hz, 48000.0, kAnalysed + 12000);
        std::vector<float> out(2 * (kAnalysed + 8192));
        path.play(in.data(), in.size() / 2, out.data(), out.size() / 2);
        out.erase(out.begin(), out.begin() + 2 * 8192);
        return out;
    });
}

void report(benchmark::State& state, const Sweep& ours, const Sweep& old, double ours_ns, double old_ns) {
    state.counters["ns_per_channel_s"] = ours_ns;
    state.counters["old_ns_per_channel_s"] = old_ns;
    state.counters["x_replaced"] = old_ns > 0 ? ours_ns / old_ns : 0.0;
    state.counters["minus01db_hz"] = ours.minus01db_hz;
    state.counters["minus3db_hz"] = ours.minus3db_hz;
    state.counters["worst_spur_db"] = ours.worst_spur_db;
    state.counters["old_minus01db_hz"] = old.minus01db_hz;
    state.counters["old_minus3db_hz"] = old.minus3db_hz;
    state.counters["old_worst_spur_db"] = old.worst_spur_db;
}

void BM_FollowerResampler(benchmark::State& state) {
    const int ppm = static_cast<int>(state.range(0));
    const std::vector<float> in = sine(997.0, 48000.0, 48000 + 2048);
    std::vector<float> out(2 * 48000);
    Ours ours(ppm);
    Linear linear(ppm);
    double ours_ns = 0.0, old_ns = 0.0;
    for (auto _ : state) {
        // A second of stereo through each, in alternation.
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(ours.play(in.data(), in.size() / 2, out.data(), 48000));
        auto t1 = Clock::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        t0 = Clock::now();
        benchmark::DoNotOptimize(linear.play(in.data(), in.size() / 2, out.data(), 48000));
        t1 = Clock::now();
        old_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    const double n = 2.0 * static_cast<double>(state.iterations());  // channel-seconds
    report(state, follower_sweep<Ours>(ppm), follower_sweep<Linear>(ppm), ours_ns / n, old_ns / n);
}
BENCHMARK(BM_FollowerResampler)->ArgName("ppm")->Arg(100)->Arg(-5000)->Arg(5000)->Iterations(40)->Unit(benchmark::kMillisecond);

// 44.1 kHz stereo to 48 kHz through a fresh converter of each kind.
std::vector<float> soxr_converted(double hz, std::uint64_t in_frames) {
    Result r = Result::Success;
    auto conv = RateConverter::create(std::make_unique<SineSource>(hz, 44100, 2, in_frames), 48000, r);
    std::vector<float> out(2 * (in_frames * 48000 / 44100 + 16));
    std::uint64_t got = 0, total = 0;
    while (conv && total < out.size() / 2 &&
           conv->read(out.data() + 2 * total, out.size() / 2 - total, got) == Result::Success)
        total += got;
    out.resize(2 * total);
    return out;
}

std::vector<float> fastest_converted(double hz, std::uint64_t in_frames) {
    std::vector<float> in(2 * in_frames);
    SineSource(hz, 44100, 2, in_frames).read(in.data(), in_frames, in_frames);
    int error = 0;
    SRC_STATE* state = src_new(SRC_SINC_FASTEST, 2, &error);
    std::vector<float> out(2 * (in_frames * 48000 / 44100 + 16));
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in_frames);
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size() / 2);
    d.src_ratio = 48000.0 / 44100.0;
    d.end_of_input = 1;
    src_process(state, &d);
    src_delete(state);
    out.resize(2 * static_cast<std::size_t>(d.output_frames_gen));
    return out;
}

void BM_FileRateConverter(benchmark::State& state) {
    constexpr std::uint64_t kSeconds = 10;
    double ours_ns = 0.0, old_ns = 0.0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(soxr_converted(997.0, kSeconds * 44100).size());
        auto t1 = Clock::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        t0 = Clock::now();
        benchmark::DoNotOptimize(fastest_converted(997.0, kSeconds * 44100).size());
        t1 = Clock::now();
        old_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    // Both times include making the sine, the same for each.
    const double n = 2.0 * kSeconds * static_cast<double>(state.iterations());
    auto steady = [](std::vector<float> out) {
        out.erase(out.begin(), out.begin() + 2 * 8192);
        return out;
    };
    const std::uint64_t frames = (kAnalysed + 12000) * 44100 / 48000;
    const Sweep ours = sweep(22000.0, 48000.0, 1.0, [&](double hz) { return steady(soxr_converted(hz, frames)); });
    const Sweep old = sweep(22000.0, 48000.0, 1.0, [&](double hz) { return steady(fastest_converted(hz, frames)); });
    report(state, ours, old, ours_ns / n, old_ns / n);
}
BENCHMARK(BM_FileRateConverter)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
