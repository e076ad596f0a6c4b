// The level meter as it was before its channels were metered side by side,
// kept as the reference the meter is compared with, block by block.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "audio/dsp/gain.h"
#include "audio/dsp/k_weighting_filter.h"
#include "audio/dsp/level_meter.h"
#include "audio/dsp/true_peak_detector.h"
#include "audio/lockfree/realtime_scope.h"
#include "audio/lockfree/seqlock_record.h"

namespace tavrosen::audio::reference {

class ReferenceMeter {
public:
    // Ring of per-block sums of squared K-weighted samples; no allocation.
    struct LoudnessWindow {
        static constexpr std::uint64_t kCapacity = 1024;

        float block_sums[kCapacity] = {};
        std::uint32_t block_lengths[kCapacity] = {};
        std::uint64_t head = 0;
        std::uint64_t count = 0;
        double sum = 0.0;
        std::uint64_t total_frames = 0;
        std::uint64_t window_frames = 0;

        // Adds one block, then drops the oldest blocks the window no longer needs.
        // Render thread: no allocation, no locks.
        void push(float block_sum, std::uint32_t frames) noexcept;
        // max(sum, 0) / total_frames, or 0 when empty.
        float mean() const noexcept;
        // Empties the ring; window_frames is kept.
        void clear() noexcept;
    };

    ReferenceMeter();
    ~ReferenceMeter();
    ReferenceMeter(const ReferenceMeter&) = delete;
    ReferenceMeter& operator=(const ReferenceMeter&) = delete;

    // Time constants for a rate; a new rate also recomputes the K-weighting and
    // the window lengths (filter states and window contents are kept). Control
    // threads, one call at a time; the feeder picks it up at its next block.
    void configure(std::uint32_t rate_hz, float attack_ms, float release_ms, float rms_window_ms);

    // One block of one channel. Render thread: no allocation, no locks.
    void push_block(const float* samples, std::uint64_t count) noexcept;
    // The count samples at index, index + step, ... of interleaved data.
    // Render thread: no allocation, no locks.
    void push_interleaved(const float* samples, std::uint64_t count, std::uint32_t step,
                          std::uint32_t index) noexcept;

    MeterSnapshot snapshot() const noexcept;
    // As snapshot, and the held maxima are taken and reset to -120.
    MeterSnapshot snapshot_consume_max() noexcept;

    // Back to silence (envelopes, detector, filter, windows, levels); the
    // configuration and switches stay. Only while no block is being pushed.
    void reset() noexcept;

    // Metering switches, written directly by the engine; read once per block.
    std::atomic<bool> true_peak_enabled{false};
    // Switched on the first time, it makes the loudness windows: control
    // threads only, never the feeder.
    void set_loudness_enabled(bool on);
    bool loudness_enabled() const { return loudness_enabled_.load(std::memory_order_relaxed); }

private:
    struct KWeightingSetup {
        KWeightingCoefficients coefficients;
        std::uint64_t momentary_frames = 0;
        std::uint64_t short_term_frames = 0;
    };

    template <bool TruePeak, bool Loudness>
    void push_strided(const float* samples, std::uint64_t count, std::uint64_t step) noexcept;
    template <bool TruePeak, bool Loudness, bool AttackNotSlower>
    void push_strided(const float* samples, std::uint64_t count, std::uint64_t step, float attack,
                      float release) noexcept;
    void sync_k_weighting() noexcept;

    // Published by configure.
    std::atomic<float> attack_coeff_;
    std::atomic<float> release_coeff_;
    std::atomic<float> rms_alpha_;
    std::atomic<std::uint32_t> kw_rate_{48000};
    detail::SeqlockRecord<KWeightingSetup> kw_setup_;

    // Feeder state.
    float peak_env_ = 0.0f;
    float mean_square_ = 0.0f;
    TruePeakDetector detector_;
    float true_peak_env_ = 0.0f;
    KWeightingFilter k_filter_;
    std::uint64_t kw_setup_seen_ = 0;
    struct LoudnessWindows {
        LoudnessWindow momentary;
        LoudnessWindow short_term;
    };
    // Made before loudness_enabled_ first reads true, freed with the meter.
    std::atomic<LoudnessWindows*> windows_{nullptr};
    std::atomic<bool> loudness_enabled_{false};

