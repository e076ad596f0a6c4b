// Device callbacks (data and notifications) and the render thread's ring
// resynchronisation; state texts for any thread.
#include "audio/engine/output_device.h"
#include "audio/lockfree/realtime_scope.h"
#include "base/util.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tavrosen::audio {

std::string_view device_state_text(std::uint8_t state) {
    switch (static_cast<DeviceState>(state)) {
        case DeviceState::Available: return "available";
        case DeviceState::Starting: return "starting";
        case DeviceState::Running: return "running";
        case DeviceState::Stalled: return "stalled";
        case DeviceState::Interrupted: return "interrupted";
        case DeviceState::Disconnected: return "disconnected";
        case DeviceState::Closing: return "closing";
    }
    return "disconnected";
}

std::string_view recovery_status_text(std::uint8_t status) {
    switch (static_cast<RecoveryStatus>(status)) {
        case RecoveryStatus::Idle: return "idle";
        case RecoveryStatus::Pending: return "pending";
        case RecoveryStatus::Succeeded: return "succeeded";
        case RecoveryStatus::Failed: return "failed";
    }
    return "failed";
}

double DeviceLatencySettings::for_device(const std::string& name) const {
    const std::string lower = util::ascii_lower(name);
    for (const auto& [part, ms] : by_device)
        if (!part.empty() && lower.find(util::ascii_lower(part)) != std::string::npos) return ms;
    return all_ms;
}

namespace {
std::uint32_t host_blocks(std::uint32_t host_period_frames, std::uint32_t block_frames) {
    return (host_period_frames + block_frames - 1) / block_frames;
}
}  // namespace

std::uint32_t device_ring_headroom_frames(std::uint32_t host_period_frames, std::uint32_t block_frames) {
    block_frames = std::max<std::uint32_t>(block_frames, 1);
    return std::max<std::uint32_t>(kRingHeadroomBlocks, 2 * host_blocks(host_period_frames, block_frames)) *
           block_frames;
}

std::uint32_t device_ring_frames(std::uint32_t host_period_frames, std::uint32_t block_frames) {
    block_frames = std::max<std::uint32_t>(block_frames, 1);
    return std::max<std::uint32_t>(4, host_blocks(host_period_frames, block_frames) + 3) * block_frames +
           device_ring_headroom_frames(host_period_frames, block_frames);
}

std::uint32_t OutputDevice::fill_target() const {
    return is_clock_master.load(std::memory_order_relaxed) ? block_frames : clock.target;
}

bool EngineSignals::take_render_token(std::int64_t spin_ns) {
    if (!render_token.exchange(true, std::memory_order_acquire)) return true;
    if (spin_ns <= 0) return false;
    const std::int64_t until = steady_now_ns() + spin_ns;
    do {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (!render_token.load(std::memory_order_relaxed) && !render_token.exchange(true, std::memory_order_acquire))
            return true;
    } while (steady_now_ns() < until);
    return false;
}

std::int64_t unix_now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Device callback: no allocation, no locks.
void output_device_xrun_callback(void* user) {
    auto* d = static_cast<OutputDevice*>(user);
    if (d == nullptr) return;
    d->xrun_count.fetch_add(1, std::memory_order_relaxed);
    d->xrun_flagged = true;
    d->last_xrun_unix_ms.store(unix_now_ms(), std::memory_order_relaxed);
}

// The counter's own address is the futex word (a 32-bit atomic is lock-free
// and laid out as its value).
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool EngineSignals::wait_for_bump(std::uint32_t seen, std::int64_t timeout_ns) {
    if (wake_counter.load() != seen) return true;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::max<std::int64_t>(timeout_ns, 0) / 1000000000);
    ts.tv_nsec = static_cast<long>(std::max<std::int64_t>(timeout_ns, 0) % 1000000000);
    const long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_counter), FUTEX_WAIT_PRIVATE, seen,
                              &ts, nullptr, 0);
    if (rc == -1 && errno == ETIMEDOUT) return wake_counter.load() != seen;
    return true;
}

void EngineSignals::wake_render() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
}

void OutputDevice::request_resync() {
    if (!reset_requested.exchange(true)) hard_resync_count.fetch_add(1);
}

bool OutputDevice::reset_clock_path() {
    bool ok = true;
    if (adapter_ready.load() && adapter != nullptr) ok = adapter->reset();
    clock.reset();
    clock_fresh = true;
    fill_unplaced = true;
    silence_owed = 0;
    last_saturated = false;
    applied_ppm.store(0);
    clock_correction_ppm.store(0);
    ring_occupancy_frames.store(0);
    return ok;
}

