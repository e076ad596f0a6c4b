#pragma once

#include <atomic>
#include <cstdint>

#include "audio/dsp/k_weighting_filter.h"
#include "audio/lockfree/seqlock_record.h"
#include "audio/dsp/true_peak_detector.h"

namespace tavrosen::audio {

// One meter read. Levels in dBFS within [-120, +60]; kw_ms and kw_ms_s are
// linear mean squares of the K-weighted signal over 400 ms and 3 s (0 while
// loudness metering is off). A default-constructed snapshot is the floor
// record returned for a meter that does not exist.
struct MeterSnapshot {
    float peak_db = -120.0f;
    float rms_db = -120.0f;
    float peak_max_db = -120.0f;
    float true_peak_db = -120.0f;
    float true_peak_max_db = -120.0f;
    float kw_ms = 0.0f;
    float kw_ms_s = 0.0f;
};

// Measures one channel: ballistic peak, RMS, held peak, optional 4x true peak
// with its own held peak, optional K-weighted 400 ms and 3 s mean squares.
// One thread feeds it block by block; any thread reads it. The two loudness
// windows (16 KiB) are made the first time loudness metering is switched on:
// a show of thousands of idle cues metered without loudness does not carry
// them. A meter is never copied.
class Meter {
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

    Meter();
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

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

}  // namespace tavrosen::audio