    // Levels read by any thread.
    std::atomic<float> kw_ms_{0.0f};
    std::atomic<float> kw_ms_s_{0.0f};
    std::atomic<float> peak_db_{-120.0f};
    std::atomic<float> rms_db_{-120.0f};
    std::atomic<float> peak_max_db_{-120.0f};
    std::atomic<float> true_peak_db_{-120.0f};
    std::atomic<float> true_peak_max_db_{-120.0f};
};

namespace steps {

inline float one_pole_coeff(std::uint32_t rate_hz, float time_ms) {
    if (time_ms <= 0.0f) return 0.0f;
    return std::exp(-1.0f / (static_cast<float>(rate_hz) * time_ms * 0.001f));
}

inline std::uint64_t window_length(double seconds, std::uint32_t rate_hz) {
    return static_cast<std::uint64_t>(std::floor(seconds * rate_hz + 0.5));
}

// Raises a held maximum; retries only while the new value is still higher.
inline void raise_max(std::atomic<float>& held, float value) noexcept {
    float seen = held.load(std::memory_order_relaxed);
    while (value > seen && !held.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// A corrupt sample (NaN or infinity) counts as silence, so one bad block
// cannot leave an envelope stuck for the rest of the run.
inline float finite_or_zero(float x) noexcept { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

}  // namespace steps
using namespace steps;

// ---- LoudnessWindow --------------------------------------------------------

// Render thread: no allocation, no locks.
inline void ReferenceMeter::LoudnessWindow::push(float block_sum, std::uint32_t frames) noexcept {
    if (frames == 0) return;
    if (count == kCapacity) {
        sum -= block_sums[head];
        total_frames -= block_lengths[head];
    } else {
        ++count;
    }
    block_sums[head] = block_sum;
    block_lengths[head] = frames;
    head = (head + 1) % kCapacity;
    sum += block_sum;
    total_frames += frames;
    // Keep the fewest newest blocks that still cover the window.
    while (count >= 2 && total_frames > window_frames) {
        const std::uint64_t oldest = (head + kCapacity - count) % kCapacity;
        if (total_frames - block_lengths[oldest] < window_frames) break;
        sum -= block_sums[oldest];
        total_frames -= block_lengths[oldest];
        --count;
    }
}

inline float ReferenceMeter::LoudnessWindow::mean() const noexcept {
    if (total_frames == 0) return 0.0f;
    return static_cast<float>(std::max(sum, 0.0) / static_cast<double>(total_frames));
}

inline void ReferenceMeter::LoudnessWindow::clear() noexcept {
    head = 0;
    count = 0;
    sum = 0.0;
    total_frames = 0;
}

// ---- Meter: control side ---------------------------------------------------

inline ReferenceMeter::ReferenceMeter()
    : attack_coeff_(one_pole_coeff(48000, 1.0f)),
      release_coeff_(one_pole_coeff(48000, 300.0f)),
      rms_alpha_(1.0f - one_pole_coeff(48000, 300.0f)),
      kw_setup_(KWeightingSetup{k_weighting_coefficients(48000), window_length(0.4, 48000),
                                window_length(3.0, 48000)}),
      k_filter_(48000) {}

inline ReferenceMeter::~ReferenceMeter() { delete windows_.load(std::memory_order_acquire); }

inline void ReferenceMeter::set_loudness_enabled(bool on) {
    if (on && windows_.load(std::memory_order_acquire) == nullptr) {
        auto* windows = new LoudnessWindows;
        // The feeder takes the rate's lengths from the setup it has seen.
        const std::uint32_t rate = kw_rate_.load(std::memory_order_relaxed);
        windows->momentary.window_frames = window_length(0.4, rate);
        windows->short_term.window_frames = window_length(3.0, rate);
        windows_.store(windows, std::memory_order_release);
    }
    loudness_enabled_.store(on, std::memory_order_release);
}

inline void ReferenceMeter::configure(std::uint32_t rate_hz, float attack_ms, float release_ms,
                      float rms_window_ms) {
    attack_coeff_.store(one_pole_coeff(rate_hz, attack_ms), std::memory_order_relaxed);
    release_coeff_.store(one_pole_coeff(rate_hz, release_ms), std::memory_order_relaxed);
    rms_alpha_.store(1.0f - one_pole_coeff(rate_hz, rms_window_ms), std::memory_order_relaxed);
    if (rate_hz == kw_rate_.load(std::memory_order_relaxed)) return;
    kw_rate_.store(rate_hz, std::memory_order_relaxed);
    kw_setup_.write(KWeightingSetup{k_weighting_coefficients(rate_hz), window_length(0.4, rate_hz),
                                    window_length(3.0, rate_hz)});
}

inline MeterSnapshot ReferenceMeter::snapshot() const noexcept {
    MeterSnapshot s;
    s.peak_db = peak_db_.load(std::memory_order_relaxed);
    s.rms_db = rms_db_.load(std::memory_order_relaxed);
    s.peak_max_db = peak_max_db_.load(std::memory_order_relaxed);
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_db = true_peak_db_.load(std::memory_order_relaxed);
        s.true_peak_max_db = true_peak_max_db_.load(std::memory_order_relaxed);
    } else {
        s.true_peak_db = s.peak_db;
        s.true_peak_max_db = s.peak_max_db;
    }
    if (loudness_enabled_.load(std::memory_order_relaxed)) {
        s.kw_ms = kw_ms_.load(std::memory_order_relaxed);
        s.kw_ms_s = kw_ms_s_.load(std::memory_order_relaxed);
    }
    return s;
}

inline MeterSnapshot ReferenceMeter::snapshot_consume_max() noexcept {
    MeterSnapshot s = snapshot();
    s.peak_max_db = peak_max_db_.exchange(kSilenceDb, std::memory_order_relaxed);
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_max_db = true_peak_max_db_.exchange(kSilenceDb, std::memory_order_relaxed);
    } else {
        s.true_peak_max_db = s.peak_max_db;
    }
    return s;
}

inline void ReferenceMeter::reset() noexcept {
    peak_env_ = 0.0f;
    mean_square_ = 0.0f;
    detector_.reset();
    true_peak_env_ = 0.0f;
    k_filter_.reset();
    if (LoudnessWindows* windows = windows_.load(std::memory_order_acquire)) {
        windows->momentary.clear();
        windows->short_term.clear();
    }
    peak_db_.store(kSilenceDb, std::memory_order_relaxed);
    rms_db_.store(kSilenceDb, std::memory_order_relaxed);
    peak_max_db_.store(kSilenceDb, std::memory_order_relaxed);
    true_peak_db_.store(kSilenceDb, std::memory_order_relaxed);
    true_peak_max_db_.store(kSilenceDb, std::memory_order_relaxed);
    kw_ms_.store(0.0f, std::memory_order_relaxed);
    kw_ms_s_.store(0.0f, std::memory_order_relaxed);
}

// ---- Meter: feeder side ----------------------------------------------------

// Render thread: no allocation, no locks.
inline void ReferenceMeter::sync_k_weighting() noexcept {
    if (kw_setup_.sequence() == kw_setup_seen_) return;
    KWeightingSetup setup;
    std::uint64_t seq = 0;
    // A configure caught mid-write is taken at a later block.
    if (!kw_setup_.try_read(setup, seq)) return;
    k_filter_.set_coefficients(setup.coefficients);
    LoudnessWindows* windows = windows_.load(std::memory_order_acquire);
    windows->momentary.window_frames = setup.momentary_frames;
    windows->short_term.window_frames = setup.short_term_frames;
    kw_setup_seen_ = seq;
}

inline constexpr std::uint64_t kChunk = 64;        // samples gathered per pass
inline constexpr std::uint64_t kGroups = kChunk / 4;

// One-pole envelope steps towards v: attack coefficient a while v is above
// env, release r otherwise. Both candidates are computed and the right one
// picked by max (or min, when the attack is the slower): with a <= r the
// attack step is the larger exactly when v > env, so no branch is needed.
//
// Multiplying by a non-negative coefficient distributes over max and min,
// so four steps compose into the pick of five lines in env, slope
// a^j r^(4-j) for j attack steps, whose offsets depend only on the four
// values. The offsets of a whole chunk are computed side by side; the
// chain through env is then one multiply-add and three picks per four
// samples instead of four multiply-adds and four picks.
template <bool AttackNotSlower>
struct Envelope {
    float a, a_in, r, r_in;
    float slope[5];  // a^j r^(4-j)

