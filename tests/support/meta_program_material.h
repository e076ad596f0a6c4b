#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrosen::test {

// Interleaved frames of one or more channels.
struct Program {
    std::uint32_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::vector<float> samples;

    std::uint64_t frames() const { return samples.size() / channels; }
    // Appends frames: channel c of frame n is f(n, c).
    template <typename F>
    void append(std::uint64_t frames, F f) {
        const std::uint64_t first = this->frames();
        for (std::uint64_t n = 0; n < frames; ++n)
            for (std::uint32_t c = 0; c < channels; ++c) samples.push_back(static_cast<float>(f(first + n, c)));
    }
};

// amplitude * sin(2 pi f n / rate), continuing the phase across sections.
double tone(double frequency_hz, double amplitude_dbfs, std::uint32_t rate, std::uint64_t frame);

// Pink noise (about -3 dB per octave) of roughly unit RMS from a fixed seed,
// one independent sequence per seed.
std::vector<double> pink_noise(std::uint64_t frames, std::uint32_t seed);

// 32-bit float WAV (WAVE_FORMAT_IEEE_FLOAT; extensible with a channel mask
// above two channels so the layout is unambiguous).
void write_float_wav(const std::filesystem::path& path, const Program& program);

// Integrated loudness and true peak that the ffmpeg program's ebur128
// filter measures for a file: an independent reference.
struct Ebur128Reading {
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak_dbtp;
};
Ebur128Reading ffmpeg_ebur128(const std::filesystem::path& file);

}  // namespace tavrosen::test
