/*
 * Derives both K-weighting biquads from analogue corner parameters by the bilinear transform, in
 * double precision, rounding to float only when stored. The constructor fills the filter's
 * coefficients from the same function.
 */
#include "audio/dsp/k_weighting_filter.h"

#include <cmath>
#include <numbers>

namespace tavrosen::audio {

KWeightingCoefficients k_weighting_coefficients(std::uint32_t sample_rate_hz) {
    // A rate of 0 falls back to 48000, avoiding a division by zero.
    const double fs = sample_rate_hz > 0 ? static_cast<double>(sample_rate_hz) : 48000.0;
    KWeightingCoefficients c;
    {
        // The tangent prewarps the corner, so it stays at the same frequency at every rate.
        const double k = std::tan(std::numbers::pi * 1681.974450955532 / fs);
        const double vh = 1.5848647011302448;
        const double vb = 1.2587209302323195;
        const double q = 0.7071752369554196;
        const double a0 = 1.0 + k / q + k * k;
        // Gain is 1 at DC and vh, about +4 dB, at Nyquist.
        c.shelf.b0 = static_cast<float>((vh + vb * k / q + k * k) / a0);
        c.shelf.b1 = static_cast<float>(2.0 * (k * k - vh) / a0);
        c.shelf.b2 = static_cast<float>((vh - vb * k / q + k * k) / a0);
        c.shelf.a1 = static_cast<float>(2.0 * (k * k - 1.0) / a0);
        c.shelf.a2 = static_cast<float>((1.0 - k / q + k * k) / a0);
    }
    {
        const double k = std::tan(std::numbers::pi * 38.13547087602444 / fs);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        // Not divided by a0, so the passband gain equals a0, about 1.005 at 48 kHz.
        c.highpass.b0 = 1.0f;
        c.highpass.b1 = -2.0f;
        c.highpass.b2 = 1.0f;
        c.highpass.a1 = static_cast<float>(2.0 * (k * k - 1.0) / a0);
        c.highpass.a2 = static_cast<float>((1.0 - k / q + k * k) / a0);
    }
    return c;
}

KWeightingFilter::KWeightingFilter(std::uint32_t sample_rate_hz)
    : c_(k_weighting_coefficients(sample_rate_hz)) {}

}  // namespace tavrosen::audio
