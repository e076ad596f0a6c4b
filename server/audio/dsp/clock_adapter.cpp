#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrosen::audio {

void DeviceRateEstimator::start(std::uint32_t sample_rate) {
    nominal_ns_per_frame_ = 1e9 / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    ns_per_frame_ = nominal_ns_per_frame_;
    anchored_ = false;
    frames_ = 0;
    count_ = 0;
    slot_open_ = false;
    fitted_ = false;
    pending_count_ = 0;
    spread_ns_ = 1e6;
    published_ns_per_frame_.store(ns_per_frame_, std::memory_order_relaxed);
}

// Device callback: no allocation, no locks.
void DeviceRateEstimator::restart_window(std::int64_t now_ns) {
    base_ns_ = now_ns;
    base_frames_ = frames_;
    count_ = 0;
    slot_open_ = false;
    fitted_ = false;
    pending_count_ = 0;
}

// Device callback: no allocation, no locks. The earliest wake-up of each
// slot (relative to the nominal line: a host's wake-ups come late, never
// early) goes into the window, and the window's least-squares slope is the
// rate once it spans enough time.
void DeviceRateEstimator::add_wake(double t, double f) {
    const auto slot = static_cast<std::int64_t>(t / kSlotNs);
    const double lead = t - f * nominal_ns_per_frame_;
    if (slot_open_ && slot == slot_) {
        if (lead < slot_lead_) {
            slot_t_ = t;
            slot_f_ = f;
            slot_lead_ = lead;
        }
        return;
    }
    if (slot_open_) take_sample({slot_t_, slot_f_});
    slot_open_ = true;
    slot_ = slot;
    slot_t_ = t;
    slot_f_ = f;
    slot_lead_ = lead;
}

// Device callback: no allocation, no locks. A sample far off the window's
// line is held back: a few in a row on one side are a step of the host's
// line (a sound server that shortened or lengthened what it buffers for
// the stream), and the window is moved onto the new line instead of
// bending its slope for as long as the step stays in it; a lone one is a
// late wake-up and is dropped.
void DeviceRateEstimator::take_sample(const Sample& x) {
    if (!fitted_) {
        push(x);
        return;
    }
    const double residual = x.t - (fit_t_ + (x.f - fit_f_) * ns_per_frame_);
    const double limit = std::max(kStepMinNs, kStepSpreads * spread_ns_);
    if (std::abs(residual) <= limit) {
        spread_ns_ += 0.05 * (std::abs(residual) - spread_ns_);
        pending_count_ = 0;
        push(x);
        return;
    }
    if (pending_count_ > 0 && (residual > 0.0) != (pending_[0].residual > 0.0)) pending_count_ = 0;
    pending_[pending_count_++] = {x, residual};
    if (pending_count_ < kStepSamples) return;
    // The first of them may hold a slot the step cut in two: the median of
    // the others is the step.
    std::array<double, kStepSamples> later{};
    for (std::size_t i = 1; i < pending_count_; ++i) later[i - 1] = pending_[i].residual;
    const std::size_t n = pending_count_ - 1;
    std::nth_element(later.begin(), later.begin() + n / 2, later.begin() + n);
    const double step = later[n / 2];
    for (std::size_t i = 0; i < count_; ++i) window_[(head_ + i) % kWindowSlots].t += step;
    fit_t_ += step;
    for (std::size_t i = 0; i < pending_count_; ++i) push(pending_[i].sample);
    pending_count_ = 0;
}

// Device callback: no allocation, no locks.
void DeviceRateEstimator::push(const Sample& x) {
    if (count_ == kWindowSlots) {
        head_ = (head_ + 1) % kWindowSlots;
        --count_;
    }
    window_[(head_ + count_) % kWindowSlots] = x;
    ++count_;
    fit();
}

// Device callback: no allocation, no locks.
void DeviceRateEstimator::fit() {
    if (count_ < 3) return;
    const Sample& first = window_[head_];
    const Sample& last = window_[(head_ + count_ - 1) % kWindowSlots];
    if (last.t - first.t < kMinSpanNs || last.f <= first.f) return;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Sample& x = window_[(head_ + i) % kWindowSlots];
        const double dx = x.f - first.f, dy = x.t - first.t;
        sx += dx;
        sy += dy;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    const double n = static_cast<double>(count_);
    const double den = n * sxx - sx * sx;
    if (den <= 0.0) return;
    const double slope = (n * sxy - sx * sy) / den;
    ns_per_frame_ = std::clamp(slope, nominal_ns_per_frame_ * 0.98, nominal_ns_per_frame_ * 1.02);
    // The line through the window's centroid, for the next sample's residual.
    fit_f_ = first.f + sx / n;
    fit_t_ = first.t + sy / n;
    fitted_ = true;
    published_ns_per_frame_.store(ns_per_frame_, std::memory_order_relaxed);
}