    Envelope(float attack, float release) noexcept
        : a(attack), a_in(1.0f - attack), r(release), r_in(1.0f - release) {
        for (int j = 0; j <= 4; ++j) {
            float s = 1.0f;
            for (int k = 0; k < j; ++k) s *= a;
            for (int k = j; k < 4; ++k) s *= r;
            slope[j] = s;
        }
    }

    static float pick(float x, float y) noexcept {
        if constexpr (AttackNotSlower) return x > y ? x : y;
        return x < y ? x : y;
    }

    float step(float env, float v) const noexcept { return pick(a * env + a_in * v, r * env + r_in * v); }

    // Offsets of the five lines for each group of four values.
    void offsets(const float* v, std::uint64_t groups, float (&d)[5][kGroups]) const noexcept {
        for (std::uint64_t g = 0; g < groups; ++g) {
            const float v0 = v[4 * g], v1 = v[4 * g + 1], v2 = v[4 * g + 2], v3 = v[4 * g + 3];
            // After one step: lines with 0 and 1 attack steps.
            const float b0 = r_in * v0, b1 = a_in * v0;
            // Two steps.
            const float c0 = r * b0 + r_in * v1;
            const float c1 = pick(a * b0 + a_in * v1, r * b1 + r_in * v1);
            const float c2 = a * b1 + a_in * v1;
            // Three steps.
            const float e0 = r * c0 + r_in * v2;
            const float e1 = pick(a * c0 + a_in * v2, r * c1 + r_in * v2);
            const float e2 = pick(a * c1 + a_in * v2, r * c2 + r_in * v2);
            const float e3 = a * c2 + a_in * v2;
            // Four steps.
            d[0][g] = r * e0 + r_in * v3;
            d[1][g] = pick(a * e0 + a_in * v3, r * e1 + r_in * v3);
            d[2][g] = pick(a * e1 + a_in * v3, r * e2 + r_in * v3);
            d[3][g] = pick(a * e2 + a_in * v3, r * e3 + r_in * v3);
            d[4][g] = a * e3 + a_in * v3;
        }
    }

