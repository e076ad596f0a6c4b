#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrosen::audio {

void DeviceRateEstimator::start(std::uint32_t sample_rate) {
    nominal_ns_per_frame_ = 1e9 / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    ns_per_frame_ = nominal_ns_per_frame_;
    envelope_ns_per_frame_ = 0.0;
    lateness_ = 1e6;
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
    wake_lined_ = false;
    base_ns_ = now_ns;
    base_frames_ = frames_;
    count_ = 0;
    history_count_ = 0;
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
    for (std::size_t i = 0; i < history_count_; ++i) history_[(history_head_ + i) % kHistorySlots].t += step;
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
    if (history_count_ == kHistorySlots) {
        history_head_ = (history_head_ + 1) % kHistorySlots;
        --history_count_;
    }
    history_[(history_head_ + history_count_) % kHistorySlots] = x;
    ++history_count_;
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
    fit_envelope();
}

// Device callback: no allocation, no locks. The lower hull of the last
// minute's samples, taken off the fitted line (so the numbers stay small);
// its edge across the middle is the line of the host's earliest wake-ups.
// A host's lateness has a floor that some wake-up of every few touches, so
// the edge sits on it to a small part of the lateness, where a line fitted
// through the samples moves with their spread.
void DeviceRateEstimator::fit_envelope() {
    const Sample& first = history_[history_head_];
    auto off_line = [&](std::size_t i, double& f, double& y) {
        const Sample& x = history_[(history_head_ + i) % kHistorySlots];
        f = x.f - first.f;
        y = (x.t - first.t) - f * ns_per_frame_;
    };
    std::size_t h = 0;
    for (std::size_t i = 0; i < history_count_; ++i) {
        double fc = 0.0, yc = 0.0;
        off_line(i, fc, yc);
        while (h >= 2) {
            double fa = 0.0, ya = 0.0, fb = 0.0, yb = 0.0;
            off_line(hull_[h - 2], fa, ya);
            off_line(hull_[h - 1], fb, yb);
            if ((fb - fa) * (yc - ya) - (yb - ya) * (fc - fa) > 0.0) break;
            --h;
        }
        hull_[h++] = static_cast<std::uint16_t>(i);
    }
    double mid = 0.0, y_last = 0.0;
    off_line(history_count_ - 1, mid, y_last);
    mid *= 0.5;
    double f0 = 0.0, y0 = 0.0, slope = 0.0;
    for (std::size_t j = 0; j + 1 < h; ++j) {
        double f1 = 0.0, y1 = 0.0;
        off_line(hull_[j], f0, y0);
        off_line(hull_[j + 1], f1, y1);
        if (f1 >= mid || j + 2 == h) {
            slope = f1 > f0 ? (y1 - y0) / (f1 - f0) : 0.0;
            break;
        }
    }
    envelope_ns_per_frame_ =
        ns_per_frame_ + std::clamp(slope, -0.02 * nominal_ns_per_frame_, 0.02 * nominal_ns_per_frame_);
    envelope_f_ = first.f + f0;
    envelope_t_ = first.t + y0 + f0 * ns_per_frame_;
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
        wake_lined_ = false;
        if (fitted_) {
            const double on_line =
                envelope_t_ + (static_cast<double>(frames_ - base_frames_) - envelope_f_) * envelope_ns_per_frame_;
            wake_line_ns_ = base_ns_ + std::llround(on_line);
            // A wake-up far off the line (a pause of the host, a step it is
            // taking, not yet moved onto) says nothing of where the line is.
            const double late = static_cast<double>(now_ns - base_ns_) - on_line;
            wake_lined_ = pending_count_ == 0 && late >= -kStepMinNs &&
                          late <= std::max(kLateWakeNs, kLateSpreads * lateness_);
            if (wake_lined_) lateness_ += 0.01 * (std::max(late, 0.0) - lateness_);
        }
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
    block_frames_ = std::max<std::uint32_t>(block_frames, 1);
    reset();
    kept_ = false;
}

void DeviceClockController::reset() {
    // The offset held is of the devices' outputs, not of the ring: it is
    // kept for the next lock.
    if (phase_ == Phase::Locked) {
        kept_ = true;
        kept_setpoint_ = setpoint_;
        kept_integral_ = integral_;
    }
    phase_ = Phase::Idle;
    estimate_ = 1.0;
    integral_ = 1.0;
    ratio_ = 1.0;
    step_ = 1.0;
    setpoint_ = 0.0;
    error_ = 0.0;
    stage1_ = stage2_ = 0.0;
    armed_ = false;
    armed_s_ = 0.0;
    beyond_s_ = 0.0;
    coarse_ = 0;
    saturated = false;
}

double DeviceClockController::max_change(std::uint32_t frames) const {
    return kMaxStepChangePerBlock * static_cast<double>(frames) / static_cast<double>(block_frames_);
}

