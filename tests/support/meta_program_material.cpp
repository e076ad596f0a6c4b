/*
 * Generates test signals, stores them as float WAV files, and has ffmpeg measure a file for
 * comparison with the project's own readings. The generators keep no state between calls: a tone
 * sample depends on its frame number alone, and a noise run on its seed and length. Samples pass
 * to the writer interleaved in a Program, whose channel count decides the header form.
 */
#include "support/meta_program_material.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "support/common_child_process.h"

namespace tavrosen::test {

double tone(double frequency_hz, double amplitude_dbfs, std::uint32_t rate, std::uint64_t frame) {
    // The level is the sine's peak, not its RMS: -20 dBFS gives an amplitude of 0.1.
    const double amplitude = std::pow(10.0, amplitude_dbfs / 20.0);
    return amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(frame) / rate);
}

std::vector<double> pink_noise(std::uint64_t frames, std::uint32_t seed) {
    // Paul Kellet's refined filter over white noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    // The filter starts from zero, so the lowest frequencies need time to build up; the slowest
    // stage, b0, has a time constant of about 1 / (1 - 0.99886) = 877 frames.
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> out(frames);
    for (double& y : out) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        y = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.11;
        // Set after y is formed, so b6 adds the previous frame's white sample. Moving it up would
        // change the spectrum.
        b6 = w * 0.115926;
    }
    return out;
}

void write_float_wav(const std::filesystem::path& path, const Program& program) {
    std::ofstream out(path, std::ios::binary);
    // Bytes go out in the host's order, and RIFF is little-endian, so this relies on a
    // little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const bool extensible = program.channels > 2;
    // The size fields hold 32 bits, so the samples and header together must stay below 4 GiB.
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(program.samples.size() * 4);
    const std::uint32_t fmt_bytes = extensible ? 40 : 16;
    out.write("RIFF", 4);
    // Counts all that follows this field: "WAVE", then both chunks with their 8-byte headers. One
    // second of stereo at 48000 Hz has 384000 data bytes, which gives 384036.
    u32(4 + 8 + fmt_bytes + 8 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(fmt_bytes);
    u16(extensible ? 0xFFFE : 3);
    u16(static_cast<std::uint16_t>(program.channels));
    u32(program.sample_rate);
    u32(program.sample_rate * program.channels * 4);
    u16(static_cast<std::uint16_t>(program.channels * 4));
    u16(32);
    if (extensible) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of subformat.
        // With its own 2 bytes it takes the format chunk from 16 to 40.
        u16(22);
        u16(32);
        // FL FR FC LFE, then back or side pairs as the count asks.
        const std::uint32_t masks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
        // The table is indexed by channel count; nine channels or more get mask 0, which assigns
        // no speakers.
        u32(program.channels < 9 ? masks[program.channels] : 0);
        static const unsigned char kFloatGuid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        out.write(reinterpret_cast<const char*>(kFloatGuid), 16);
    }
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(program.samples.data()), data_bytes);
}

Ebur128Reading ffmpeg_ebur128(const std::filesystem::path& file) {
    test::ChildSpec params;
    params.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", file.string(), "-af",
                 "ebur128=peak=true", "-f", "null", "-"};
    const test::ChildRun run = test::run_child(params, std::chrono::seconds(120));
    Ebur128Reading reading;
    // The summary at the end: "I:   -23.0 LUFS" ... "Peak:  -20.0 dBFS".
    const std::string& log = run.err;
    // The filter also logs running values under the same labels, so the search starts at the last
    // summary. Without one, both readings stay empty.
    const auto summary = log.rfind("Summary:");
    if (summary == std::string::npos) return reading;
    auto value_after = [&](const std::string& key) -> std::optional<double> {
        const auto at = log.find(key, summary);
        if (at == std::string::npos) return std::nullopt;
        char* end = nullptr;
        // strtod skips the padding and stops at the unit, so "I:   -23.0 LUFS" gives -23.0. If it
        // consumed nothing there was no number, and the reading stays empty.
        const double v = std::strtod(log.c_str() + at + key.size(), &end);
        if (end == log.c_str() + at + key.size()) return std::nullopt;
        return v;
    };
    reading.integrated_lufs = value_after("I:");
    reading.true_peak_dbtp = value_after("Peak:");
    return reading;
}

}  // namespace tavrosen::test
