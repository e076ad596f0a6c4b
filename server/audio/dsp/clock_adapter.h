#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrosen::audio {

// The line of one side of a ring: the time at which it reached each frame
// position, and its frame period. Hosts wake threads late, never early, and
// in bursts, stop for a while and then catch up or go on with the frames
// lost, so the line is drawn through the earliest-arrival envelope: the
// earliest update of each window of 0.7 s. The step from one window's
// point to the next is taken as it is when it agrees, within a millisecond,
// with the median slope of the last few steps; otherwise the side stepped
// for good (frames lost, or caught up) and a new segment begins, without the
// point that the step cut short. The period is the least-squares slope that
// all segments share, each with its own offset, so no step reaches it; its
// memory is about a minute, and it leans to the period before (the nominal
// one at first) as far as the points' own scatter leaves it unsure.
// Times are ns on one clock. Every call is allocation-free and lock-free.
class FrameClock {
public:
    void configure(double nominal_ns_per_frame);
    // Forgets the line and the period.
    void reset();
    // Starts the line again from the next update, keeping the period (the
    // positions of another ring).
    void restart();
    // An update at time now_ns, at frame position.
    void update(double now_ns, std::uint64_t position);
    bool started() const { return started_; }
    // Time of a frame position on the line.
    double time_of(std::uint64_t position) const {
        return anchor_ns_ + (static_cast<double>(position) - static_cast<double>(anchor_position_)) * ns_per_frame_;
    }
    double ns_per_frame() const { return ns_per_frame_; }

private:
    static constexpr int kSlopes = 7;
    void close_window();
    void refit();

    double nominal_ns_per_frame_ = 1e9 / 48000.0;
    bool started_ = false;
    std::uint64_t last_position_ = 0;
    // The line.
    double anchor_ns_ = 0.0;
    std::uint64_t anchor_position_ = 0;
    double ns_per_frame_ = 1e9 / 48000.0;
    double prior_slope_ = 0.0;  // ns per frame beyond the nominal period that the fit leans to
    // The window being gathered and its earliest update (against the line).
    double window_start_ns_ = 0.0;
    bool has_best_ = false;
    double best_ns_ = 0.0;
    std::uint64_t best_position_ = 0;
    double best_off_ns_ = 0.0;
    // The newest window's point, and the slopes of the steps before it.
    bool has_point_ = false;
    double point_ns_ = 0.0;
    std::uint64_t point_position_ = 0;
    double slopes_[kSlopes] = {};
    int slope_count_ = 0;  // slopes seen (the ring holds the last kSlopes)
    // The current segment's weighted sums around the newest point: x frames
    // after it, y ns after it beyond the nominal period.
    double s0_ = 0.0, sx_ = 0.0, sy_ = 0.0, sxx_ = 0.0, sxy_ = 0.0, syy_ = 0.0;
    // The earlier segments' sums, each about its own centre.
    double pool_xx_ = 0.0, pool_xy_ = 0.0, pool_yy_ = 0.0;
    // Weighted counts of points and segments.
    double points_ = 0.0, segments_ = 0.0;
};

// What the producer of a ring (the render thread) last published: the ring's
// write position after a block and the smoothed time at which it reached it
// on its own line, with its frame period (0 until it has one).
struct ProducerMark {
    double time_ns = 0.0;
    double ns_per_frame = 0.0;
    std::uint64_t position = 0;
};

