#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <samplerate.h>

namespace tavrosen::audio {

void DeviceRateEstimator::start(std::uint32_t sample_rate) {
    nominal_ns_per_frame_ = 1e9 / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    ns_per_frame_ = nominal_ns_per_frame_;
    smoothed_ns_per_frame_ = nominal_ns_per_frame_;
    anchored_ = false;
    frames_ = 0;
    locked_s_ = 0.0;
    relock_s_ = kRelockSeconds;
    spread_ns_ = 1e6;
    outliers_ = 0;
    published_ns_per_frame_.store(ns_per_frame_, std::memory_order_relaxed);
}

// Device callback: no allocation, no locks.
bool DeviceRateEstimator::observe(std::int64_t now_ns, std::uint32_t frames) {
    restarted_ = false;
    const bool fresh = !anchored_;
    bool wake = fresh;
    if (fresh) {
        if (ns_per_frame_ <= 0.0) start(48000);
        anchored_ = true;
    } else {
        // Callbacks of one burst follow each other at once; a wake-up comes
        // after a good part of the frames before it has played.
        const double gap = static_cast<double>(now_ns - last_entry_ns_);
        wake = gap >= 0.5 * static_cast<double>(last_frames_) * ns_per_frame_;
    }
    if (wake) {
        const std::int64_t previous_wake = last_wake_ns_.load(std::memory_order_relaxed);
        wake_interval_s_ = fresh ? 0.0 : static_cast<double>(now_ns - previous_wake) * 1e-9;
        const double df = static_cast<double>(frames_ - anchor_frames_);
        const double span = df * ns_per_frame_;  // expected time since the last wake-up
        const double err = static_cast<double>(now_ns - base_ns_) - (anchor_ns_ + span);
        if (fresh || df <= 0.0 || std::abs(err) > std::max(kRestartErrorNs, 2.0 * span)) {
            // A new timeline: the rate is kept, the phase taken as it is now.
            restarted_ = !fresh;
            wake_interval_s_ = 0.0;
            base_ns_ = now_ns;
            anchor_ns_ = 0.0;
            relock_s_ = 0.0;
        } else if (relock_s_ >= kRelockSeconds && std::abs(err) > 4.0 * spread_ns_ + 1e6) {
            // An outlier (a wake-up late on a loaded machine) moves neither
            // phase nor rate; outliers in a row are a step of the host's
            // timeline (a server that ran dry and resumed later), taken as
            // a new phase.
            anchor_ns_ += span;
            if (++outliers_ >= kOutliersForStep) relock_s_ = 0.0;
        } else if (relock_s_ < kRelockSeconds) {
            // The wake-up a new timeline was taken at may have been a late
            // one: the phase settles first, so that the wake-ups after it
            // do not read as early and pull the rate.
            anchor_ns_ += span + 0.3 * err;
            relock_s_ += span * 1e-9;
            outliers_ = 0;
            spread_ns_ += 0.05 * (std::abs(err) - spread_ns_);  // learns a host that got rougher
        } else {
            const double bandwidth = std::clamp(1.0 / std::max(locked_s_, 1e-3), kMinBandwidthHz, kMaxBandwidthHz);
            const double w = std::min(2.0 * M_PI * bandwidth * span * 1e-9, 0.5);
            // A late wake-up moves the phase; only part of it reaches the rate.
            const double clipped = std::clamp(err, -std::max(2e6, 0.25 * span), std::max(2e6, 0.25 * span));
            outliers_ = 0;
            spread_ns_ += 0.01 * (std::abs(err) - spread_ns_);
            anchor_ns_ += span + std::sqrt(2.0) * w * err;
            ns_per_frame_ += w * w * clipped / df;
            ns_per_frame_ = std::clamp(ns_per_frame_, nominal_ns_per_frame_ * 0.98, nominal_ns_per_frame_ * 1.02);
            const double a = std::min(1.0, span * 1e-9 * 2.0 * M_PI * bandwidth);
            smoothed_ns_per_frame_ += a * (ns_per_frame_ - smoothed_ns_per_frame_);
            locked_s_ += span * 1e-9;
            published_ns_per_frame_.store(smoothed_ns_per_frame_, std::memory_order_relaxed);
        }
        anchor_frames_ = frames_;
        wake_frames_.store(static_cast<std::uint32_t>(frames_ - wake_start_frames_), std::memory_order_relaxed);
        wake_start_frames_ = frames_;
        last_wake_ns_.store(now_ns, std::memory_order_relaxed);
    }
    last_entry_ns_ = now_ns;
    last_frames_ = frames;
    frames_ += frames;
    return wake;
}

void DeviceClockController::configure(std::uint32_t capacity_frames, std::uint32_t block_frames,
                                      std::uint32_t headroom_frames) {
    capacity = std::max<std::uint32_t>(capacity_frames, 1);
    const std::uint64_t below = static_cast<std::uint64_t>(block_frames) + headroom_frames;
    target = capacity > below ? capacity - static_cast<std::uint32_t>(below) : capacity;
    reset();
}

void DeviceClockController::reset() {
    estimate = 1.0;
    fill_error = 0.0;
    last_fill_error = 0.0;
    fill_seen = false;
    since_resync_s = 0.0;
    // The first fill after a refill depends on where the hosts' wake-ups
    // fell: it is checked once it has settled.
    resync_armed = true;
    saturated = false;
}

// Device callback: no allocation, no locks.
double DeviceClockController::update(double readable_frames, double rate_ratio, bool wake_up,
                                     double seconds) {
    estimate = rate_ratio;
    if (wake_up) {
        last_fill_error = readable_frames - static_cast<double>(target);
        if (!fill_seen) fill_error = last_fill_error;
        else fill_error += std::min(1.0, seconds / kFillFilterSeconds) * (last_fill_error - fill_error);
        fill_seen = true;
        since_resync_s += seconds;
    }
    // Frames of fill error over the frames the loop's time constant plays.
    const double fill_term = std::clamp(fill_error / (kFillLoopSeconds * static_cast<double>(sample_rate)), -kFillCorrectionLimit,
                                        kFillCorrectionLimit);
    const double raw = estimate + fill_term;
    const double ratio = std::clamp(raw, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
    saturated = raw != ratio;
    return ratio;
}

double DeviceClockController::reported() const {
    return std::clamp(estimate, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
}

// Device callback: no allocation, no locks.
std::int64_t DeviceClockController::take_fill_resync(bool slewing) {
    if (!resync_armed || !fill_seen || slewing || since_resync_s < kFillResyncHoldoffSeconds) return 0;
    if (std::abs(fill_error) <= static_cast<double>(kFillResyncThresholdFrames)) return 0;
    if (std::abs(last_fill_error - fill_error) > static_cast<double>(kFillResyncSettledFrames)) return 0;
    return static_cast<std::int64_t>(std::llround(fill_error));
}

void DeviceClockController::fill_resynced(std::int64_t frames) {
    fill_error -= static_cast<double>(frames);
    last_fill_error -= static_cast<double>(frames);
    since_resync_s = 0.0;
    resync_armed = false;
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
    return set_correction_ppm(0);
}

bool ClockAdapter::set_correction_ppm(std::int32_t ppm) {
    if (state_ == nullptr) return false;
    const double ratio = 1000000.0 / (1000000.0 + static_cast<double>(ppm));
    if (src_set_ratio(static_cast<SRC_STATE*>(state_), ratio) != 0) return false;
    ratio_ = ratio;
    applied_ppm_ = ppm;
    return true;
}

bool ClockAdapter::follow(std::int32_t ppm) {
    if (std::abs(ppm - applied_ppm_) <= kClockCorrectionHysteresisPpm) return false;
    return set_correction_ppm(ppm);
}

bool ClockAdapter::slew(std::int32_t ppm) {
    const std::int32_t diff = ppm - applied_ppm_;
    if (std::abs(diff) <= kClockCorrectionHysteresisPpm) return false;
    return set_correction_ppm(applied_ppm_ + std::clamp(diff, -kClockCorrectionHysteresisPpm,
                                                        kClockCorrectionHysteresisPpm));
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
