#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrosen::audio {

// Band-limited resampler for a ratio near 1 that moves while it plays: the
// drift between two sound cards' clocks. A Kaiser-windowed sinc of
// kTaps taps, cut off at the input's Nyquist frequency, read from a table of
// kPhases phases with linear interpolation between neighbouring ones:
// flat to well past 20 kHz at 48 kHz, images and interpolation errors below
// -120 dB. It takes input only as an output frame needs it, so it holds a
// fixed kTaps frames and a ring in front of it keeps a fill that tells what
// the device still has to play. The output is the input delayed by
// kDelayFrames; at a step of exactly 1 it is the input, sample for sample.
//
// Channels in the held mask (an LTC channel, say) are not interpolated:
// each output frame takes that channel's input sample nearest to it, at the
// same delay, so a square wave keeps one-sample steps.
class DriftResampler {
public:
    static constexpr std::size_t kTaps = 64;
    static constexpr std::size_t kPhases = 512;
    static constexpr std::size_t kDelayFrames = kTaps / 2;

    // Allocates the history; the shared table is built once per process.
    explicit DriftResampler(std::uint32_t channels);

    std::uint32_t channels() const { return channels_; }
    // History back to silence, phase 0.
    void reset();
    // Input frames consumed per output frame, near 1 (clamped to 0.5 to 2).
    void set_step(double input_per_output);
    double step() const { return step_; }
    // Bit c set: channel c takes the nearest input sample. Any thread that
    // owns the resampler; takes effect at the next output frame.
    void set_held_channels(std::uint64_t mask) { held_ = mask; }

    struct Result {
        std::size_t input_used = 0;
        std::size_t output_generated = 0;
    };
    // Device callback: no allocation, no locks. Interleaved frames; stops
    // when the output is full or the input is used up.
    Result process(const float* input, std::size_t input_frames, float* output, std::size_t output_frames);

private:
    void push(const float* frame);

    std::uint32_t channels_;
    // Per channel 2 × kTaps floats, each sample written twice so the
    // last kTaps are always contiguous from pos_.
    std::vector<float> history_;
    std::vector<float> coefficients_;  // the current output frame's kernel
    const float* table_;               // (kPhases + 1) rows of kTaps
    std::size_t pos_ = 0;
    double phase_ = 0.0;     // fraction of an input frame past the window's centre
    std::size_t owed_ = 0;   // input frames to take before the next output frame
    double step_ = 1.0;
    std::uint64_t held_ = 0;
};

}  // namespace tavrosen::audio