// Turns the clock difference between a device and the ring's producer into a
// resampling ratio (input frames per output frame): above 1 drains the ring
// faster than the device plays. The estimate is the ratio of the two
// filtered frame periods, low-passed; a slow term on the ring's fill,
// interpolated to one phase from both smooth lines so that neither side's
// bursts reach it, keeps the ring at its target. The ratio moves by at most
// the adapter's hysteresis per callback and stays within ±5000 ppm.
class DeviceClockController {
public:
    // capacity at least 1; target (the fill right after the producer's
    // block) capacity - producer wake-up - headroom, capacity when that does
    // not leave a frame; the fill held before the producer's next wake-up is
    // one block less (at least one frame).
    void configure(std::uint32_t capacity_frames, std::uint32_t block_frames, std::uint32_t producer_frames,
                   std::uint32_t headroom_frames, double nominal_ns_per_frame = 1e9 / 48000.0);
    // Forgets everything, the device's clock included (a new stream).
    void reset();
    // A resynchronised ring: the fill term starts again and the ratio starts
    // at the estimate, which a ring of the same stream keeps.
    void restart();
    // Device callback: no allocation, no locks. now_ns: the device clock;
    // played: frames the device had played before this callback; read: the
    // ring's read position; mark: the producer's latest.
    double update(double now_ns, std::uint64_t played, std::uint64_t read, const ProducerMark& mark);
    // Before the first update after a reset: the frames the ring holds
    // beyond the held fill, which the device skips so that it starts at the
    // held fill (a refilled ring keeps filling until the device's next
    // wake-up). Device callback: no allocation, no locks.
    std::uint64_t surplus_frames(double now_ns, std::uint64_t read, const ProducerMark& mark) const;

    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t target() const { return target_; }
    std::uint32_t held_fill() const { return held_; }
    // The last ratio asked for, within the limits.
    double ratio() const { return 1.0 + ratio_ppm_ * 1e-6; }
    // The filtered clock difference in ppm (within the limits): what the
    // device needs, without the fill term.
    double estimate_ppm() const { return estimate_ppm_; }
    // The fill on both smooth lines at the last callback, less the held fill.
    double fill_error_frames() const { return fill_error_; }
    // The ratio wanted was beyond the limits at the last callback.
    bool saturated() const { return saturated_; }

    static constexpr double kLimitPpm = 5000.0;

private:
    // The fill at a time on the device's line, from the producer's line.
    static double fill_on_line(double at_ns, std::uint64_t read, const ProducerMark& mark);

    std::uint32_t capacity_ = 1;
    std::uint32_t target_ = 1;
    std::uint32_t held_ = 1;
    FrameClock device_;
    bool started_ = false;
    double last_ns_ = 0.0;
    double raw_estimate_ppm_ = 0.0;  // before the limits
    double estimate_ppm_ = 0.0;
    double fill_error_ = 0.0;  // filtered
    double ratio_ppm_ = 0.0;
    bool saturated_ = false;
};

// The ratio's deviation from 1 as whole parts per million (nearest integer).
std::int32_t ratio_to_ppm(double ratio);

// The adapter applies a new correction only when it differs from the one in
// force by more than this, so the resampler is not retuned every callback.
inline constexpr std::int32_t kClockCorrectionHysteresisPpm = 9;

// Drift-following resampler between a device's ring and its callback
// buffer: linear interpolation (libsamplerate's SRC_LINEAR), a ratio set in
// integer ppm. A new ratio is reached by a ramp over the next call's output,
// not by a step. Every call after construction is allocation-free.
class ClockAdapter {
public:
    explicit ClockAdapter(std::uint32_t channels);
    ~ClockAdapter();
    ClockAdapter(const ClockAdapter&) = delete;
    ClockAdapter& operator=(const ClockAdapter&) = delete;

    // False when the resampler could not be created.
    bool ready() const { return state_ != nullptr; }
    std::uint32_t channels() const { return channels_; }

    // Clears the interpolation history and sets the correction back to 0 at once.
    bool reset();

    // Consumes input 1e6 + ppm frames for every 1e6 frames produced.
    bool set_correction_ppm(std::int32_t ppm);
    std::int32_t applied_ppm() const { return applied_ppm_; }
    // Applies ppm only when it differs from the applied one by more than the
    // hysteresis; true when the ratio changed.
    bool follow(std::int32_t ppm);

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
    void* state_ = nullptr;  // SRC_STATE
    double ratio_ = 1.0;     // output / input
    std::int32_t applied_ppm_ = 0;
};

}  // namespace tavrosen::audio
