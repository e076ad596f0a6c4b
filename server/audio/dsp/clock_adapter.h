#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/dsp/drift_resampler.h"

namespace tavrosen::audio {

// How long one of a device's frames lasts on the clock its callbacks are
// timed by: the least-squares slope of the host's wake-up times over the
// frames it took, over the last 20 s, one wake-up per 100 ms (the earliest
// of them: a host's wake-ups come late, never early). Every device is timed
// the same way over the same span, so what moves all of a sound server's
// streams at once (its own timing against the system clock) cancels out of
// the ratio of two of them. A step of one host's line (it buffers a few ms
// more or less for the stream from then on) moves the window onto the new
// line. Written by the device callback only; ns_per_frame() by any thread.
class DeviceRateEstimator {
public:
    // Nominal rate, no wake-up seen yet.
    void start(std::uint32_t sample_rate);
    // Device callback: no allocation, no locks. One callback of frames,
    // entered at now_ns. True when it began a wake-up (the first callback
    // of a burst). A wake-up far from where the frames since the last one
    // put it (a stall, a restart) starts a new window with the rate kept.
    bool observe(std::int64_t now_ns, std::uint32_t frames);
    // Device callback: the callback observed last returned at now_ns. A
    // callback that renders takes time of its own: the next one of its
    // wake-up comes right after it returns, not a whole callback's frames
    // after it began. Without it a callback counts as returning at once.
    void ended(std::int64_t now_ns) { last_exit_ns_ = now_ns; }
    // Any thread.
    double ns_per_frame() const { return published_ns_per_frame_.load(std::memory_order_relaxed); }
    // The backend's time of the latest wake-up and the frames of the one
    // before it; any thread.
    std::int64_t last_wake_ns() const { return last_wake_ns_.load(std::memory_order_relaxed); }
    std::uint32_t wake_frames() const { return wake_frames_.load(std::memory_order_relaxed); }
    // Callback side: seconds between the last two wake-ups, and whether the
    // last one started a new window.
    double wake_interval_s() const { return wake_interval_s_; }
    bool restarted() const { return restarted_; }

private:
    struct Sample {
        double t = 0.0;  // ns since the window's base
        double f = 0.0;  // frames since the window's base
    };
    struct Pending {
        Sample sample;
        double residual = 0.0;
    };
    static constexpr double kSlotNs = 100e6;
    static constexpr std::size_t kWindowSlots = 200;  // 20 s
    static constexpr double kMinSpanNs = 2e9;          // before a window gives a rate
    // A wake-up this far off (or more than two whole wake-ups) is a restart.
    static constexpr double kRestartErrorNs = 50e6;
    // A sample off the line by this many times the samples' usual distance
    // from it (and at least kStepMinNs) is held back; kStepSamples of them
    // in a row on one side are a step.
    static constexpr double kStepSpreads = 8.0;
    static constexpr double kStepMinNs = 2e6;
    static constexpr std::size_t kStepSamples = 4;

    void restart_window(std::int64_t now_ns);
    void add_wake(double t, double f);
    void take_sample(const Sample& x);
    void push(const Sample& x);
    void fit();

    bool anchored_ = false;
    std::int64_t base_ns_ = 0;
    std::uint64_t base_frames_ = 0;
    std::uint64_t frames_ = 0;  // frames played before the current callback
    double ns_per_frame_ = 0.0;
    double nominal_ns_per_frame_ = 0.0;
    std::array<Sample, kWindowSlots> window_{};
    std::size_t head_ = 0, count_ = 0;
    bool fitted_ = false;            // the window has a line
    double fit_t_ = 0.0, fit_f_ = 0.0;  // its centroid
    double spread_ns_ = 1e6;         // mean distance of samples from the line
    std::array<Pending, kStepSamples> pending_{};
    std::size_t pending_count_ = 0;
    bool slot_open_ = false;  // the current slot's earliest wake-up, not yet in the window
    std::int64_t slot_ = 0;
    double slot_t_ = 0.0, slot_f_ = 0.0, slot_lead_ = 0.0;
    std::int64_t last_entry_ns_ = 0;
    std::int64_t last_exit_ns_ = 0;
    std::uint32_t last_frames_ = 0;
    std::uint64_t wake_start_frames_ = 0;
    double wake_interval_s_ = 0.0;
    bool restarted_ = false;
    std::atomic<double> published_ns_per_frame_{0.0};
    std::atomic<std::int64_t> last_wake_ns_{0};
    std::atomic<std::uint32_t> wake_frames_{0};
};

// Turns a follower's rate against the clock master into the resampling
// ratio its adapter applies: above 1 drains a ring fuller than its target,
// below 1 lets it fill up. The ratio is the estimators' rate ratio plus a
// fill term that keeps the ring near where it settled after a refill: zero
// within a deadband, growing to its 100 ppm bound over one more. The fill
// is sampled at the first callback of each wake-up, where it has the same
// phase every time. A fill that jitters with the host's wake-ups so never
// bends the pitch; only a drift of the ring does.
struct DeviceClockController {
    std::uint32_t capacity = 1;  // ring frames
    std::uint32_t target = 1;    // fill the controller steers to
    std::uint32_t sample_rate = 48000;
    double estimate = 1.0;       // master rate over device rate, as last given
    double fill_error = 0.0;     // filtered (fill - target) at wake-ups, frames
    double last_fill_error = 0.0;
    bool fill_seen = false;
    double since_resync_s = 0.0;  // since the last reset, stall or fill resync
    bool resync_armed = false;    // a reset or stall left the fill to be checked
    double reference = 0.0;       // the fill error held to, learned once settled
    bool reference_known = false;
    double deadband = 256.0;      // frames of drift from the reference the term ignores: a block
    bool saturated = false;

