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
    // Callback side: what a frame lasts along the line of the host's
    // earliest wake-ups (the rate as ns_per_frame() until the window holds
    // that line).
    double line_ns_per_frame() const { return envelope_ns_per_frame_ > 0.0 ? envelope_ns_per_frame_ : ns_per_frame_; }
    // The backend's time of the latest wake-up and the frames of the one
    // before it; any thread.
    std::int64_t last_wake_ns() const { return last_wake_ns_.load(std::memory_order_relaxed); }
    std::uint32_t wake_frames() const { return wake_frames_.load(std::memory_order_relaxed); }
    // Callback side: seconds between the last two wake-ups, and whether the
    // last one started a new window.
    double wake_interval_s() const { return wake_interval_s_; }
    bool restarted() const { return restarted_; }
    // Callback side: where the line of the host's earliest wake-ups puts
    // the latest wake-up, on the callbacks' clock (free of the host's
    // jitter); false until the window holds a line (2 s after a start or
    // restart) and while the wake-up is far off it (a pause, a step).
    bool wake_on_line(std::int64_t& ns) const {
        ns = wake_line_ns_;
        return wake_lined_;
    }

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
    // A wake-up later than this, and than this many times the usual
    // lateness, is off the line.
    static constexpr double kLateWakeNs = 8e6;
    static constexpr double kLateSpreads = 4.0;

    void restart_window(std::int64_t now_ns);
    void add_wake(double t, double f);
    void take_sample(const Sample& x);
    void push(const Sample& x);
    void fit();
    void fit_envelope();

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
    std::int64_t wake_line_ns_ = 0;
    bool wake_lined_ = false;
    // The last minute's samples, for the line of the earliest wake-ups.
    static constexpr std::size_t kHistorySlots = 600;
    std::array<Sample, kHistorySlots> history_{};
    std::size_t history_head_ = 0, history_count_ = 0;
    std::array<std::uint16_t, kHistorySlots> hull_{};
    double envelope_f_ = 0.0, envelope_t_ = 0.0;  // a point of the earliest wake-ups' line
    double envelope_ns_per_frame_ = 0.0;          // its slope
    double lateness_ = 1e6;                       // wake-ups' mean distance above it, ns
    std::atomic<double> published_ns_per_frame_{0.0};
    std::atomic<std::int64_t> last_wake_ns_{0};
    std::atomic<std::uint32_t> wake_frames_{0};
};

// When a host's frames are heard, from what it tells at its callbacks:
// the time its current callback's first frame is heard, carried along the
// device's frames from one callback to the next at a rate of its own, both
// pulled towards each time told by a critically damped tracker of about
// kSmoothingSeconds, so neither the readings' scatter nor where the host's
// wake-ups fall enters. A host's buffer can grow or shrink under a running
// stream, and its wake-ups then no longer say when their frames are heard.
// A reading far off the estimate is left out, unless kStepReadings of them
// in a row agree on one side: the host changed its buffering, and the
// estimate moves there.
class HeardClock {
public:
    static constexpr double kSmoothingSeconds = 5.0;
    static constexpr double kFarNs = 2e6;
    static constexpr double kFarSpreads = 6.0;
    static constexpr std::size_t kStepReadings = 8;

    // Nothing known: the next reading seeds it.
    void reset() {
        known_ = false;
        far_count_ = 0;
    }
    // Device callback: no allocation, no locks. The host said the current
    // callback's first frame is heard at heard_ns; ns_per_frame is what the
    // device's frames last as far as is known, taken as the rate to start from.
    void add(std::int64_t heard_ns, double ns_per_frame);
    // Device callback: the current callback played frames; the estimate
    // moves on to the next one's first frame.
    void advance(std::uint32_t frames) {
        if (!known_) return;
        estimate_ += static_cast<double>(frames) * ns_per_frame_;
        since_frames_ += frames;
    }
    bool known() const { return known_; }
    // When the current callback's first frame is heard, in the backend's ns.
    double heard_ns() const { return estimate_; }
    // What a frame lasts by the times told.
    double ns_per_frame() const { return ns_per_frame_; }
    // Readings' mean distance from the estimate.
    double spread_ns() const { return spread_; }

private:
    bool known_ = false;
    double estimate_ = 0.0;
    double ns_per_frame_ = 0.0;
    std::uint64_t since_frames_ = 0;  // frames since the last reading taken
    std::uint64_t readings_ = 0;      // taken since the seed, the seed included
    double spread_ = 0.0;
    std::size_t far_count_ = 0;
    double far_sum_ = 0.0;
};

