// Device callbacks (data and notifications) and the render thread's ring
// resynchronisation; state texts for any thread.
#include "audio/engine/output_device.h"
#include "audio/lockfree/realtime_scope.h"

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

std::uint32_t device_ring_frames(std::uint32_t host_period_frames, std::uint32_t block_frames) {
    block_frames = std::max<std::uint32_t>(block_frames, 1);
    const std::uint32_t host_blocks = (host_period_frames + block_frames - 1) / block_frames;
    return (std::max<std::uint32_t>(4, host_blocks + 3) + kRingHeadroomBlocks) * block_frames;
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

// Device callback: no allocation, no locks.
std::uint32_t play_adapted(OutputDevice& d, float* out, std::uint32_t frames) {
    const auto fill = static_cast<std::uint32_t>(d.ring.available_read());
    d.ring_occupancy_frames.store(fill, std::memory_order_relaxed);
    const std::int32_t ppm = ratio_to_ppm(d.clock.update(fill));
    d.clock_correction_ppm.store(ppm, std::memory_order_relaxed);
    if (d.clock.saturated && !d.last_saturated) d.correction_limit_count.fetch_add(1, std::memory_order_relaxed);
    d.last_saturated = d.clock.saturated;
    if (d.adapter->follow(ppm)) d.applied_ppm.store(d.adapter->applied_ppm(), std::memory_order_relaxed);
    std::uint32_t done = 0;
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

}  // namespace

// Device callback: no allocation, no locks.
void output_device_data_callback(void* user, float* out, std::uint32_t frames) {
    const realtime::RealtimeScope rt;
    auto* d = static_cast<OutputDevice*>(user);
    if (d == nullptr) return;
    const std::uint32_t channels = d->channels;
    d->callback_entry_count.fetch_add(1, std::memory_order_relaxed);
    if (d->callback_busy.exchange(true)) {
        // The render thread is resetting the ring.
        write_silence(out, frames, channels);
        if (d->signals != nullptr) d->signals->bump_one();
        return;
    }
    std::uint32_t done = 0;
    const bool playable = d->ring.valid() && d->started.load() && !d->closing.load() &&
                          d->current_state() == DeviceState::Running && !d->reset_requested.load();
    if (playable) {
        const bool direct = d->is_clock_master.load() || !d->adapter_ready.load();
        done = direct ? play_direct(*d, out, frames) : play_adapted(*d, out, frames);
        d->ring_occupancy_frames.store(static_cast<std::uint32_t>(d->ring.available_read()),
                                       std::memory_order_relaxed);
        if (done < frames) {
            d->underrun_count.fetch_add(1, std::memory_order_relaxed);
            d->underrun_frames.fetch_add(frames - done, std::memory_order_relaxed);
            d->request_resync();
        }
    }
    if (done < frames) write_silence(out + static_cast<std::size_t>(done) * channels, frames - done, channels);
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
