#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <samplerate.h>

namespace tavrosen::audio {

namespace {

// A line's points: the earliest update of each window of this length.
constexpr double kWindowNs = 0.7e9;
// The fit forgets its points with this time constant.
constexpr double kMemoryNs = 60e9;
// A step between two points further than this from the recent slope is no
// part of the clock: the side stopped, caught up, or lost frames.
constexpr double kStepNs = 1e6;
// What the fit believes before it has seen much: a period within this many
// ppm of the one it had (the nominal one at first), and a scatter of the
// points of kPriorScatterNs as if seen over kPriorScatterPoints points.
constexpr double kPriorPpm = 200.0;
constexpr double kPriorScatterNs = 0.5e6;
constexpr double kPriorScatterPoints = 0.02;
// Until the steps' slopes are seen, the prior one stands in for this many.
constexpr int kPriorSlopes = 3;
// Below this a segment's weight is no point at all.
constexpr double kMinWeight = 1e-6;
// A frame period this far from the nominal one is no clock: the fit keeps
// within it.
constexpr double kMaxPeriodDeviation = 0.02;
// The estimate's low-pass.
constexpr double kEstimateSmoothingNs = 0.5e9;
// The fill term: ppm per frame of filtered fill error, its limit, and the
// time constant of the fill's own low-pass.
constexpr double kFillPpmPerFrame = 0.1;
constexpr double kFillLimitPpm = 100.0;
constexpr double kFillSmoothingNs = 2e9;

// Share of the way a one-pole low-pass of time constant tau moves in dt.
double smoothing_step(double dt_ns, double tau_ns) { return dt_ns <= 0.0 ? 0.0 : dt_ns / (tau_ns + dt_ns); }

}  // namespace

void FrameClock::configure(double nominal_ns_per_frame) {
    nominal_ns_per_frame_ = nominal_ns_per_frame > 0.0 ? nominal_ns_per_frame : 1e9 / 48000.0;
    reset();
}

void FrameClock::reset() {
    ns_per_frame_ = nominal_ns_per_frame_;
    restart();
}

void FrameClock::restart() {
    prior_slope_ = ns_per_frame_ - nominal_ns_per_frame_;
    started_ = false;
    last_position_ = 0;
    anchor_ns_ = 0.0;
    anchor_position_ = 0;
    has_best_ = false;
    has_point_ = false;
    slope_count_ = 0;
    s0_ = sx_ = sy_ = sxx_ = sxy_ = syy_ = 0.0;
    pool_xx_ = pool_xy_ = pool_yy_ = 0.0;
    points_ = segments_ = 0.0;
}

// Device callback or render thread: no allocation, no locks.
void FrameClock::update(double now_ns, std::uint64_t position) {
    if (started_ && position < last_position_) restart();  // counted anew (another ring)
    last_position_ = position;
    if (!started_) {
        started_ = true;
        anchor_ns_ = now_ns;
        anchor_position_ = position;
        window_start_ns_ = now_ns;
    } else if (now_ns - window_start_ns_ >= kWindowNs) {
        close_window();
        window_start_ns_ = now_ns;
    }
    const double off = now_ns - time_of(position);
    if (!has_best_ || off < best_off_ns_) {
        best_ns_ = now_ns;
        best_position_ = position;
        best_off_ns_ = off;
        has_best_ = true;
    }
}

// Device callback or render thread: no allocation, no locks.
void FrameClock::close_window() {
    if (!has_best_) return;
    has_best_ = false;
    const double t = best_ns_;
    const std::uint64_t position = best_position_;
    bool stepped = true;
    bool late_step = false;
    double keep = 1.0;
    if (has_point_) {
        const double dx = static_cast<double>(position) - static_cast<double>(point_position_);
        const double dy = t - point_ns_ - dx * nominal_ns_per_frame_;
        // The median slope of the recent steps, whichever way each was
        // taken; the prior one stands in for those not seen yet.
        double sorted[kSlopes];
        const int seen = std::min(slope_count_, kSlopes);
        const int n = std::max(seen, std::min(kSlopes, kPriorSlopes + seen / 2));
        for (int i = 0; i < n; ++i) {
            // Insertion sort: a few values, and no call that might allocate.
            const double v = i < seen ? slopes_[i] : prior_slope_;
            int j = i;
            for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
            sorted[j] = v;
        }
        const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        const double off_slope = dy - median * dx;
        // A host that wakes seldom spaces the points wider: the margin grows with them.
        stepped = std::fabs(off_slope) > kStepNs * std::max(1.0, dx * nominal_ns_per_frame_ / kWindowNs);
        late_step = off_slope > 0.0;
        // Only a slope a clock can have: a loaded host's losses would outvote it.
        if (dx >= 0.1 * kWindowNs / nominal_ns_per_frame_ &&
            std::fabs(dy / dx) <= kMaxPeriodDeviation * nominal_ns_per_frame_) {
            slopes_[slope_count_ % kSlopes] = dy / dx;
            ++slope_count_;
        }
        if (t > point_ns_) keep = std::exp(-(t - point_ns_) / kMemoryNs);
        if (!stepped) {
            // The segment goes on: its origin moves to the new point,
            // (x - dx)(y - dy) and the squares summed from the sums before.
            sxy_ += -dy * sx_ - dx * sy_ + dx * dy * s0_;
            sxx_ += -2.0 * dx * sx_ + dx * dx * s0_;
            syy_ += -2.0 * dy * sy_ + dy * dy * s0_;
            sx_ -= dx * s0_;
            sy_ -= dy * s0_;
        }
    }
    // A window a step cut short has few updates, and its earliest is a
    // poor point: the old segment's newest before a late step (the side
    // stopped or lost frames), the new one's first after an early one (it
    // caught up). Such a point keeps no weight; the newest point sits at
    // the origin, so only its weight is in the sums.
    double weight = 1.0;
    if (stepped && has_point_) {
        if (late_step) {
            s0_ = std::max(0.0, s0_ - 1.0);
            points_ = std::max(0.0, points_ - 1.0);
        } else {
            weight = 0.0;
        }
    }
    if (stepped) {
        // A new segment: the old one's sums about its centre go to the pool.
        if (s0_ > kMinWeight) {
            pool_xx_ += sxx_ - sx_ * sx_ / s0_;
            pool_xy_ += sxy_ - sx_ * sy_ / s0_;
            pool_yy_ += syy_ - sy_ * sy_ / s0_;
        }
        s0_ = sx_ = sy_ = sxx_ = sxy_ = syy_ = 0.0;
    }
    for (double* sum : {&s0_, &sx_, &sy_, &sxx_, &sxy_, &syy_, &pool_xx_, &pool_xy_, &pool_yy_, &points_, &segments_})
        *sum *= keep;
    s0_ += weight;  // the new point, at the origin
    points_ += weight;
    if (stepped) segments_ += 1.0;
    has_point_ = true;
    point_ns_ = t;
    point_position_ = position;
    refit();
}

// The slope all segments share, leaning to the prior one as far as the
// points' scatter leaves it unsure; the line goes through the current
// segment.
void FrameClock::refit() {
    const bool weighed = s0_ > kMinWeight;
    const double xx = pool_xx_ + (weighed ? sxx_ - sx_ * sx_ / s0_ : 0.0);
    const double xy = pool_xy_ + (weighed ? sxy_ - sx_ * sy_ / s0_ : 0.0);
    const double yy = pool_yy_ + (weighed ? syy_ - sy_ * sy_ / s0_ : 0.0);
    double slope = prior_slope_;
    if (xx > 0.0) {
        const double fitted = xy / xx;
        const double rss = std::max(0.0, yy - fitted * xy);
        const double freedom = std::max(0.0, points_ - segments_ - 1.0);
        const double scatter = (rss + kPriorScatterPoints * kPriorScatterNs * kPriorScatterNs) /
                               (freedom + kPriorScatterPoints);
        const double fitted_var = scatter / xx;
        const double prior_sd = kPriorPpm * 1e-6 * nominal_ns_per_frame_;
        const double prior_var = prior_sd * prior_sd;
        slope = (fitted * prior_var + prior_slope_ * fitted_var) / (prior_var + fitted_var);
        const double limit = kMaxPeriodDeviation * nominal_ns_per_frame_;
        slope = std::clamp(slope, -limit, limit);
    }
    ns_per_frame_ = nominal_ns_per_frame_ + slope;
    anchor_ns_ = point_ns_ + (weighed ? (sy_ - slope * sx_) / s0_ : 0.0);
    anchor_position_ = point_position_;
}

void DeviceClockController::configure(std::uint32_t capacity_frames, std::uint32_t block_frames,
                                      std::uint32_t producer_frames, std::uint32_t headroom_frames,
                                      double nominal_ns_per_frame) {
    capacity_ = std::max<std::uint32_t>(capacity_frames, 1);
    const std::uint64_t below = static_cast<std::uint64_t>(producer_frames) + headroom_frames;
    target_ = capacity_ > below ? capacity_ - static_cast<std::uint32_t>(below) : capacity_;
    held_ = target_ > block_frames ? target_ - block_frames : 1;
    device_.configure(nominal_ns_per_frame);
    reset();
}

void DeviceClockController::reset() {
    device_.reset();
    raw_estimate_ppm_ = estimate_ppm_ = 0.0;
    restart();
}

void DeviceClockController::restart() {
    started_ = false;
    last_ns_ = 0.0;
    fill_error_ = 0.0;
    ratio_ppm_ = std::clamp(raw_estimate_ppm_, -kLimitPpm, kLimitPpm);
    saturated_ = false;
}

// Device callback: no allocation, no locks.
double DeviceClockController::fill_on_line(double at_ns, std::uint64_t read, const ProducerMark& mark) {
    if (mark.ns_per_frame <= 0.0) return 0.0;
    // Where the producer's line stood at that time.
    const double written = static_cast<double>(mark.position) + (at_ns - mark.time_ns) / mark.ns_per_frame;
    return written - static_cast<double>(read);
}

// Device callback: no allocation, no locks.
std::uint64_t DeviceClockController::surplus_frames(double now_ns, std::uint64_t read,
                                                    const ProducerMark& mark) const {
    if (started_ || mark.ns_per_frame <= 0.0) return 0;
    const double surplus = fill_on_line(now_ns, read, mark) - static_cast<double>(held_);
    return surplus >= 1.0 ? static_cast<std::uint64_t>(surplus) : 0;
}

// Device callback: no allocation, no locks.
double DeviceClockController::update(double now_ns, std::uint64_t played, std::uint64_t read,
                                     const ProducerMark& mark) {
    device_.update(now_ns, played);
    const double dt = started_ ? now_ns - last_ns_ : 0.0;
    started_ = true;
    last_ns_ = now_ns;
    if (mark.ns_per_frame > 0.0) {
        // Input frames per output frame: the device's frame period over the producer's.
        const double raw = (device_.ns_per_frame() / mark.ns_per_frame - 1.0) * 1e6;
        raw_estimate_ppm_ += smoothing_step(dt, kEstimateSmoothingNs) * (raw - raw_estimate_ppm_);
        const double error = fill_on_line(device_.time_of(played), read, mark) - static_cast<double>(held_);
        fill_error_ += smoothing_step(dt, kFillSmoothingNs) * (error - fill_error_);
    }
    const double fill_term = std::clamp(kFillPpmPerFrame * fill_error_, -kFillLimitPpm, kFillLimitPpm);
    const double wanted = raw_estimate_ppm_ + fill_term;
    saturated_ = std::fabs(wanted) > kLimitPpm;
    const double limited = std::clamp(wanted, -kLimitPpm, kLimitPpm);
    const auto max_step = static_cast<double>(kClockCorrectionHysteresisPpm);
    ratio_ppm_ += std::clamp(limited - ratio_ppm_, -max_step, max_step);
    estimate_ppm_ = std::clamp(raw_estimate_ppm_, -kLimitPpm, kLimitPpm);
    return ratio();
}

std::int32_t ratio_to_ppm(double ratio) {
    return static_cast<std::int32_t>(std::lround((ratio - 1.0) * 1000000.0));
}

ClockAdapter::ClockAdapter(std::uint32_t channels) : channels_(std::max<std::uint32_t>(channels, 1)) {
    int error = 0;
    state_ = src_new(SRC_LINEAR, static_cast<int>(channels_), &error);
    if (error != 0 && state_ != nullptr) {
        src_delete(static_cast<SRC_STATE*>(state_));
        state_ = nullptr;
    }
}

ClockAdapter::~ClockAdapter() {
    if (state_ != nullptr) src_delete(static_cast<SRC_STATE*>(state_));
}

bool ClockAdapter::reset() {
    if (state_ == nullptr) return false;
    if (src_reset(static_cast<SRC_STATE*>(state_)) != 0) return false;
    if (src_set_ratio(static_cast<SRC_STATE*>(state_), 1.0) != 0) return false;
    ratio_ = 1.0;
    applied_ppm_ = 0;
    return true;
}

// libsamplerate ramps from the ratio in force to the new one over the
// output of the next process call.
bool ClockAdapter::set_correction_ppm(std::int32_t ppm) {
    if (state_ == nullptr) return false;
    const double ratio = 1000000.0 / (1000000.0 + static_cast<double>(ppm));
    if (src_is_valid_ratio(ratio) == 0) return false;
    ratio_ = ratio;
    applied_ppm_ = ppm;
    return true;
}

bool ClockAdapter::follow(std::int32_t ppm) {
    if (std::abs(ppm - applied_ppm_) <= kClockCorrectionHysteresisPpm) return false;
    return set_correction_ppm(ppm);
}

// Device callback: no allocation, no locks.
ClockAdapter::Result ClockAdapter::process(const float* input, std::size_t input_frames,
                                           float* output, std::size_t output_frames) {
    const realtime::RealtimeScope rt;
    Result result;
    if (state_ == nullptr) return result;
    SRC_DATA data{};
    data.data_in = input;
    data.data_out = output;
    data.input_frames = static_cast<long>(input_frames);
    data.output_frames = static_cast<long>(output_frames);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) return result;
    result.input_used = static_cast<std::size_t>(data.input_frames_used);
    result.output_generated = static_cast<std::size_t>(data.output_frames_gen);
    result.ok = true;
    return result;
}

}  // namespace tavrosen::audio