// Locks a follower's position to the clock master's, not only its rate: a
// PI loop (a second-order delay-locked loop) on the frames the master is
// ahead of the device at their outputs, measured at the device's wake-ups
// on the lines through each host's earliest wake-ups, so the hosts' jitter
// does not enter. The rate estimate seeds the loop's rate when it starts;
// from then on the loop's integral holds the rate and its proportional term
// the position, against the offset found once the adapter reached the
// seed. The measurement passes two low-pass stages first and the step the
// adapter applies moves at most kMaxStepChangePerBlock a block, so the
// ratio moves smoothly. An offset the loop cannot take (a stall, a master
// that lost frames, a refill) is put back once by skipping frames or
// playing silence.
class DeviceClockController {
public:
    std::uint32_t capacity = 1;  // ring frames
    std::uint32_t target = 1;    // the fill a refill places the ring at
    std::uint32_t sample_rate = 48000;
    bool saturated = false;      // the ratio is held at its range

    // capacity at least 1; target capacity - block - headroom (capacity when
    // that does not leave a frame).
    void configure(std::uint32_t capacity_frames, std::uint32_t block_frames, std::uint32_t headroom_frames = 0);
    // A ring reset: the loop starts again from the nominal rate, slews to
    // the rate it held (the estimate if it held none), and then holds the
    // offset it held before (put back at once if beyond
    // kCoarseArmedFrames); configure and another master forget both.
    void reset();

    // Device callback: no allocation, no locks. A wake-up with the position
    // measured: offset is what the master is ahead of this device, in
    // frames; rate_ratio the estimators' ratio (master rate over device
    // rate); seconds since the last measured wake-up.
    void measure(double offset, double rate_ratio, double seconds);
    // Device callback: a wake-up without a measurement (no line yet, the
    // master not calling back): the loop holds its rate, without the
    // proportional term of a measurement gone stale.
    void hold(double rate_ratio);
    // Device callback: the step (input frames per output frame) for the
    // next frames output frames, moved towards the loop's ratio by at most
    // kMaxStepChangePerBlock a block, or at once with jump (playback starts
    // again from silence).
    double next_step(std::uint32_t frames, bool jump);

    // The master's timeline changed: another device leads (reseed: the
    // loop starts again from the rate estimate and holds the offset it then
    // finds), or the same one broke it (an xrun, a reset, a stall), so the
    // offset is checked again as after a stall of this device.
    void new_timeline(bool reseed);
    // A stall, restart or xrun of this device: an offset beyond
    // kCoarseArmedFrames is put back once it has settled.
    void arm_coarse();
    // Frames to skip (above 0) or to play as silence (below 0) once: the
    // offset stayed beyond the coarse limit for kCoarseSettleSeconds. 0 otherwise.
    std::int64_t coarse_pending() const { return coarse_; }
    // The pending frames were skipped (or played as silence).
    void coarse_done();

    double step() const { return step_; }
    // What the device reports as its correction (master rate over device
    // rate): once the loop holds the offset, the mean of the steps applied
    // since, over kCorrectionReportSeconds at most, with what the offset
    // moved meanwhile put back: the rate that held it (the integral alone
    // leaves out what the proportional term still holds of it after the
    // loop narrowed), or its integral until the mean is of a quarter of
    // that; the seed while the step slews to it; before that, the estimate.
    double correction() const;
    // The loop's integral: the rate it holds.
    double integral() const { return integral_; }
    double estimate() const { return estimate_; }
    // The last offset measured, less where the loop holds it.
    double offset_error() const { return error_; }
    bool locked() const { return phase_ == Phase::Locked; }

private:
    enum class Phase : std::uint8_t {
        Idle,      // nothing measured since the reset: nominal rate
        Slewing,   // seeded: the step moves to the rate estimate
        Locked,    // the offset is held
    };
    double max_change(std::uint32_t frames) const;

    std::uint32_t block_frames_ = 256;
    Phase phase_ = Phase::Idle;
    double estimate_ = 1.0;
    double integral_ = 1.0;  // the rate the loop holds
    double ratio_ = 1.0;     // what the loop asks the adapter for
    double step_ = 1.0;      // what the adapter applies
    double setpoint_ = 0.0;  // the offset held
    double error_ = 0.0;
    double stage1_ = 0.0, stage2_ = 0.0;  // the error, low-passed twice
    double locked_s_ = 0.0;               // since the offset was found
    double w_ = 0.0;  // the loop's bandwidth at the last measurement
    double reported_ = 1.0;  // the steps applied, averaged
    double reported_frames_ = 0.0;
    bool kept_ = false;            // an offset held before a reset, to hold again
    double kept_setpoint_ = 0.0;
    double kept_integral_ = 1.0;
    bool armed_ = false;
    double armed_s_ = 0.0;
    double beyond_s_ = 0.0;  // how long the error has stayed beyond the coarse limit
    std::int64_t coarse_ = 0;
};

