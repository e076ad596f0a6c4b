#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavrosen::audio {

// 4x oversampled sample-peak estimate with the 48-tap interpolator of
// ITU-R BS.1770-4 Annex 2 (four 12-tap phases). Used by the meters, the
// master limiter and the waveform analysis.
class TruePeakDetector {
public:
    // Samples of history the interpolator looks back over; pushing this many
    // zeros flushes the last real sample through every phase.
    static constexpr std::size_t kHistoryLength = 12;

    // One sample in, the largest magnitude of its four interpolated phases out.
    // Render thread: no allocation, no locks.
    float process(float x) noexcept;

    // Forgets the history (all zeros).
    void reset() noexcept;

private:
    // The history is kept twice in a row so the last 12 samples are always one
    // contiguous run (newest first, from history_[position_]).
    float history_[2 * kHistoryLength] = {};
    std::size_t position_ = 0;  // where the next sample goes, 0 to 11, counting down
};

namespace detail {

// Interpolator taps by delay: kTruePeakTaps[k][p] is tap k of phase p.
extern const float kTruePeakTaps[TruePeakDetector::kHistoryLength][4];

}  // namespace detail

inline float TruePeakDetector::process(float x) noexcept {
    // Newest sample first: history_[position_ + k] is x[n-k].
    position_ = position_ == 0 ? kHistoryLength - 1 : position_ - 1;
    history_[position_] = x;
    history_[position_ + kHistoryLength] = x;
    const float* h = history_ + position_;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < kHistoryLength; ++k) {
        for (std::size_t p = 0; p < 4; ++p) acc[p] += detail::kTruePeakTaps[k][p] * h[k];
    }
    const float m01 = std::fmax(std::fabs(acc[0]), std::fabs(acc[1]));
    const float m23 = std::fmax(std::fabs(acc[2]), std::fabs(acc[3]));
    return std::fmax(m01, m23);
}

}  // namespace tavrosen::audio