    float step4(float env, const float (&d)[5][kGroups], std::uint64_t g) const noexcept {
        const float l0 = slope[0] * env + d[0][g];
        const float l1 = slope[1] * env + d[1][g];
        const float l2 = slope[2] * env + d[2][g];
        const float l3 = slope[3] * env + d[3][g];
        const float l4 = slope[4] * env + d[4][g];
        return pick(pick(pick(l0, l1), pick(l2, l3)), l4);
    }
};

inline float max_of(const float* v, std::uint64_t n, float start) noexcept {
    float m = start;
    for (std::uint64_t i = 0; i < n; ++i) m = m > v[i] ? m : v[i];
    return m;
}

// Render thread: no allocation, no locks.
template <bool TruePeak, bool Loudness>
inline void ReferenceMeter::push_strided(const float* samples, std::uint64_t count, std::uint64_t step) noexcept {
    const float attack = attack_coeff_.load(std::memory_order_relaxed);
    const float release = release_coeff_.load(std::memory_order_relaxed);
    if (attack <= release) {
        push_strided<TruePeak, Loudness, true>(samples, count, step, attack, release);
    } else {
        push_strided<TruePeak, Loudness, false>(samples, count, step, attack, release);
    }
}

// Render thread: no allocation, no locks.
template <bool TruePeak, bool Loudness, bool AttackNotSlower>
inline void ReferenceMeter::push_strided(const float* samples, std::uint64_t count, std::uint64_t step,
                         float attack, float release) noexcept {
    const float alpha = rms_alpha_.load(std::memory_order_relaxed);
    const float keep = 1.0f - alpha;
    const float keep4 = keep * keep * keep * keep;
    const Envelope<AttackNotSlower> env(attack, release);

    float peak_env = peak_env_;
    float mean_square = mean_square_;
    float true_peak_env = true_peak_env_;
    float block_peak = 0.0f;
    float block_true_peak = 0.0f;
    float block_sum = 0.0f;

    // Per chunk: gather (and sanitise) the samples, let the detector work
    // on them four at a time, compute the envelope offsets and the weighted
    // squares of every group of four side by side, then run the short
    // serial chains over the groups.
    float xs[kChunk], magnitudes[kChunk], ts[kChunk], squares[kGroups];
    float peak_offsets[5][kGroups], true_peak_offsets[5][kGroups];
    for (std::uint64_t base = 0; base < count; base += kChunk) {
        const std::uint64_t n = std::min(kChunk, count - base);
        for (std::uint64_t i = 0; i < n; ++i) {
            xs[i] = finite_or_zero(samples[(base + i) * step]);
            magnitudes[i] = std::fabs(xs[i]);
        }
        const std::uint64_t groups = n / 4;
        block_peak = max_of(magnitudes, n, block_peak);
        env.offsets(magnitudes, groups, peak_offsets);
        for (std::uint64_t g = 0; g < groups; ++g) {
            const float* x = xs + 4 * g;
            squares[g] = alpha * (((keep * (x[0] * x[0]) + x[1] * x[1]) * keep + x[2] * x[2]) * keep +
                                  x[3] * x[3]);
        }
        if constexpr (TruePeak) {
            detector_.process_block(xs, ts, n);
            block_true_peak = max_of(ts, n, block_true_peak);
            env.offsets(ts, groups, true_peak_offsets);
        }
        if constexpr (Loudness) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float y = k_filter_.process(xs[i]);
                block_sum += y * y;
            }
        }
        for (std::uint64_t g = 0; g < groups; ++g) {
            peak_env = env.step4(peak_env, peak_offsets, g);
            mean_square = keep4 * mean_square + squares[g];
            if constexpr (TruePeak) true_peak_env = env.step4(true_peak_env, true_peak_offsets, g);
        }
        for (std::uint64_t i = 4 * groups; i < n; ++i) {
            peak_env = env.step(peak_env, magnitudes[i]);
            mean_square = keep * mean_square + alpha * (xs[i] * xs[i]);
            if constexpr (TruePeak) true_peak_env = env.step(true_peak_env, ts[i]);
        }
    }

