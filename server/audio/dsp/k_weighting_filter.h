#pragma once

#include <cstdint>

namespace tavrosen::audio {

// One biquad in transposed direct form II (a0 normalised to 1).
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// The two stages of the ITU-R BS.1770 K-weighting: the high-frequency shelf
// (pre-filter) feeding the low-cut high-pass, recomputed for any rate.
struct KWeightingCoefficients {
    BiquadCoefficients shelf;
    BiquadCoefficients highpass;
};

// Coefficients of both stages for a sample rate in Hz.
KWeightingCoefficients k_weighting_coefficients(std::uint32_t sample_rate_hz);

// K-weighting of one channel. Used by the meters and the loudness analysis.
class KWeightingFilter {
public:
    explicit KWeightingFilter(std::uint32_t sample_rate_hz = 48000);

    // New coefficients; the filter states are kept.
    void set_coefficients(const KWeightingCoefficients& coefficients) noexcept { c_ = coefficients; }
    const KWeightingCoefficients& coefficients() const noexcept { return c_; }

    // One sample in, the K-weighted sample out.
    // Render thread: no allocation, no locks.
    float process(float x) noexcept {
        const float s = c_.shelf.b0 * x + shelf_z1_;
        shelf_z1_ = c_.shelf.b1 * x - c_.shelf.a1 * s + shelf_z2_;
        shelf_z2_ = c_.shelf.b2 * x - c_.shelf.a2 * s;
        const float y = c_.highpass.b0 * s + highpass_z1_;
        highpass_z1_ = c_.highpass.b1 * s - c_.highpass.a1 * y + highpass_z2_;
        highpass_z2_ = c_.highpass.b2 * s - c_.highpass.a2 * y;
        return y;
    }

    // Clears the four filter states.
    void reset() noexcept { shelf_z1_ = shelf_z2_ = highpass_z1_ = highpass_z2_ = 0.0f; }

private:
    KWeightingCoefficients c_;
    float shelf_z1_ = 0.0f, shelf_z2_ = 0.0f;
    float highpass_z1_ = 0.0f, highpass_z2_ = 0.0f;
};

}  // namespace tavrosen::audio
