#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/audio_engine_null.h"

namespace tavrosen::test {

// Per-tone envelopes of captured audio, for tests that give every item its
// own frequency and follow each one through a mix.

// Goertzel amplitude of one frequency: a steady sine of amplitude A at hz
// reads A (exactly when the samples hold whole cycles; tones on multiples of
// 100 Hz do in 10 ms windows at 48 kHz, and then do not leak into each other).
double tone_amplitude(std::span<const float> samples, double hz, double rate_hz);

// The amplitude of one tone in windows of window_sec, one every hop_sec.
// Window i covers the samples from i × hop; its time is its centre, in
// seconds from the first sample. Over a linear ramp the window reads the
// ramp's value at its centre.
class ToneEnvelope {
public:
    ToneEnvelope(std::span<const float> samples, double hz, double rate_hz, double window_sec = 0.010,
                 double hop_sec = 0.010);

    std::size_t size() const { return levels_.size(); }
    double level(std::size_t i) const { return levels_[i]; }
    double time_of(std::size_t i) const { return static_cast<double>(i) * hop_sec_ + window_sec_ / 2.0; }
    // The window centred nearest t (0 outside the recording).
    double at(double t) const;
    // Over the windows centred in [t0, t1]; 0 when there is none.
    double max_between(double t0, double t1) const;
    double min_between(double t0, double t1) const;
    // The centre of the first window at or after from whose level is at or
    // above (below) level.
    std::optional<double> first_at_or_above(double level, double from = 0.0) const;
    std::optional<double> first_at_or_below(double level, double from = 0.0) const;
    // The first window at or above half of full: where a tone that starts
    // at full level begins, to the hop's precision.
    std::optional<double> onset(double full, double from = 0.0) const { return first_at_or_above(full / 2.0, from); }

private:
    double window_sec_;
    double hop_sec_;
    std::vector<double> levels_;
};

// Records one channel of a null device's capture on the simulated clock and
// holds the clock wherever a test wants to act, so everything the test does
// lands between the same two blocks whatever the machine's load. It takes
// over NullEngine::on_step and must be made before the engine starts.
//
// While the clock is held its lock is held: no device may be opened or
// closed then. Open devices first, or let the clock run with run_free.
class CaptureRecorder {
public:
    CaptureRecorder(NullEngine& engine, std::string device, std::uint32_t channel = 0);
    // Lets the clock run on for good.
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder&) = delete;
    CaptureRecorder& operator=(const CaptureRecorder&) = delete;

    // Holds the clock at its next step and records from there on (frame 0).
    // The engine must be running. False when the clock never got there.
    bool begin();
    // Lets the clock play seconds more, then holds it. False when it did not
    // get there (in generous real time).
    bool run_for(double seconds);
    // The clock runs without holds; recording goes on.
    void run_free();

    std::uint32_t rate() const { return rate_; }
    // Frames recorded so far, and as seconds: the position of the hold.
    std::uint64_t frames() const;
    double now() const { return static_cast<double>(frames()) / rate_; }
    // A copy of everything recorded.
    std::vector<float> samples() const;
    ToneEnvelope envelope(double hz, double window_sec = 0.010, double hop_sec = 0.010) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint32_t rate_;
};

}  // namespace tavrosen::test
