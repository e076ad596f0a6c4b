#include "audio/dsp/true_peak_detector.h"

#include <algorithm>
#include <iterator>

namespace tavrosen::audio {

namespace detail {

// ITU-R BS.1770-4, Annex 2, four phases of 12 taps; phase 3 is phase 0
// reversed and phase 2 is phase 1 reversed.
alignas(16) const float kTruePeakTaps[TruePeakDetector::kHistoryLength][4] = {
    {0.0017089843750f, -0.0291748046875f, -0.0189208984375f, -0.0083007812500f},
    {0.0109863281250f, 0.0292968750000f, 0.0330810546875f, 0.0148925781250f},
    {-0.0196533203125f, -0.0517578125000f, -0.0582275390625f, -0.0266113281250f},
    {0.0332031250000f, 0.0891113281250f, 0.1015625000000f, 0.0476074218750f},
    {-0.0594482421875f, -0.1665039062500f, -0.2003173828125f, -0.1022949218750f},
    {0.1373291015625f, 0.4650878906250f, 0.7797851562500f, 0.9721679687500f},
    {0.9721679687500f, 0.7797851562500f, 0.4650878906250f, 0.1373291015625f},
    {-0.1022949218750f, -0.2003173828125f, -0.1665039062500f, -0.0594482421875f},
    {0.0476074218750f, 0.1015625000000f, 0.0891113281250f, 0.0332031250000f},
    {-0.0266113281250f, -0.0582275390625f, -0.0517578125000f, -0.0196533203125f},
    {0.0148925781250f, 0.0330810546875f, 0.0292968750000f, 0.0109863281250f},
    {-0.0083007812500f, -0.0189208984375f, -0.0291748046875f, 0.0017089843750f},
};

}  // namespace detail

namespace {

constexpr std::size_t kChunk = 64;
constexpr std::size_t kPast = TruePeakDetector::kHistoryLength - 1;

using detail::Float4;

inline Float4 load4(const float* p) noexcept {
    Float4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline Float4 abs4(Float4 v) noexcept { return v < 0.0f ? -v : v; }
inline Float4 max4(Float4 a, Float4 b) noexcept { return a > b ? a : b; }

}  // namespace

// Render thread: no allocation, no locks.
void TruePeakDetector::process_block(const float* in, float* out, std::size_t count) noexcept {
    // buffer: the 11 samples before the chunk (oldest first), then the chunk,
    // then zeros up to a multiple of four.
    float buffer[kPast + kChunk + 4];
    const float* newest = history_ + position_;  // newest[k] is x[n-k]
    for (std::size_t i = 0; i < kPast; ++i) buffer[i] = newest[kPast - 1 - i];

    while (count > 0) {
        const std::size_t n = count < kChunk ? count : kChunk;
        for (std::size_t i = 0; i < n; ++i) buffer[kPast + i] = in[i];
        for (std::size_t i = n; i < ((n + 3) & ~std::size_t{3}); ++i) buffer[kPast + i] = 0.0f;
        // Four consecutive outputs side by side: y_p[j] = sum_k P_p[k] x[j - k].
        for (std::size_t j = 0; j < n; j += 4) {
            Float4 y0 = {}, y1 = {}, y2 = {}, y3 = {};
            for (std::size_t k = 0; k < kHistoryLength; ++k) {
                const Float4 x = load4(buffer + kPast + j - k);
                const float* taps = detail::kTruePeakTaps[k];
                y0 += x * taps[0];
                y1 += x * taps[1];
                y2 += x * taps[2];
                y3 += x * taps[3];
            }
            const Float4 peak = max4(max4(abs4(y0), abs4(y1)), max4(abs4(y2), abs4(y3)));
            if (j + 4 <= n) {
                __builtin_memcpy(out + j, &peak, sizeof peak);
            } else {
                for (std::size_t i = 0; j + i < n; ++i) out[j + i] = peak[i];
            }
        }
        // The last 11 samples become the past of the next chunk.
        for (std::size_t i = 0; i < kPast; ++i) buffer[i] = buffer[n + i];
        in += n;
        out += n;
        count -= n;
    }
    // Back into the ring, newest first from slot 0.
    position_ = 0;
    for (std::size_t k = 0; k < kPast; ++k) {
        history_[k] = history_[k + kHistoryLength] = buffer[kPast - 1 - k];
    }
    history_[kPast] = history_[kPast + kHistoryLength] = 0.0f;  // never read before overwritten
}

void TruePeakDetector::reset() noexcept {
    std::fill(std::begin(history_), std::end(history_), 0.0f);
    position_ = 0;
}

}  // namespace tavrosen::audio
