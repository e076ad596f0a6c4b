#include "audio/dsp/limiter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "audio/dsp/gain.h"
#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {

namespace {

inline bool finite(float x) noexcept { return std::fabs(x) <= FLT_MAX; }

}  // namespace

void Limiter::configure(std::uint32_t rate_hz, float ceiling_db, float lookahead_ms,
                        float release_ms) {
    sample_rate_ = rate_hz;
    set_ceiling_db(ceiling_db);
    // In double as ms x rate / 1000, so that whole milliseconds give whole
    // frames (5 ms at 48 kHz is 240 frames, not 241 from float rounding).
    const double lookahead = std::max(0.1, static_cast<double>(lookahead_ms));
    window_ = std::max<std::uint64_t>(
        6, static_cast<std::uint64_t>(std::ceil(lookahead * rate_hz / 1000.0)));
    release_coeff_ =
        std::exp(-1.0f / (std::max(1.0f, release_ms) * 0.001f * static_cast<float>(rate_hz)));
    peaks_.assign(window_, 0.0f);
    delay_.assign(window_, 0.0f);
    peak_pos_ = delay_pos_ = max_index_ = 0;
    window_max_ = 0.0f;
    gain_ = 1.0f;
    detector_.reset();
    gain_reduction_db.store(0.0f, std::memory_order_relaxed);
}

void Limiter::set_ceiling_db(float ceiling_db) noexcept {
    if (!finite(ceiling_db)) return;
    const float c = std::clamp(ceiling_db, -60.0f, 0.0f);
    ceiling_.store(std::pow(10.0f, c * 0.05f), std::memory_order_relaxed);
}

void Limiter::reset() noexcept {
    std::fill(peaks_.begin(), peaks_.end(), 0.0f);
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    peak_pos_ = delay_pos_ = max_index_ = 0;
    window_max_ = 0.0f;
    gain_ = 1.0f;
    detector_.reset();
    gain_reduction_db.store(0.0f, std::memory_order_relaxed);
}

// Render thread: no allocation, no locks.
void Limiter::recompute_window_max() noexcept {
    float best = 0.0f;
    std::uint64_t index = 0;
    for (std::uint64_t i = 0; i < peaks_.size(); ++i) {
        if (peaks_[i] > best) {
            best = peaks_[i];
            index = i;
        }
    }
    window_max_ = best;
    max_index_ = index;
}

// Render thread: no allocation, no locks.
void Limiter::process(float* buffer, std::uint64_t frames, bool enabled) noexcept {
    const realtime::RealtimeScope rt;
    if (buffer == nullptr || frames == 0) return;
    if (peaks_.empty() || delay_.empty()) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float x = finite(buffer[i]) ? buffer[i] : 0.0f;
            buffer[i] = std::clamp(x, -1.0f, 1.0f);
        }
        return;
    }
    const float ceiling = ceiling_.load(std::memory_order_relaxed);
    const float target_level = kTargetFactor * ceiling;
    const float release = release_coeff_;
    const float release_in = 1.0f - release;
    float* peaks = peaks_.data();
    float* delay = delay_.data();

    // In chunks, so the true peaks of a chunk come out of the detector four
    // at a time before the per-sample gain logic runs over them.
    constexpr std::uint64_t kChunk = 64;
    float xs[kChunk];
    float ts[kChunk];
    float gain = gain_;
    float target = target_level < window_max_ ? target_level / window_max_ : 1.0f;
    for (std::uint64_t base = 0; base < frames; base += kChunk) {
        const std::uint64_t n = std::min(kChunk, frames - base);
        float* io = buffer + base;
        for (std::uint64_t i = 0; i < n; ++i) xs[i] = finite(io[i]) ? io[i] : 0.0f;
        detector_.process_block(xs, ts, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const float t = ts[i];
            const std::uint64_t slot = peak_pos_;
            const float old = peaks[slot];
            peaks[slot] = t;
            if (++peak_pos_ == window_) peak_pos_ = 0;
            if (t >= window_max_) {
                window_max_ = t;
                max_index_ = slot;
                target = target_level < window_max_ ? target_level / window_max_ : 1.0f;
            } else if (slot == max_index_ && old == window_max_) {
                // The maximum has just left the window.
                recompute_window_max();
                target = target_level < window_max_ ? target_level / window_max_ : 1.0f;
            }
            // Instant attack, one-pole release: min(target, release step) is
            // the same choice without a branch (the release step lies above
            // the target exactly when the target is below the gain).
            const float released = release * gain + release_in * target;
            gain = target < released ? target : released;

            const float d = delay[delay_pos_];
            delay[delay_pos_] = xs[i];
            if (++delay_pos_ == window_) delay_pos_ = 0;
            io[i] = enabled ? std::clamp(d * gain, -ceiling, ceiling) : d;
        }
    }
    gain_ = gain;
    gain_reduction_db.store(enabled ? linear_to_db_precise(gain) : 0.0f,
                            std::memory_order_relaxed);
}

}  // namespace tavrosen::audio
