/*
 * Measures test signals in the frequency domain with a plain power-of-two transform. Tone analysis
 * windows the samples, scales the bins so a sine reads its own amplitude, then compares the power
 * around the tone with the largest bin elsewhere. The periodic measurement skips the window and
 * returns power, not decibels. Frames beyond the largest power of two that fits are ignored.
 */
#include "support/audio_spectrum.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tavrosen::test {

namespace {

using Complex = std::complex<double>;

// In-place radix-2 transform, unscaled, so callers divide by the length or the window's sum. The
// size must be a power of two.
void fft(std::vector<Complex>& a) {
    const std::size_t n = a.size();
    // Puts the elements in bit-reversed order first, which the butterflies below rely on. With n =
    // 8, index 1 trades places with 4; the i < j test keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / static_cast<double>(len);
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t j = 0; j < len / 2; ++j) {
                const Complex w = std::polar(1.0, angle * static_cast<double>(j));
                const Complex u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
            }
        }
    }
}

constexpr double kWindow[7] = {0.27105140069342,  -0.43329793923448, 0.21812299954311, -0.06592544638803,
                               0.01081174209837, -0.00077658482522, 0.00001388721735};

// Amplitudes per bin, as a sine centred on the bin would read, and the
// window's power gain against its coherent gain, for tones spread over bins.
std::vector<double> amplitudes(const float* samples, std::size_t frames, std::size_t stride, double& spread) {
    std::size_t n = 1;
    while (n * 2 <= frames) n *= 2;
    std::vector<Complex> a(n);
    double sum = 0.0, sum_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0.0;
        for (int k = 0; k < 7; ++k) w += kWindow[k] * std::cos(2.0 * M_PI * k * static_cast<double>(i) / static_cast<double>(n));
        a[i] = static_cast<double>(samples[i * stride]) * w;
        sum += w;
        sum_sq += w * w;
    }
    fft(a);
    std::vector<double> m(n / 2);
    // A real sine puts half its amplitude in the mirrored upper half, hence the 2; dividing by the
    // window's sum undoes its attenuation.
    for (std::size_t i = 0; i < n / 2; ++i) m[i] = std::abs(a[i]) * 2.0 / sum;
    spread = sum_sq * static_cast<double>(n) / (sum * sum);
    return m;
}

// The floor makes silence read -300 dB instead of minus infinity.
double to_db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-15)); }

}  // namespace

std::vector<double> spectrum_db(const float* samples, std::size_t frames, std::size_t stride) {
    double spread = 1.0;
    std::vector<double> m = amplitudes(samples, frames, stride, spread);
    for (double& v : m) v = to_db(v);
    return m;
}

std::vector<double> periodic_power(const float* samples, std::size_t frames, std::size_t stride) {
    std::size_t n = 1;
    while (n * 2 <= frames) n *= 2;
    std::vector<Complex> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<double>(samples[i * stride]);
    fft(a);
    std::vector<double> p(n / 2);
    // A full-scale sine on a bin has magnitude n / 2, which gives 0.5, its mean square.
    for (std::size_t i = 0; i < n / 2; ++i) p[i] = std::norm(a[i]) * 2.0 / (static_cast<double>(n) * static_cast<double>(n));
    return p;
}

ToneAnalysis analyse_tone(const float* samples, std::size_t frames, std::size_t stride, double rate_hz,
                          double tone_hz, double max_hz) {
    double spread = 1.0;
    const std::vector<double> m = amplitudes(samples, frames, stride, spread);
    ToneAnalysis result;
    if (m.empty()) return result;
    const double bin_hz = rate_hz / (2.0 * static_cast<double>(m.size()));
    const auto centre = static_cast<std::ptrdiff_t>(std::llround(tone_hz / bin_hz));
    constexpr std::ptrdiff_t kLobe = 12;  // the window's main lobe and a margin
    double power = 0.0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, centre - kLobe);
         i <= std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(m.size()) - 1, centre + kLobe); ++i)
        power += m[static_cast<std::size_t>(i)] * m[static_cast<std::size_t>(i)];
    // Summing power over the lobe also counts the window's widening, so spread is divided out; the
    // level then holds for a tone between two bins.
    result.level_db = to_db(std::sqrt(power / spread));
    double worst = 0.0;
    // Starts past the lobe that a constant offset would leave around bin 0.
    for (std::size_t i = kLobe; i < m.size(); ++i) {
        if (std::abs(static_cast<std::ptrdiff_t>(i) - centre) <= kLobe) continue;
        if (static_cast<double>(i) * bin_hz > max_hz) break;
        if (m[i] > worst) {
            worst = m[i];
            result.spur_hz = static_cast<double>(i) * bin_hz;
        }
    }
    result.worst_spur_db = to_db(worst) - result.level_db;
    return result;
}

}  // namespace tavrosen::test
