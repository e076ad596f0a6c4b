#pragma once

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

    // The same for count consecutive samples: out[i] is what process(in[i])
    // would return, computed four samples at a time.
    // Render thread: no allocation, no locks.
    void process_block(const float* in, float* out, std::size_t count) noexcept;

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
alignas(16) extern const float kTruePeakTaps[TruePeakDetector::kHistoryLength][4];

using Float4 = float __attribute__((vector_size(16)));

}  // namespace detail

inline float TruePeakDetector::process(float x) noexcept {
    // Newest sample first: history_[position_ + k] is x[n-k].
    position_ = position_ == 0 ? kHistoryLength - 1 : position_ - 1;
    history_[position_] = x;
    history_[position_ + kHistoryLength] = x;
    const float* h = history_ + position_;
    // The four phases side by side in one vector; two accumulators keep the
    // dependency chain short.
    detail::Float4 even = {0.0f, 0.0f, 0.0f, 0.0f};
    detail::Float4 odd = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t k = 0; k < kHistoryLength; k += 2) {
        detail::Float4 t0, t1;
        __builtin_memcpy(&t0, detail::kTruePeakTaps[k], sizeof t0);
        __builtin_memcpy(&t1, detail::kTruePeakTaps[k + 1], sizeof t1);
        even += t0 * h[k];
        odd += t1 * h[k + 1];
    }
    const detail::Float4 sum = even + odd;
    const detail::Float4 magnitude = sum < 0.0f ? -sum : sum;
    const float m01 = magnitude[0] > magnitude[1] ? magnitude[0] : magnitude[1];
    const float m23 = magnitude[2] > magnitude[3] ? magnitude[2] : magnitude[3];
    return m01 > m23 ? m01 : m23;
}

}  // namespace tavrosen::audio
