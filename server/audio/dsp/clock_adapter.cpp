#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <samplerate.h>

namespace tavrosen::audio {

namespace {

// The loops start this wide and narrow to the final bandwidth with this time
// constant: a skew is found within seconds, then callback jitter is
// filtered over tens of seconds.
constexpr double kStartBandwidthHz = 0.5;
constexpr double kFinalBandwidthHz = 0.03;
constexpr double kNarrowingNs = 3e9;
// Largest loop step per update (the bandwidth times the update interval);
// beyond it a second-order loop rings.
constexpr double kMaxLoopStep = 0.5;
// An update off the line by more than this share of the interval since the
// last one (or by kLostNs) is no jitter: the side stopped, restarted, or
// caught up at once (a refilled ring, a host that pulls what a stall held
// back). The line starts again from it, keeping its period, so that such a
// step does not ring through the period estimate.
constexpr double kStepShare = 0.5;
constexpr double kLostNs = 50e6;
// A frame period this far from the nominal one is no clock: the loop keeps
// within it.
constexpr double kMaxPeriodDeviation = 0.02;
constexpr double kMaxPeriodStep = 300e-6;
// The fill term: ppm per frame of filtered fill error, its limit, and the
// time constant of the fill's own low-pass.
constexpr double kFillPpmPerFrame = 0.1;
constexpr double kFillLimitPpm = 100.0;
constexpr double kFillSmoothingNs = 2e9;
constexpr double kTwoPi = 6.283185307179586;

// Share of the way a one-pole low-pass of time constant tau moves in dt.
double smoothing_step(double dt_ns, double tau_ns) { return dt_ns <= 0.0 ? 0.0 : dt_ns / (tau_ns + dt_ns); }

}  // namespace

void FrameClock::configure(double nominal_ns_per_frame) {
    nominal_ns_per_frame_ = nominal_ns_per_frame > 0.0 ? nominal_ns_per_frame : 1e9 / 48000.0;
    reset();
}

void FrameClock::reset() {
    started_ = false;
    start_ns_ = anchor_ns_ = last_raw_ns_ = 0.0;
    anchor_position_ = last_raw_position_ = 0;
    ns_per_frame_ = nominal_ns_per_frame_;
}

double FrameClock::bandwidth_hz() const {
    return kFinalBandwidthHz + (kStartBandwidthHz - kFinalBandwidthHz) * std::exp(-running_ns() / kNarrowingNs);
}

// Device callback or render thread: no allocation, no locks.
void FrameClock::update(double now_ns, std::uint64_t position) {
    if (!started_) {
        started_ = true;
        start_ns_ = anchor_ns_ = last_raw_ns_ = now_ns;
        anchor_position_ = last_raw_position_ = position;
        return;
    }
    const double moved = static_cast<double>(position) - static_cast<double>(last_raw_position_);
    const double waited = now_ns - last_raw_ns_;
    last_raw_ns_ = now_ns;
    last_raw_position_ = position;
    if (position < anchor_position_) {  // counted anew (another ring): the line starts again
        anchor_ns_ = now_ns;
        anchor_position_ = position;
        return;
    }
    if (position == anchor_position_) return;
    // The rest of a burst: the host called back again at once.
    if (waited < 0.25 * moved * ns_per_frame_) return;
    const double frames = static_cast<double>(position - anchor_position_);
    const double interval = frames * ns_per_frame_;
    const double predicted = anchor_ns_ + interval;
    const double error = now_ns - predicted;
    anchor_position_ = position;
    if (std::fabs(error) > std::min(kLostNs, kStepShare * interval)) {
        anchor_ns_ = now_ns;
        return;
    }
    const double step = std::min(kTwoPi * bandwidth_hz() * interval * 1e-9, kMaxLoopStep);
    anchor_ns_ = predicted + 1.4142135623730951 * step * error;
    // One update moves the period by at most kMaxPeriodStep: a host that
    // delivers a run of odd callbacks cannot walk the estimate away.
    const double change = std::clamp(step * step * error / frames, -kMaxPeriodStep * nominal_ns_per_frame_,
                                     kMaxPeriodStep * nominal_ns_per_frame_);
    ns_per_frame_ = std::clamp(ns_per_frame_ + change, nominal_ns_per_frame_ * (1.0 - kMaxPeriodDeviation),
                               nominal_ns_per_frame_ * (1.0 + kMaxPeriodDeviation));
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
    const double tau = 1e9 / (kTwoPi * device_.bandwidth_hz());
    if (mark.ns_per_frame > 0.0) {
        // Input frames per output frame: the device's frame period over the producer's.
        const double raw = (device_.ns_per_frame() / mark.ns_per_frame - 1.0) * 1e6;
        raw_estimate_ppm_ += smoothing_step(dt, tau) * (raw - raw_estimate_ppm_);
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
