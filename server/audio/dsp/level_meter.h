#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/dsp/k_weighting_filter.h"
#include "audio/lockfree/seqlock_record.h"
#include "audio/dsp/true_peak_detector.h"

namespace tavrosen::audio {

class MeterBatch;
namespace detail {
template <std::size_t L>
struct MeterLanes;
}  // namespace detail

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
    // (MeterBatch meters several channels' blocks in one pass.)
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

    friend class MeterBatch;

    // What the feeder reads once per block.
    struct Switches {
        bool true_peak = false;
        bool loudness = false;
    };
    Switches take_switches() noexcept;
    // This meter's coefficients and state into lane `lane`, its block sums
    // cleared; and back, with the block's levels published.
    template <std::size_t L>
    void load_lane(detail::MeterLanes<L>& lanes, std::size_t lane) const noexcept;
    template <std::size_t L>
    void finish_lane(const detail::MeterLanes<L>& lanes, std::size_t lane, Switches on,
                     std::uint64_t frames) noexcept;
    // Asks for the meter's own state and its windows' heads, then (once
    // those are in) for the windows' slots the next block writes and trims.
    void prefetch_state() const noexcept;
    void prefetch_windows() const noexcept;
    void sync_k_weighting() noexcept;

    // Published by configure.
    std::atomic<float> attack_coeff_;
    std::atomic<float> release_coeff_;
    std::atomic<float> rms_alpha_;
    std::atomic<std::uint32_t> kw_rate_{48000};
    detail::SeqlockRecord<KWeightingSetup> kw_setup_;

    // Feeder state. The true-peak history is the 11 samples before the
    // next one, oldest first; the K-weighting states are the shelf's z1, z2
    // and the high-pass's z1, z2.
    float peak_env_ = 0.0f;
    float mean_square_ = 0.0f;
    float true_peak_past_[TruePeakDetector::kHistoryLength - 1] = {};
    float true_peak_env_ = 0.0f;
    KWeightingCoefficients k_coefficients_;
    float k_states_[4] = {};
    std::uint64_t kw_setup_seen_ = 0;
    struct LoudnessWindows {
        LoudnessWindow momentary;
        LoudnessWindow short_term;
    };
    // Made before loudness_enabled_ first reads true, freed with the meter.
    std::atomic<LoudnessWindows*> windows_{nullptr};
    std::atomic<bool> loudness_enabled_{false};

    // Levels read by any thread, kept linear (the envelopes, the mean
    // square, the held block maxima): the decibels are taken when they are
    // read, at the broadcast rate, not for every meter at every block. The
    // conversion is monotonic, so a held maximum reads the same either way.
    std::atomic<float> kw_ms_{0.0f};
    std::atomic<float> kw_ms_s_{0.0f};
    std::atomic<float> peak_{0.0f};
    std::atomic<float> mean_square_out_{0.0f};
    std::atomic<float> peak_max_{0.0f};
    std::atomic<float> true_peak_{0.0f};
    std::atomic<float> true_peak_max_{0.0f};
};

// Meters several channels in one pass, one channel in each lane of the
// vector unit: the filters and envelopes of a meter are serial sample by
// sample, and side by side the channels keep the unit busy. Each add copies
// one block of one channel into the next lane; when the lanes are full, or
// at flush, every pending meter takes its block, reading exactly what its
// own push_block would have read. A meter's levels thus move at the flush,
// within the same block. The render thread owns one batch.
class MeterBatch {
public:
    static constexpr std::size_t kLanes = 8;

    // Room for blocks of up to max_frames; a longer block is metered on its
    // own at add. Allocates.
    explicit MeterBatch(std::uint64_t max_frames);
    ~MeterBatch();
    MeterBatch(const MeterBatch&) = delete;
    MeterBatch& operator=(const MeterBatch&) = delete;

    // As meter.push_interleaved(samples, count, step, index), at the next
    // flush at the latest. A block of another length, or a second block for
    // a meter already pending, first flushes the pending ones. The samples
    // are copied: the caller may reuse its buffer at once.
    // Render thread: no allocation, no locks.
    void add(Meter& meter, const float* samples, std::uint64_t count, std::uint32_t step = 1,
             std::uint32_t index = 0) noexcept;
    // Clears the flag (a release store) at the next flush, once the blocks
    // added so far are metered: an owner that keeps its control threads off
    // its meters while they are fed hands its exclusion over here. Any add
    // may flush; a flush meters every pending block, then clears the flags.
    // Render thread: no allocation, no locks.
    void release_after_flush(std::atomic<bool>& exclusion) noexcept;
    // Meters every pending block, then clears the handed-over exclusions.
    // Render thread: no allocation, no locks.
    void flush() noexcept;
    std::size_t pending() const noexcept { return used_; }

private:
    void meter_pending() noexcept;

    std::uint64_t max_frames_;
    std::unique_ptr<float[]> rows_;  // (history + max_frames) rows of kLanes
    Meter* meters_[kLanes] = {};
    std::size_t used_ = 0;
    std::uint64_t frames_ = 0;
    std::atomic<bool>* exclusions_[kLanes] = {};
    std::size_t held_ = 0;
};

}  // namespace tavrosen::audio
