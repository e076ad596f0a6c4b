#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrosen::test {

// Test media made at test time with the ffmpeg command-line program.

// True when the ffmpeg program can be run.
bool have_ffmpeg_cli();

// Runs `ffmpeg -nostdin -v error -y ARGS...` (no shell); true when it exits 0.
bool run_ffmpeg(const std::vector<std::string>& args);

struct ToneSpec {
    double seconds = 1.0;
    std::uint32_t sample_rate = 48000;
    std::uint32_t channels = 2;
    // Channel c plays frequency_hz × (c + 1), so channels can be told apart.
    double frequency_hz = 440.0;
    double amplitude = 0.5;
    // Output options placed before the file name (codec, bit rate, format).
    std::vector<std::string> output_args;
};

// Sine tones rendered into dir/name (the format follows the name or the
// output options). Empty path when ffmpeg failed.
std::filesystem::path make_tone(const std::filesystem::path& dir, const std::string& name, const ToneSpec& params);

// dir/tone.wav: a 1 kHz tone at half scale (the right channel at 2 kHz),
// what the real-device tests listen for. Empty path when ffmpeg failed.
std::filesystem::path make_khz_tone(const std::filesystem::path& dir, double seconds);

// The exact sample of a ToneSpec at frame, channel, as the generator computes it.
double tone_sample(const ToneSpec& params, std::uint64_t frame, std::uint32_t channel);

// A Standard MIDI File of `seconds` two-note chords on one channel, a
// chord a second (480 ticks per quarter, 120 bpm): light to play, about
// 100 times real time to render. Needs no program.
std::vector<std::uint8_t> midi_chords(int seconds);

// A moving test picture of the given length with no audio stream.
std::filesystem::path make_video_only(const std::filesystem::path& dir, const std::string& name, double seconds);

// The audio of source copied into dir/name with a still picture attached as
// cover art (an attached picture, not a video track).
std::filesystem::path make_with_cover_art(const std::filesystem::path& dir, const std::string& name,
                                          const std::filesystem::path& source);

// The file decoded by the ffmpeg program to interleaved float at the given
// channel count and rate: a reference to compare against. Empty on failure.
// input_args go before the input (a raw file needs its format named).
std::vector<float> ffmpeg_decode(const std::filesystem::path& file, std::uint32_t channels, std::uint32_t sample_rate,
                                 const std::vector<std::string>& input_args = {});

}  // namespace tavrosen::test