// Device callback: no allocation, no locks.
void HeardClock::add(std::int64_t heard_ns, double ns_per_frame) {
    const double reading = static_cast<double>(heard_ns);
    if (!known_) {
        known_ = true;
        estimate_ = reading;
        ns_per_frame_ = ns_per_frame;
        spread_ = 0.0;
        since_frames_ = 0;
        readings_ = 1;
        far_count_ = 0;
        return;
    }
    const double off = reading - estimate_;
    if (std::abs(off) > std::max(kFarNs, kFarSpreads * spread_)) {
        // Off on one side, again and again: where the host now is.
        if (far_count_ > 0 && (off > 0.0) != (far_sum_ > 0.0)) far_count_ = 0;
        if (far_count_ == 0) far_sum_ = 0.0;
        far_sum_ += off;
        if (++far_count_ >= kStepReadings) {
            estimate_ += far_sum_ / static_cast<double>(far_count_);
            far_count_ = 0;
            since_frames_ = 0;
        }
        return;
    }
    far_count_ = 0;
    if (since_frames_ == 0) return;  // a second reading of one callback
    const auto frames = static_cast<double>(since_frames_);
    since_frames_ = 0;
    // Until so many readings weigh as much as the smoothing's, they are
    // weighed as a line through all of them.
    const double k = static_cast<double>(++readings_);
    const double wt = std::clamp(frames * ns_per_frame_ * 1e-9, 0.0, 1.0) / kSmoothingSeconds;
    const double position_gain = std::max(2.0 * (2.0 * k - 1.0) / (k * (k + 1.0)), std::min(1.0, 2.0 * wt));
    const double rate_gain = std::max(6.0 / (k * (k + 1.0)), wt * wt);
    estimate_ += position_gain * off;
    ns_per_frame_ += rate_gain * off / frames;
    spread_ += std::max(1.0 / k, std::min(1.0, wt)) * (std::abs(off) - spread_);
}