    peak_env_ = peak_env;
    mean_square_ = mean_square;
    peak_db_.store(meter_level_db(peak_env), std::memory_order_relaxed);
    rms_db_.store(meter_level_db(std::sqrt(mean_square)), std::memory_order_relaxed);
    raise_max(peak_max_db_, meter_level_db(block_peak));
    if constexpr (TruePeak) {
        true_peak_env_ = true_peak_env;
        true_peak_db_.store(meter_level_db(true_peak_env), std::memory_order_relaxed);
        raise_max(true_peak_max_db_, meter_level_db(block_true_peak));
    }
    if constexpr (Loudness) {
        // Window entries hold u32 lengths; blocks are a few thousand frames.
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
        LoudnessWindows& windows = *windows_.load(std::memory_order_relaxed);
        windows.momentary.push(block_sum, frames);
        windows.short_term.push(block_sum, frames);
        kw_ms_.store(windows.momentary.mean(), std::memory_order_relaxed);
        kw_ms_s_.store(windows.short_term.mean(), std::memory_order_relaxed);
    }
}

// Render thread: no allocation, no locks.
inline void ReferenceMeter::push_block(const float* samples, std::uint64_t count) noexcept {
    push_interleaved(samples, count, 1, 0);
}

// Render thread: no allocation, no locks.
inline void ReferenceMeter::push_interleaved(const float* samples, std::uint64_t count, std::uint32_t step,
                             std::uint32_t index) noexcept {
    const realtime::RealtimeScope rt;
    if (samples == nullptr || count == 0 || step == 0) return;
    const float* first = samples + index;
    const bool true_peak = true_peak_enabled.load(std::memory_order_relaxed);
    // Acquire: the windows were made before the switch first read true.
    const bool loudness = loudness_enabled_.load(std::memory_order_acquire);
    if (loudness) sync_k_weighting();
    if (true_peak) {
        if (loudness) push_strided<true, true>(first, count, step);
        else push_strided<true, false>(first, count, step);
    } else {
        if (loudness) push_strided<false, true>(first, count, step);
        else push_strided<false, false>(first, count, step);
    }
}

}  // namespace tavrosen::audio::reference