    // capacity at least 1; target capacity - block - headroom (capacity when
    // that does not leave a frame); the deadband a block.
    void configure(std::uint32_t capacity_frames, std::uint32_t block_frames, std::uint32_t headroom_frames = 0);
    void reset();
    // Device callback: no allocation, no locks. readable_frames at the start
    // of the callback (corrected for the master's phase), the estimators' ratio (master rate over device rate),
    // whether this callback began a wake-up and the seconds since the one
    // before. Returns the ratio to apply, within +-5000 ppm.
    double update(double readable_frames, double rate_ratio, bool wake_up, double seconds);
    // The estimate as reported: the rate ratio within the range.
    double reported() const;
    // Device callback: frames to skip (above 0) or to play as silence (below
    // 0) once, when a stall or restart left the settled fill beyond the
    // deadband from where it was held, or a refill left it beyond two
    // deadbands from the target before it was held anywhere. Settled: 2 s
    // after the reset, stall or last resync, the last fill within 64 frames
    // of the filtered one, the applied ratio not slewing. 0 otherwise.
    std::int64_t take_fill_resync(bool slewing);
    // The resync of frames (as take_fill_resync gave them) was done.
    void fill_resynced(std::int64_t frames);
    // The fill was moved: the next wake-up's is taken as it is.
    void forget_fill() { fill_seen = false; }
    // A stall or restart of the device: the fill is checked again.
    void arm_fill_resync();

private:
    bool fill_settled() const;
};

inline constexpr double kClockCorrectionLimit = 0.005;  // +-5000 ppm
inline constexpr double kFillCorrectionLimit = 100e-6;  // the fill term's bound
// The fill is averaged over about this long.
inline constexpr double kFillFilterSeconds = 2.0;
inline constexpr double kFillReferenceSeconds = 4.0;  // after a reset, before the fill is held
inline constexpr std::int64_t kFillResyncSettledFrames = 64;
inline constexpr double kFillResyncHoldoffSeconds = 2.0;

// The ratio's deviation from 1 as whole parts per million (nearest integer).
std::int32_t ratio_to_ppm(double ratio);

// The adapter applies a new correction only when it differs from the one in
// force by more than this, so the resampler is not retuned every callback.
inline constexpr std::int32_t kClockCorrectionHysteresisPpm = 9;

// Drift-following resampler between a device's ring and its callback
// buffer: the band-limited DriftResampler, a ratio set in integer ppm. It
// delays what it plays by DriftResampler::kDelayFrames. Every call after
// construction is allocation-free.
class ClockAdapter {
public:
    explicit ClockAdapter(std::uint32_t channels);
    ~ClockAdapter() = default;
    ClockAdapter(const ClockAdapter&) = delete;
    ClockAdapter& operator=(const ClockAdapter&) = delete;

    bool ready() const { return true; }
    std::uint32_t channels() const { return channels_; }

    // Clears the interpolation history (silence) and sets the correction back to 0.
    bool reset();

    // Consumes input 1e6 + ppm frames for every 1e6 frames produced.
    bool set_correction_ppm(std::int32_t ppm);
    std::int32_t applied_ppm() const { return applied_ppm_; }
    // Applies ppm only when it differs from the applied one by more than the
    // hysteresis; true when the ratio changed.
    bool follow(std::int32_t ppm);
    // As follow, but moves at most the hysteresis towards ppm at a time, so
    // the ratio never steps by more between two callbacks.
    bool slew(std::int32_t ppm);

    // Device callback: channels (bit c: channel c) taken as their nearest
    // input sample instead of interpolated, so LTC keeps one-sample edges.
    void set_held_channels(std::uint64_t mask) { resampler_.set_held_channels(mask); }

    struct Result {
        std::size_t input_used = 0;
        std::size_t output_generated = 0;
        bool ok = false;
    };
    // Device callback: no allocation, no locks.
    Result process(const float* input, std::size_t input_frames, float* output,
                   std::size_t output_frames);

private:
    std::uint32_t channels_;
    DriftResampler resampler_;
    std::int32_t applied_ppm_ = 0;
};

// What a follower's clock path did at each of its callbacks, for tests and
// diagnosis of a real host: preallocated, filled once up to its capacity.
class ClockTrace {
public:
    struct Entry {
        std::int64_t time_ns = 0;       // the backend's clock at the callback
        std::int32_t applied_ppm = 0;   // the correction in force for this callback
        std::int32_t estimate_ppm = 0;  // the filtered rate estimate
        std::uint32_t fill = 0;         // readable frames when the callback began
        std::uint32_t frames = 0;       // frames the callback played
    };
    explicit ClockTrace(std::size_t capacity) : entries_(capacity) {}
    // Device callback: no allocation, no locks. Drops entries once full.
    void record(const Entry& entry) {
        const std::size_t n = size_.load(std::memory_order_relaxed);
        if (n >= entries_.size()) return;
        entries_[n] = entry;
        size_.store(n + 1, std::memory_order_release);
    }
    // Entries recorded so far; each one below it is complete.
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }

private:
    std::vector<Entry> entries_;
    std::atomic<std::size_t> size_{0};
};

}  // namespace tavrosen::audio
