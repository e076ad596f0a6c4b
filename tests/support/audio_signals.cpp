/*
 * Computes repeatable test signals in double and narrows each sample to float last.
 */
#include "audio_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tavrosen::test {

std::vector<float> sine(double frequency_hz, double amplitude, std::uint32_t rate_hz,
                        std::uint64_t frames, double phase_rad) {
    std::vector<float> out(frames);
    // Radians per sample: 1 kHz at 48 kHz gives 2 pi / 48, so one cycle takes 48 samples.
    const double w = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
    for (std::uint64_t n = 0; n < frames; ++n) {
        out[n] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(n) + phase_rad));
    }
    return out;
}

std::vector<float> white_noise(double amplitude, std::uint64_t frames, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<float> out(frames);
    for (auto& s : out) s = static_cast<float>(dist(rng));
    return out;
}

std::vector<float> square(double amplitude, std::uint64_t period_frames, std::uint64_t frames) {
    std::vector<float> out(frames);
    for (std::uint64_t n = 0; n < frames; ++n) {
        // period_frames must not be zero. An odd period is low for the extra sample: 5 gives two
        // high, then three low.
        out[n] = static_cast<float>((n % period_frames) < period_frames / 2 ? amplitude : -amplitude);
    }
    return out;
}

}  // namespace tavrosen::test
