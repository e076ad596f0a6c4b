#pragma once

#include <cstdint>
#include <vector>

namespace tavrosen::test {

// amplitude * sin(2 pi f n / rate + phase), computed in double.
std::vector<float> sine(double frequency_hz, double amplitude, std::uint32_t rate_hz,
                        std::uint64_t frames, double phase_rad = 0.0);

// Uniform white noise in [-amplitude, amplitude] from a fixed seed.
std::vector<float> white_noise(double amplitude, std::uint64_t frames, std::uint32_t seed = 1);

// Square wave of the given period in samples (half high, half low).
std::vector<float> square(double amplitude, std::uint64_t period_frames, std::uint64_t frames);

}  // namespace tavrosen::test
