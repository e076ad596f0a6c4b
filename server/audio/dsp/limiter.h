#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/dsp/true_peak_detector.h"

namespace tavrosen::audio {

// Look-ahead true-peak limiter for one master channel. The signal is always
// delayed by the look-ahead window (on or off), so switching it never changes
// the latency; switched on, peaks are held 0.25 dB under the ceiling and what
// still exceeds the ceiling is clipped.
class Limiter {
public:
    // Peaks are held this factor (-0.25 dB) under the ceiling before the clip.
    static constexpr float kTargetFactor = 0.97162795f;

    Limiter() = default;
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Allocates the rings; only before the limiter is reachable from the
    // render thread. A non-finite ceiling keeps the current one.
    void configure(std::uint32_t rate_hz, float ceiling_db, float lookahead_ms, float release_ms);
    // Ceiling clamped to -60..0 dB; a non-finite value is ignored. Any thread;
    // the render thread reads it once per block.
    void set_ceiling_db(float ceiling_db) noexcept;
    // Clears the rings and the gain state; keeps the configuration.
    void reset() noexcept;

    // Limits one block in place. Unconfigured, it only clips to +-1.
    // Render thread: no allocation, no locks.
    void process(float* buffer, std::uint64_t frames, bool enabled) noexcept;

    // Look-ahead (and latency) in frames; 0 until configured.
    std::uint64_t window_frames() const noexcept { return window_; }

    // The gain after the last processed block in dB (0 while off); written
    // once per block, read by control threads.
    std::atomic<float> gain_reduction_db{0.0f};

private:
    void recompute_window_max() noexcept;

    std::uint32_t sample_rate_ = 48000;
    std::atomic<float> ceiling_{1.0f};
    float release_coeff_ = 0.0f;
    std::uint64_t window_ = 0;
    TruePeakDetector detector_;
    std::vector<float> peaks_;
    std::uint64_t peak_pos_ = 0;
    std::uint64_t max_index_ = 0;
    float window_max_ = 0.0f;
    std::vector<float> delay_;
    std::uint64_t delay_pos_ = 0;
    float gain_ = 1.0f;
};

}  // namespace tavrosen::audio