void DeviceClockController::measure(double offset, double rate_ratio, double seconds) {
    estimate_ = std::clamp(rate_ratio, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
    // A wake-up after a long gap does not weigh as all of it.
    seconds = std::clamp(seconds, 0.0, 0.5);
    switch (phase_) {
        case Phase::Idle:
            // After a ring reset the rate the loop held says more than an
            // estimate its host's pause may have thrown.
            integral_ = kept_ ? kept_integral_ : estimate_;
            ratio_ = integral_;
            phase_ = Phase::Slewing;
            return;
        case Phase::Slewing:
            // The offset is taken once the adapter is at the seed: what it
            // drifted meanwhile is no error of the loop's.
            if (std::abs(step_ - ratio_) > max_change(block_frames_)) return;
            setpoint_ = offset;
            if (kept_) {
                // Back to the offset held before the reset, once, if it is
                // far from it.
                setpoint_ = kept_setpoint_;
                arm_coarse();
            }
            error_ = 0.0;
            stage1_ = stage2_ = 0.0;
            locked_s_ = 0.0;
            w_ = kPositionLoopRadPerSecond;
            reported_ = ratio_;
            reported_frames_ = 0.0;
            beyond_s_ = 0.0;
            coarse_ = 0;
            phase_ = Phase::Locked;
            return;
        case Phase::Locked: break;
    }
    error_ = offset - setpoint_;
    const double limit = armed_ ? kCoarseArmedFrames : static_cast<double>(block_frames_);
    if (std::abs(error_) > limit) {
        // Not the loop's to take: held as it is until it has settled, then
        // put back at once.
        beyond_s_ += seconds;
        if (beyond_s_ >= kCoarseSettleSeconds) coarse_ = std::llround(error_);
        return;
    }
    beyond_s_ = 0.0;
    coarse_ = 0;
    if (armed_ && (armed_s_ += seconds) >= kCoarseArmedSeconds) armed_ = false;
    // The loop narrows while it holds the offset, and stays narrow: an
    // offset that moves by more later (a host's timing jumping under a
    // pause) is taken back slowly, at a pitch that stays within tens of ppm.
    if (std::abs(stage2_) <= kNarrowWithinFrames) locked_s_ += seconds;
    const double narrowing = std::max(0.0, locked_s_ - kWideLoopSeconds) / kLoopNarrowingSeconds;
    const double w = std::max(kNarrowLoopRadPerSecond, kPositionLoopRadPerSecond * std::exp(-narrowing));
    const double a = 1.0 - std::exp(-seconds * w / kOffsetFilterRadians);
    const double rate = static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    const double kp = 2.0 * w / rate;
    const double ki = w * w / rate;
    if (w < w_) {
        // Narrowing does not move the ratio: what the proportional term
        // gives up of it passes to the integral.
        const double before = std::clamp(2.0 * w_ / rate * stage2_, -kPositionCorrectionLimit, kPositionCorrectionLimit);
        const double after = std::clamp(kp * stage2_, -kPositionCorrectionLimit, kPositionCorrectionLimit);
        integral_ = std::clamp(integral_ + before - after, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
    }
    w_ = w;
    stage1_ += a * (error_ - stage1_);
    stage2_ += a * (stage1_ - stage2_);
    const double bounded = std::clamp(kp * stage2_, -kPositionCorrectionLimit, kPositionCorrectionLimit);
    // The integral does not wind up while the step is slewed to the ratio.
    if (std::abs(step_ - ratio_) <= max_change(block_frames_))
        integral_ = std::clamp(integral_ + ki * stage2_ * seconds, 1.0 - kClockCorrectionLimit,
                               1.0 + kClockCorrectionLimit);
    const double raw = integral_ + bounded;
    ratio_ = std::clamp(raw, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
    saturated = raw != ratio_;
}

void DeviceClockController::hold(double rate_ratio) {
    estimate_ = std::clamp(rate_ratio, 1.0 - kClockCorrectionLimit, 1.0 + kClockCorrectionLimit);
    // Without a measurement the proportional term is stale: the rate alone
    // is held.
    if (phase_ == Phase::Locked) ratio_ = integral_;
}

// Device callback: no allocation, no locks.
double DeviceClockController::next_step(std::uint32_t frames, bool jump) {
    if (jump) {
        step_ = ratio_;
    } else {
        const double most = max_change(frames);
        step_ += std::clamp(ratio_ - step_, -most, most);
    }
    if (phase_ == Phase::Locked) {
        // The steps applied since the offset was found, over the last
        // kCorrectionReportSeconds at most: while the offset is held they
        // average to the rate it takes.
        const auto n = static_cast<double>(frames);
        reported_frames_ = std::min(reported_frames_ + n, kCorrectionReportSeconds * static_cast<double>(sample_rate));
        if (reported_frames_ > 0.0) reported_ += (step_ - reported_) * n / reported_frames_;
    }
    return step_;
}

void DeviceClockController::new_timeline(bool reseed) {
    if (reseed) {
        phase_ = Phase::Idle;
        kept_ = false;
        coarse_ = 0;
        beyond_s_ = 0.0;
        armed_ = false;
        return;
    }
    arm_coarse();
}

void DeviceClockController::arm_coarse() {
    armed_ = true;
    armed_s_ = 0.0;
}

void DeviceClockController::coarse_done() {
    coarse_ = 0;
    beyond_s_ = 0.0;
    armed_ = false;
}

double DeviceClockController::correction() const {
    switch (phase_) {
        case Phase::Idle: return estimate_;
        case Phase::Slewing: return integral_;
        case Phase::Locked: break;
    }
    // The offset moved by what the steps fell short of the rate: what it
    // moved since it was found (as filtered), over the frames the mean is
    // of, is put back. Until the mean is of a quarter of its span, the
    // integral says more.
    const double span = kCorrectionReportSeconds * static_cast<double>(sample_rate);
    if (reported_frames_ < 0.25 * span) return integral_;
    return std::clamp(reported_ + stage2_ / reported_frames_, 1.0 - kClockCorrectionLimit,
                      1.0 + kClockCorrectionLimit);
}

std::int32_t ratio_to_ppm(double ratio) {
    return static_cast<std::int32_t>(std::lround((ratio - 1.0) * 1000000.0));
}

ClockAdapter::ClockAdapter(std::uint32_t channels)
    : channels_(std::max<std::uint32_t>(channels, 1)), resampler_(channels_) {}

void ClockAdapter::reset() {
    resampler_.reset();
    lead_ = 0.0;
    set_correction_ppm(0);
}

void ClockAdapter::set_correction_ppm(std::int32_t ppm) {
    resampler_.set_step((1000000.0 + static_cast<double>(ppm)) / 1000000.0);
    applied_ppm_ = ppm;
}

void ClockAdapter::set_step(double step) {
    resampler_.set_step(step);
    applied_ppm_ = ratio_to_ppm(resampler_.step());
}

bool ClockAdapter::follow(std::int32_t ppm) {
    if (std::abs(ppm - applied_ppm_) <= kClockCorrectionHysteresisPpm) return false;
    set_correction_ppm(ppm);
    return true;
}

bool ClockAdapter::slew(std::int32_t ppm) {
    const std::int32_t diff = ppm - applied_ppm_;
    if (std::abs(diff) <= kClockCorrectionHysteresisPpm) return false;
    set_correction_ppm(applied_ppm_ + std::clamp(diff, -kClockCorrectionHysteresisPpm, kClockCorrectionHysteresisPpm));
    return true;
}

// Device callback: no allocation, no locks.
ClockAdapter::Result ClockAdapter::process(const float* input, std::size_t input_frames,
                                           float* output, std::size_t output_frames) {
    const realtime::RealtimeScope rt;
    Result result;
    const DriftResampler::Result r = resampler_.process(input, input_frames, output, output_frames);
    lead_ += static_cast<double>(r.input_used) - static_cast<double>(r.output_generated) * resampler_.step();
    result.input_used = r.input_used;
    result.output_generated = r.output_generated;
    return result;
}

}  // namespace tavrosen::audio