// Device callback: no allocation, no locks.
bool DeviceRateEstimator::observe(std::int64_t now_ns, std::uint32_t frames) {
    restarted_ = false;
    const bool fresh = !anchored_;
    bool wake = fresh;
    if (fresh) {
        if (nominal_ns_per_frame_ <= 0.0) start(48000);
        anchored_ = true;
        restart_window(now_ns);
    } else {
        // Callbacks of one burst follow each other at once; a wake-up comes
        // after a good part of the frames before it has played, less what
        // the callback before took to return.
        const double busy = static_cast<double>(std::max<std::int64_t>(last_exit_ns_ - last_entry_ns_, 0));
        const double gap = static_cast<double>(now_ns - std::max(last_exit_ns_, last_entry_ns_));
        wake = gap >= 0.5 * std::max(static_cast<double>(last_frames_) * ns_per_frame_ - busy, 0.0);
    }
    if (wake) {
        const std::int64_t previous_wake = last_wake_ns_.load(std::memory_order_relaxed);
        wake_interval_s_ = fresh ? 0.0 : static_cast<double>(now_ns - previous_wake) * 1e-9;
        if (!fresh) {
            // Far later than the frames since the last wake-up take: the
            // host stopped for a while (a stall, a restart), and its line
            // goes on from a new phase. The rate is kept meanwhile.
            const double span = static_cast<double>(frames_ - wake_start_frames_) * ns_per_frame_;
            const double late = static_cast<double>(now_ns - previous_wake) - span;
            if (std::abs(late) > std::max(kRestartErrorNs, 2.0 * span)) {
                restarted_ = true;
                wake_interval_s_ = 0.0;
                restart_window(now_ns);
            }
        }
        add_wake(static_cast<double>(now_ns - base_ns_), static_cast<double>(frames_ - base_frames_));
        wake_frames_.store(static_cast<std::uint32_t>(frames_ - wake_start_frames_), std::memory_order_relaxed);
        wake_start_frames_ = frames_;
        last_wake_ns_.store(now_ns, std::memory_order_relaxed);
    }
    last_entry_ns_ = now_ns;
    last_exit_ns_ = now_ns;
    last_frames_ = frames;
    frames_ += frames;
    return wake;
}

void DeviceClockController::configure(std::uint32_t capacity_frames, std::uint32_t block_frames,
                                      std::uint32_t headroom_frames) {
    capacity = std::max<std::uint32_t>(capacity_frames, 1);
    const std::uint64_t below = static_cast<std::uint64_t>(block_frames) + headroom_frames;
    target = capacity > below ? capacity - static_cast<std::uint32_t>(below) : capacity;
    deadband = static_cast<double>(std::max<std::uint32_t>(block_frames, 1));
    reset();
}

void DeviceClockController::reset() {
    estimate = 1.0;
    fill_error = 0.0;
    last_fill_error = 0.0;
    fill_seen = false;
    since_resync_s = 0.0;
    reference = 0.0;
    reference_known = false;
    // The first fill after a refill depends on where the hosts' wake-ups
    // fell: it is checked once it has settled.
    resync_armed = true;
    saturated = false;
}

bool DeviceClockController::fill_settled() const {
    return fill_seen && since_resync_s >= kFillResyncHoldoffSeconds &&
           std::abs(last_fill_error - fill_error) <= static_cast<double>(kFillResyncSettledFrames);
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
        // Where the fill settles after a refill is where it is held: the
        // hosts' wake-up phases put it a little off the target, and
        // steering it there would only bend the pitch.
        if (!reference_known && since_resync_s >= kFillReferenceSeconds && fill_settled() &&
            std::abs(fill_error) <= 2.0 * deadband) {
            reference = fill_error;
            reference_known = true;
            resync_armed = false;
        }
    }
    // Within the deadband the ratio is the estimate alone; beyond it the
    // fill term grows to its bound over one more deadband.
    double fill_term = 0.0;
    if (reference_known) {
        const double drift = fill_error - reference;
        const double excess = std::abs(drift) - deadband;
        if (excess > 0.0) fill_term = std::copysign(kFillCorrectionLimit * std::min(1.0, excess / deadband), drift);
    }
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
    if (!resync_armed || slewing || !fill_settled()) return 0;
    // Back to where the fill was held, or to the target when a refill left
    // it too far off to be held there.
    const double off = fill_error - (reference_known ? reference : 0.0);
    if (std::abs(off) <= (reference_known ? deadband : 2.0 * deadband)) return 0;
    return static_cast<std::int64_t>(std::llround(off));
}

void DeviceClockController::fill_resynced(std::int64_t frames) {
    fill_error -= static_cast<double>(frames);
    last_fill_error -= static_cast<double>(frames);
    since_resync_s = 0.0;
    resync_armed = false;
}

void DeviceClockController::arm_fill_resync() {
    resync_armed = true;
    fill_seen = false;
    since_resync_s = 0.0;
}

std::int32_t ratio_to_ppm(double ratio) {
    return static_cast<std::int32_t>(std::lround((ratio - 1.0) * 1000000.0));
}

ClockAdapter::ClockAdapter(std::uint32_t channels)
    : channels_(std::max<std::uint32_t>(channels, 1)), resampler_(channels_) {}

bool ClockAdapter::reset() {
    resampler_.reset();
    return set_correction_ppm(0);
}

bool ClockAdapter::set_correction_ppm(std::int32_t ppm) {
    resampler_.set_step((1000000.0 + static_cast<double>(ppm)) / 1000000.0);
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
    const DriftResampler::Result r = resampler_.process(input, input_frames, output, output_frames);
    result.input_used = r.input_used;
    result.output_generated = r.output_generated;
    result.ok = true;
    return result;
}

}  // namespace tavrosen::audio