inline constexpr double kClockCorrectionLimit = 0.005;  // +-5000 ppm
// The loop's natural frequency (rad/s, critically damped) once locked: an
// offset or a rate error decays with a time constant of 1.5 s, so a rate
// estimate 1500 ppm off when the loop starts is taken up to within half a
// ppm in 15 s.
inline constexpr double kPositionLoopRadPerSecond = 0.66;
// From kWideLoopSeconds after it locked, the loop narrows to this (a time
// constant of 20 s) by a factor e every kLoopNarrowingSeconds, there 30 s
// after it locked: what is left of the hosts' timing in the measurement
// then moves the ratio thirteen times less. What the proportional term
// gives up as it narrows passes to the integral, so the ratio does not move.
inline constexpr double kNarrowLoopRadPerSecond = 0.05;
inline constexpr double kWideLoopSeconds = 10.0;
inline constexpr double kLoopNarrowingSeconds = 8.0;
// The time towards narrowing runs while the filtered offset is within
// this many frames. Once narrow the loop stays so until it locks again.
inline constexpr double kNarrowWithinFrames = 4.0;
// Each of the measurement's two low-pass stages has a time constant of
// this over the loop's natural frequency (0.11 s wide, 1.5 s narrow): what
// the hosts' timing leaves in it reaches the ratio 250 times weaker at
// 17 Hz, and 25000 times once narrowed.
inline constexpr double kOffsetFilterRadians = 0.075;
// The proportional term's bound: an offset is put back at most this fast
// (48 frames a second at 48 kHz), a pitch change of under two cents.
inline constexpr double kPositionCorrectionLimit = 1000e-6;
// How far the step moves a block at most (about 1000 ppm a second).
inline constexpr double kMaxStepChangePerBlock = 5e-6;
// Offsets the loop does not take on (frames), once they have stayed so
// long: any beyond a block, and after a stall, restart, xrun or a break of
// the master's timeline, any beyond half a millisecond.
inline constexpr double kCoarseArmedFrames = 24.0;
inline constexpr double kCoarseSettleSeconds = 0.5;
inline constexpr double kCoarseArmedSeconds = 10.0;  // an arming lapses after so long within it
// The correction a device reports is the mean step over this long.
inline constexpr double kCorrectionReportSeconds = 60.0;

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

    std::uint32_t channels() const { return channels_; }

    // Clears the interpolation history (silence) and sets the correction back to 0.
    void reset();

    // Consumes input 1e6 + ppm frames for every 1e6 frames produced.
    void set_correction_ppm(std::int32_t ppm);
    // Consumes step input frames per frame produced (near 1).
    void set_step(double step);
    double step() const { return resampler_.step(); }
    std::int32_t applied_ppm() const { return applied_ppm_; }
    // Input frames taken beyond where the next output frame reads (the
    // window and the fraction of a frame it stands in), less the fixed
    // delay: the read position of the ring it takes from, less this, is
    // where the output stands in the input, to a fraction of a frame.
    double lead() const { return lead_; }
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
    };
    // Device callback: no allocation, no locks. A follower pays per output
    // frame the drift resampler's: a kernel of DriftResampler::kTaps taps
    // blended from two rows of its table, then kTaps multiply-adds per
    // channel (held channels take one sample).
    Result process(const float* input, std::size_t input_frames, float* output,
                   std::size_t output_frames);

private:
    std::uint32_t channels_;
    DriftResampler resampler_;
    std::int32_t applied_ppm_ = 0;
    double lead_ = 0.0;
};

// What a follower's clock path did at each of its callbacks (a clock
// master's: at each of its wake-ups, its time and what its host said), for
// tests and diagnosis of a real host: preallocated, filled once up to its
// capacity.
class ClockTrace {
public:
    struct Entry {
        std::int64_t time_ns = 0;       // the backend's clock at the callback
        std::int32_t applied_ppm = 0;   // the correction in force for this callback
        std::int32_t estimate_ppm = 0;  // the rate estimate
        std::uint32_t fill = 0;         // readable frames when the callback began
        std::uint32_t frames = 0;       // frames the callback played
        double step = 1.0;              // input frames per output frame in force
        double offset_error = 0.0;      // the last offset measured, less where it is held
        std::int32_t correction_ppm = 0;  // what the device reports
        bool measured = false;          // a wake-up that measured the offset
        bool locked = false;            // the loop holds the offset
        // When its host says frames are heard, from its wake-ups' line: the
        // smoothed delay and this wake-up's reading (0: not told); and the
        // master's delay last read.
        double heard_delay_ns = 0.0;
        double heard_reading_ns = 0.0;
        double master_heard_delay_ns = 0.0;
        // How far after its host's line this wake-up came (0: not on it).
        double wake_late_ns = 0.0;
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
