#include "audio/dsp/drift_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/dsp/vector_unit.h"

namespace tavrosen::audio {

namespace {

constexpr std::size_t kHalf = DriftResampler::kTaps / 2;
// The window reaches kHalf - 1 frames either side, so that every phase's
// kernel fits the kTaps frames of history.
constexpr double kReach = static_cast<double>(kHalf) - 1.0;
// About 120 dB of stopband over a transition of 0.126 of the rate, centred
// on the Nyquist frequency: flat to 20.9 kHz at 48 kHz.
constexpr double kKaiserBeta = 12.27;

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Row p holds the kernel for an output frame p / kPhases of a frame past
// the window's centre; row kPhases is row 0 moved by one frame, for the
// interpolation of the last phase. Each row sums to 1, so no phase changes
// the level of low frequencies.
std::vector<float> make_table() {
    constexpr std::size_t taps = DriftResampler::kTaps;
    constexpr std::size_t phases = DriftResampler::kPhases;
    std::vector<float> table((phases + 1) * taps);
    const double norm = bessel_i0(kKaiserBeta);
    std::array<double, taps> row{};
    for (std::size_t p = 0; p <= phases; ++p) {
        const double mu = static_cast<double>(p) / static_cast<double>(phases);
        double sum = 0.0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double x = static_cast<double>(k) - static_cast<double>(kHalf) - mu;
            double h = 0.0;
            if (std::abs(x) <= kReach) {
                const double r = x / kReach;
                const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
                const bool whole = x == std::floor(x);
                const double sinc = x == 0.0 ? 1.0 : (whole ? 0.0 : std::sin(M_PI * x) / (M_PI * x));
                h = sinc * window;
            }
            row[k] = h;
            sum += h;
        }
        for (std::size_t k = 0; k < taps; ++k) table[p * taps + k] = static_cast<float>(row[k] / sum);
    }
    return table;
}

const float* shared_table() {
    static const std::vector<float> table = make_table();
    return table.data();
}

// Eight running sums, so the compiler can keep them in one vector register.
[[gnu::always_inline]] inline float dot(const float* a, const float* b) {
    std::array<float, 8> acc{};
    for (std::size_t k = 0; k < DriftResampler::kTaps; k += 8)
        for (std::size_t j = 0; j < 8; ++j) acc[j] += a[k + j] * b[k + j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// One output frame: the kernel between two table rows (frac of the way,
// into coefficients), then each channel's window through it, or the
// window's nearest sample for a held channel. Built for the x86-64 baseline
// and for the wider vector unit, without fused multiply-adds, so that both
// compute the same frame to the bit.
[[gnu::always_inline]] inline void output_frame(const float* kernel, float frac, float* coefficients,
                                                const float* history, std::size_t pos, std::uint32_t channels,
                                                std::uint64_t held, std::size_t nearest, float* out) noexcept {
    constexpr std::size_t taps = DriftResampler::kTaps;
    if (frac != 0.0f) {
        const float* next = kernel + taps;
        for (std::size_t k = 0; k < taps; ++k) coefficients[k] = kernel[k] + frac * (next[k] - kernel[k]);
        kernel = coefficients;
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* window = history + static_cast<std::size_t>(c) * 2 * taps + pos;
        out[c] = (c < 64 && ((held >> c) & 1u) != 0) ? window[nearest] : dot(window, kernel);
    }
}

using FrameKernel = void (*)(const float*, float, float*, const float*, std::size_t, std::uint32_t, std::uint64_t,
                             std::size_t, float*) noexcept;

void baseline_frame(const float* kernel, float frac, float* coefficients, const float* history, std::size_t pos,
                    std::uint32_t channels, std::uint64_t held, std::size_t nearest, float* out) noexcept {
    output_frame(kernel, frac, coefficients, history, pos, channels, held, nearest, out);
}

VEXOR_WIDE_VECTOR_TARGET void wide_frame(const float* kernel, float frac, float* coefficients, const float* history,
                                         std::size_t pos, std::uint32_t channels, std::uint64_t held,
                                         std::size_t nearest, float* out) noexcept {
    output_frame(kernel, frac, coefficients, history, pos, channels, held, nearest, out);
}

// Picked once at start. Device callback: no allocation, no locks.
const FrameKernel frame_kernel = wide_vector_unit() ? wide_frame : baseline_frame;

}  // namespace

DriftResampler::DriftResampler(std::uint32_t channels)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      history_(static_cast<std::size_t>(channels_) * 2 * kTaps, 0.0f),
      coefficients_(kTaps, 0.0f),
      table_(shared_table()) {}

void DriftResampler::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    pos_ = 0;
    phase_ = 0.0;
    owed_ = 0;
    step_ = 1.0;
}

void DriftResampler::set_step(double input_per_output) { step_ = std::clamp(input_per_output, 0.5, 2.0); }

// Device callback: no allocation, no locks.
void DriftResampler::push(const float* frame) {
    for (std::uint32_t c = 0; c < channels_; ++c) {
        float* h = history_.data() + static_cast<std::size_t>(c) * 2 * kTaps;
        h[pos_] = frame[c];
        h[pos_ + kTaps] = frame[c];
    }
    pos_ = pos_ + 1 == kTaps ? 0 : pos_ + 1;
}

// Device callback: no allocation, no locks.
DriftResampler::Result DriftResampler::process(const float* input, std::size_t input_frames, float* output,
                                               std::size_t output_frames) {
    Result result;
    while (result.output_generated < output_frames) {
        while (owed_ > 0 && result.input_used < input_frames) {
            push(input + result.input_used * channels_);
            ++result.input_used;
            --owed_;
        }
        if (owed_ > 0) break;

        const double place = phase_ * static_cast<double>(kPhases);
        const auto row = std::min(static_cast<std::size_t>(place), kPhases - 1);
        const auto frac = static_cast<float>(place - static_cast<double>(row));
        const std::size_t nearest = kHalf + (phase_ >= 0.5 ? 1 : 0);
        frame_kernel(table_ + row * kTaps, frac, coefficients_.data(), history_.data(), pos_, channels_, held_,
                     nearest, output + result.output_generated * channels_);
        ++result.output_generated;

        phase_ += step_;
        const double whole = std::floor(phase_);
        phase_ -= whole;
        owed_ = static_cast<std::size_t>(whole);
    }
    return result;
}

}  // namespace tavrosen::audio