namespace {

void write_silence(float* out, std::uint32_t frames, std::uint32_t channels) {
    std::memset(out, 0, sizeof(float) * frames * channels);
}

// Device callback: no allocation, no locks.
std::uint32_t play_direct(OutputDevice& d, float* out, std::uint32_t frames) {
    d.clock_correction_ppm.store(0, std::memory_order_relaxed);
    std::uint32_t done = 0;
    while (done < frames) {
        FloatRing::Region r = d.ring.acquire_read(frames - done);
        if (r.frames == 0) break;
        std::memcpy(out + static_cast<std::size_t>(done) * d.channels, r.data, sizeof(float) * r.frames * d.channels);
        d.ring.commit_read(r.frames);
        done += static_cast<std::uint32_t>(r.frames);
    }
    return done;
}

// Device callback: no allocation, no locks. The estimators' ratio of the
// clock master's rate to this device's, and the fill as the master's pace
// makes it between two of its wake-ups: the render thread writes right
// after each of them, so the frames the master has played since its last
// one are still to come (centred on half of its wake-up).
struct MasterPace {
    double rate_ratio = 1.0;
    double fill_offset = 0.0;
};
MasterPace master_pace(const OutputDevice& d, std::int64_t now) {
    MasterPace pace;
    if (d.signals == nullptr) return pace;
    const double master_ns = d.signals->master_ns_per_frame.load(std::memory_order_relaxed);
    const double own_ns = d.rate.ns_per_frame();
    if (master_ns <= 0.0 || own_ns <= 0.0) return pace;
    pace.rate_ratio = own_ns / master_ns;
    const double wake = static_cast<double>(d.signals->master_wake_frames.load(std::memory_order_relaxed));
    const double since =
        static_cast<double>(now - d.signals->master_wake_ns.load(std::memory_order_relaxed)) / master_ns;
    pace.fill_offset = std::clamp(since, 0.0, wake) - 0.5 * wake;
    return pace;
}

// Device callback: no allocation, no locks. Drops frames from the ring.
void skip_frames(FloatRing& ring, std::size_t frames) {
    while (frames > 0) {
        const FloatRing::Region r = ring.acquire_read(frames);
        if (r.frames == 0) break;
        ring.commit_read(r.frames);
        frames -= r.frames;
    }
}

// Device callback: no allocation, no locks.
std::uint32_t play_adapted(OutputDevice& d, float* out, std::uint32_t frames, bool wake, std::int64_t now) {
    auto fill = static_cast<std::uint32_t>(d.ring.available_read());
    d.ring_occupancy_frames.store(fill, std::memory_order_relaxed);
    if (d.rate_restarted) {
        d.rate_restarted = false;
        d.clock.arm_fill_resync();
    }
    const MasterPace pace = master_pace(d, now);
    const double ratio = d.clock.update(static_cast<double>(fill) + pace.fill_offset, pace.rate_ratio, wake,
                                        d.rate.wake_interval_s());
    const std::int32_t ppm = ratio_to_ppm(ratio);
    const std::int32_t estimate_ppm = ratio_to_ppm(d.clock.reported());
    d.clock_correction_ppm.store(estimate_ppm, std::memory_order_relaxed);
    if (d.clock.saturated && !d.last_saturated) d.correction_limit_count.fetch_add(1, std::memory_order_relaxed);
    d.last_saturated = d.clock.saturated;
    const bool slewing = std::abs(ppm - d.adapter->applied_ppm()) > 2 * kClockCorrectionHysteresisPpm;
    // Playback starts again from silence after a reset: the ratio goes
    // straight to the estimate, and slews from there.
    const bool moved = d.clock_fresh ? d.adapter->set_correction_ppm(ppm) : d.adapter->slew(ppm);
    d.clock_fresh = false;
    if (moved) d.applied_ppm.store(d.adapter->applied_ppm(), std::memory_order_relaxed);
    if (ClockTrace* trace = d.clock_trace.load(std::memory_order_acquire); trace != nullptr)
        trace->record({now, d.adapter->applied_ppm(), estimate_ppm, fill, frames});
    // The first wake-up after a refill puts the fill where the controller
    // holds it (playback resumes from silence there: nothing to hear); once
    // after a reset or stall, a fill left far from it is put back, when the
    // ring can take it.
    if (wake && d.fill_unplaced) {
        d.fill_unplaced = false;
        const std::int64_t n =
            std::llround(static_cast<double>(fill) + pace.fill_offset - static_cast<double>(d.clock.target));
        if (n > 0 && fill >= static_cast<std::uint64_t>(n) + frames) {
            skip_frames(d.ring, static_cast<std::size_t>(n));
            fill -= static_cast<std::uint32_t>(n);
        } else if (n < 0 && fill + static_cast<std::uint64_t>(-n) + d.block_frames <= d.ring.capacity_frames()) {
            d.silence_owed = static_cast<std::uint64_t>(-n);
        }
        d.clock.forget_fill();
    } else if (wake) {
        if (const std::int64_t n = d.clock.take_fill_resync(slewing); n > 0) {
            if (fill >= static_cast<std::uint64_t>(n) + frames) {
                skip_frames(d.ring, static_cast<std::size_t>(n));
                fill -= static_cast<std::uint32_t>(n);
                d.clock.fill_resynced(n);
                d.fill_resync_count.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (n < 0) {
            const auto owed = static_cast<std::uint64_t>(-n);
            if (fill + owed + d.block_frames <= d.ring.capacity_frames()) {
                d.silence_owed = owed;
                d.clock.fill_resynced(n);
                d.fill_resync_count.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    d.adapter->set_held_channels(d.held_channels.load(std::memory_order_relaxed));
    std::uint32_t done = 0;
    if (d.silence_owed > 0) {
        done = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.silence_owed, frames));
        write_silence(out, done, d.channels);
        d.silence_owed -= done;
    }
    while (done < frames) {
        FloatRing::Region r = d.ring.acquire_read(d.ring.capacity_frames());
        if (r.frames == 0) break;
        const ClockAdapter::Result res =
            d.adapter->process(r.data, r.frames, out + static_cast<std::size_t>(done) * d.channels, frames - done);
        if (!res.ok) break;
        d.ring.commit_read(res.input_used);
        done += static_cast<std::uint32_t>(res.output_generated);
        if (res.input_used == 0 && res.output_generated == 0) break;
    }
    return done;
}

// Device callback: no allocation, no locks. The clock master's turn: it
// plays what its ring carries over from the last block it rendered, and
// renders each further block it needs as it goes, so no host period is too
// long for it.
std::uint32_t play_as_master(OutputDevice& d, float* out, std::uint32_t frames) {
    EngineSignals& signals = *d.signals;
    // The render thread renders a block only while this device was stalled,
    // and ends it within a fraction of a period.
    const auto spin_ns =
        static_cast<std::int64_t>(frames * 250000000ULL / std::max<std::uint32_t>(d.sample_rate, 1));
    const bool rendering = signals.take_render_token(spin_ns);
    if (rendering && d.reset_requested.load()) {
        // What a follower queued is latency for a master: it starts empty.
        d.ring.reset();
        d.reset_clock_path();
        d.refilling.store(false);
        d.reset_requested.store(false);
    }
    std::uint32_t done = 0;
    bool rendered = false;
    while (true) {
        const std::uint32_t got = play_direct(d, out + static_cast<std::size_t>(done) * d.channels, frames - done);
        done += got;
        // A block that did not reach this ring (it closes) ends the turn too.
        if (done == frames || !rendering || (rendered && got == 0)) break;
        if (!signals.master_render(signals.render_engine, d, d.host_refills)) break;
        rendered = true;
    }
    if (rendering) signals.give_render_token();
    return done;
}

}  // namespace

// Device callback: no allocation, no locks.
void output_device_data_callback(void* user, float* out, std::uint32_t frames) {
    const realtime::RealtimeScope rt;
    auto* d = static_cast<OutputDevice*>(user);
    if (d == nullptr) return;
    const std::uint32_t channels = d->channels;
    d->callback_entry_count.fetch_add(1, std::memory_order_relaxed);
    // Every callback times the device's rate, whatever it plays: the
    // estimator is the callback's alone.
    const AudioBackend* clock = d->clock_source;
    const std::int64_t now = clock != nullptr ? clock->clock_now_ns() : steady_now_ns();
    const bool wake = d->rate.observe(now, frames);
    if (d->rate.restarted()) d->rate_restarted = true;
    if (wake || d->xrun_flagged) d->host_refills = d->xrun_flagged;
    d->xrun_flagged = false;
    if (wake && d->is_clock_master.load(std::memory_order_relaxed) && d->signals != nullptr) {
        d->signals->master_ns_per_frame.store(d->rate.ns_per_frame(), std::memory_order_relaxed);
        d->signals->master_wake_frames.store(d->rate.wake_frames(), std::memory_order_relaxed);
        d->signals->master_wake_ns.store(now, std::memory_order_relaxed);
    }
    if (d->callback_busy.exchange(true)) {
        // The render side is resetting the ring.
        write_silence(out, frames, channels);
        if (d->signals != nullptr) d->signals->bump_one();
        return;
    }
    std::uint32_t done = 0;
    const bool running =
        d->ring.valid() && d->started.load() && !d->closing.load() && d->current_state() == DeviceState::Running;
    const bool renders = running && d->is_clock_master.load() && d->signals != nullptr &&
                         d->signals->master_render != nullptr;
    const bool plays = renders || (running && !d->reset_requested.load());
    if (renders) {
        done = play_as_master(*d, out, frames);
    } else if (plays) {
        done = d->adapter_ready.load() ? play_adapted(*d, out, frames, wake, now) : play_direct(*d, out, frames);
    }
    if (plays) {
        d->ring_occupancy_frames.store(static_cast<std::uint32_t>(d->ring.available_read()),
                                       std::memory_order_relaxed);
        if (done < frames) {
            d->underrun_count.fetch_add(1, std::memory_order_relaxed);
            d->last_underrun_unix_ms.store(unix_now_ms(), std::memory_order_relaxed);
            d->underrun_frames.fetch_add(frames - done, std::memory_order_relaxed);
            // A master's ring holds no more than it renders; a follower's
            // starts again from its target.
            if (!renders) d->request_resync();
        }
    }
    if (done < frames) write_silence(out + static_cast<std::size_t>(done) * channels, frames - done, channels);
    // Its render time does not make the callbacks of one wake-up look apart.
    d->rate.ended(clock != nullptr ? clock->clock_now_ns() : steady_now_ns());
    if (d->signals != nullptr) d->signals->bump_one();
    d->callback_busy.store(false);
}

// Any system thread; no locks.
void output_device_notification_callback(void* user, BackendNotification event) {
    auto* d = static_cast<OutputDevice*>(user);
    if (d == nullptr) return;
    auto revive_from = [d](DeviceState from, bool resync) {
        d->stream_generation.fetch_add(1);
        if (d->exchange_state(from, DeviceState::Starting)) {
            d->revived_by_event.store(true);
            if (resync) d->reset_requested.store(true);
        }
    };
    switch (event) {
        case BackendNotification::Started:
            if (!d->recovering.load() && d->current_state() == DeviceState::Disconnected)
                revive_from(DeviceState::Disconnected, true);
            break;
        case BackendNotification::Stopped:
            if (d->closing.load()) {
                d->set_state(DeviceState::Closing);
            } else if (!d->recovering.load()) {
                const auto before = d->state.exchange(static_cast<std::uint8_t>(DeviceState::Disconnected));
                if (before != static_cast<std::uint8_t>(DeviceState::Disconnected)) d->device_loss_count.fetch_add(1);
                d->reset_requested.store(true);
            }
            break;
        case BackendNotification::Rerouted:
            d->reroute_count.fetch_add(1);
            if (d->current_state() == DeviceState::Disconnected) revive_from(DeviceState::Disconnected, false);
            d->reset_requested.store(true);
            break;
        case BackendNotification::InterruptionBegan:
            d->interruption_count.fetch_add(1);
            d->set_state(DeviceState::Interrupted);
            d->reset_requested.store(true);
            break;
        case BackendNotification::InterruptionEnded:
            if (d->current_state() == DeviceState::Interrupted) revive_from(DeviceState::Interrupted, true);
            break;
    }
    if (d->signals != nullptr) {
        d->signals->bump_all();
        d->signals->wake_watchdog();
    }
}

// Render thread: no allocation, no locks.
bool reset_device_if_requested(OutputDevice& d) {
    const realtime::RealtimeScope rt;
    if (!d.reset_requested.load() || d.refilling.load()) return true;
    if (d.callback_busy.exchange(true)) return false;
    bool ok = false;
    if (!d.closing.load() && d.current_state() == DeviceState::Running) {
        d.ring.reset();
        ok = d.reset_clock_path();
        if (ok) d.refilling.store(true);
    }
    d.callback_busy.store(false);
    return ok;
}

}  // namespace tavrosen::audio
