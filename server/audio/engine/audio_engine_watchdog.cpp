// Watchdog thread: stall and recovery detection of the open devices, and
// the recoveries it carries out.
#include "base/futex.h"
#include "base/logger.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"

namespace tavrosen::audio {
namespace {

// The latest request becomes this status when it is still pending.
void settle_request(OutputDevice& d, std::uint64_t request, RecoveryStatus status) {
    // Zero stands for no request. The id must still be the latest: if request 8 was made while 7
    // was in flight, settling 7 must not decide the status of 8.
    if (request == 0 || d.recovery_request_id.load() != request) return;
    auto expected = static_cast<std::uint8_t>(RecoveryStatus::Pending);
    // Exchanged only from Pending, so an outcome already recorded is not overwritten.
    d.recovery_status.compare_exchange_strong(expected, static_cast<std::uint8_t>(status));
}

}  // namespace

void AudioEngine::fail_inflight_recovery(Device& d) {
    // The id is cleared as it is taken, so one recovery is settled once. For a reopening nobody
    // requested it is 0 and nothing is settled.
    const std::uint64_t inflight = d.inflight_recovery_id;
    d.inflight_recovery_id = 0;
    settle_request(d, inflight, RecoveryStatus::Failed);
}

void AudioEngine::watchdog_turn() {
    const auto devices = device_snapshot_.load();
    const bool held = recoveries_held_.load(std::memory_order_relaxed);
    for (const auto& d : *devices) {
        // While recoveries are held the exchange is not reached, so the request stays pending for
        // a later turn. The flag is cleared before the work, so a request made during it is kept
        // too.
        if (!held && d->recovery_pending.exchange(false)) recover_device(*d);
        if (d->reopen_pending.exchange(false)) recover_device(*d, false);
    }
    const std::int64_t now = steady_now_ns();
    // Stalls by the devices' clock, as the render loop judges the master's:
    // a simulated one does not move while this machine is merely slow.
    const std::int64_t device_now = backend_->clock_now_ns();
    bool changed = false;
    for (const auto& dp : *devices) {
        Device& d = *dp;
        if (d.closing.load() || d.recovering.load()) continue;
        const DeviceState s = d.current_state();
        const std::uint64_t generation = d.stream_generation.load();
        // The stream was revived since the last turn: its earlier silence must not count as a
        // stall, so timing starts afresh and the device is judged from the next turn.
        if (generation != d.generation_seen) {
            d.set_progress_baseline(StallPhase::None, device_now);
            d.generation_seen = generation;
            continue;
        }
        if (s == DeviceState::Starting || s == DeviceState::Running || s == DeviceState::Stalled) {
            const std::uint64_t callbacks = d.callback_entry_count.load();
            if (callbacks == d.progress_callbacks) {
                // With a threshold of 1 s, a device silent for 0.4 s is still waiting and one
                // silent for exactly 1 s is not. Once stalled it does not wait again until a
                // callback arrives.
                const bool waiting = d.stall_phase != StallPhase::Stalled &&
                                     device_now - d.progress_time_ns < static_cast<std::int64_t>(d.stall_threshold_ns);
                if (!waiting) {
                    d.stall_phase = StallPhase::Stalled;
                    // Exchanged from the state read above, so a notification that changed it
                    // meanwhile wins. Later turns find Stalled and do not count the loss again.
                    if (s != DeviceState::Stalled && d.exchange_state(s, DeviceState::Stalled)) {
                        d.device_loss_count.fetch_add(1);
                        d.reset_requested.store(true);
                        fail_inflight_recovery(d);
                        changed = true;
                        Logger::warn("AudioEngine: device '{}' stalled (no callback for 1 s)", d.name);
                    }
                    continue;
                }
            } else {
                d.progress_callbacks = callbacks;
                d.progress_time_ns = device_now;
                d.stall_phase = StallPhase::Progressing;
            }
            // Running is earned by a callback, not by a successful start. Until then the data
            // callback writes silence but still counts its entries, which is what gets it here.
            if (d.stall_phase == StallPhase::Progressing && s != DeviceState::Running && d.exchange_state(s, DeviceState::Running)) {
                if (d.inflight_recovery_id != 0) {
                    d.stream_recovery_count.fetch_add(1);
                    const std::uint64_t inflight = d.inflight_recovery_id;
                    d.inflight_recovery_id = 0;
                    settle_request(d, inflight, RecoveryStatus::Succeeded);
                }
                // Taken even when the state was Stalled, so the flag cannot linger and count a
                // later start as a recovery. A first start counts as none.
                const bool revived = d.revived_by_event.exchange(false);
                if (s == DeviceState::Stalled || revived) d.device_recovery_count.fetch_add(1);
                d.reset_requested.store(true);
                changed = true;
                if (s == DeviceState::Stalled || revived)
                    Logger::info("AudioEngine: device '{}' running again", d.name);
            }
        } else if (d.inflight_recovery_id != 0) {
            // The device left the states in which callbacks are expected, for instance through a
            // stop notification, so the recovery under way cannot succeed.
            fail_inflight_recovery(d);
        }
        report_dropouts(d, now);
    }
    if (changed) signals_.bump_all();
}

// At most once a second per device, so a host that keeps failing cannot
// flood the log.
void AudioEngine::report_dropouts(Device& d, std::int64_t now) {
    // Read once, because callbacks go on counting: the figures logged must be the ones saved
    // below. With 12 underruns now and 9 at the last report, 3 are new.
    const std::uint64_t underruns = d.underrun_count.load(), xruns = d.xrun_count.load();
    const std::uint64_t put_back = d.fill_resync_count.load();
    const bool dropped = underruns != d.logged_underruns || xruns != d.logged_xruns;
    if (!dropped && put_back == d.logged_fill_resyncs) return;
    // Leaves the logged counts alone, so what is held back now appears in the next report.
    if (now - d.logged_at_ns < 1000000000) return;
    if (dropped)
        Logger::warn("AudioEngine: device '{}' played {} underrun(s) and its audio system reported {} xrun(s) since "
                     "the last report ({} and {} since it opened)",
                     d.name, underruns - d.logged_underruns, xruns - d.logged_xruns, underruns, xruns);
    if (put_back != d.logged_fill_resyncs)
        Logger::info("AudioEngine: device '{}' put its offset to the clock master back {} time(s) since the last "
                     "report ({} frames skipped or played as silence since it opened)",
                     d.name, put_back - d.logged_fill_resyncs, d.fill_resync_frames.load());
    d.logged_underruns = underruns;
    d.logged_xruns = xruns;
    d.logged_fill_resyncs = put_back;
    d.logged_at_ns = now;
}

void AudioEngine::recover_device(Device& d, bool requested) {
    const std::uint64_t request = requested ? d.recovery_request_id.load() : 0;
    if (!running_.load() || !d.ring.valid() || d.closing.load()) {
        settle_request(d, request, RecoveryStatus::Failed);
        return;
    }
    if (requested) Logger::info("AudioEngine: recovering device '{}' (request {})", d.name, request);
    else Logger::info("AudioEngine: reopening device '{}' for its new device latency", d.name);
    // Set before the stream is stopped: the notification handler then does not take that stop for
    // a lost device, and watchdog_turn passes the device over.
    d.recovering.store(true);
    d.set_state(DeviceState::Starting);
    d.started.store(false);
    d.is_clock_master.store(false);
    d.reset_requested.store(true);
    signals_.bump_all();
    // The ring may be reset only when neither side uses it: the render side is waited for here,
    // the data callback after the stream is gone.
    wait_while_set(d.render_users);
    // A lost stream does not come back by a restart on every host: close it
    // and open the device again.
    if (d.stream != nullptr) d.stream->stop();
    d.stream.reset();
    wait_while_set(d.callback_busy);
    d.ring.reset();
    d.reset_clock_path();
    d.refilling.store(true);
    d.revived_by_event.store(false);
    // Remembered for watchdog_turn, which reports success at the first callback and failure on a
    // stall.
    d.inflight_recovery_id = request;
    d.set_progress_baseline(StallPhase::None, backend_->clock_now_ns());
    d.generation_seen = d.stream_generation.load();
    BackendResult result = BackendResult::Ok;
    // Opening reports its error through result; once a stream exists, the result of start decides
    // instead.
    d.stream = open_stream(d, result);
    if (d.stream != nullptr) {
        d.reported_latency_ms.store(d.stream->output_latency_s() * 1000.0);
        result = d.stream->start();
    }
    if (d.stream == nullptr || result != BackendResult::Ok) {
        d.stream.reset();
        d.inflight_recovery_id = 0;
        d.set_state(DeviceState::Disconnected);
        settle_request(d, request, RecoveryStatus::Failed);
        Logger::warn("AudioEngine: recovery of device '{}' failed: {}", d.name, backend_->result_text(result));
    } else {
        // Lets the data callback play, though only once watchdog_turn has moved the state from
        // Starting to Running.
        d.started.store(true);
    }
    d.recovering.store(false);
    signals_.bump_all();
}

void AudioEngine::hold_requested_recoveries(bool held) {
    recoveries_held_.store(held, std::memory_order_relaxed);
    // Requests kept during the hold are taken up at once instead of at the next timeout.
    if (!held) signals_.wake_watchdog();
}

void AudioEngine::report_render_failures() {
    const std::uint64_t failures = render_failures_.load(std::memory_order_relaxed);
    if (failures == render_failures_reported_) return;
    const std::int64_t now = steady_now_ns();
    // Failures within the second stay uncounted as reported and are added to the next message.
    if (now - render_failures_report_ns_ < 1000000000) return;
    Logger::debug("AudioEngine: render thread: {} turns ended in an exception since the last report",
                  failures - render_failures_reported_);
    render_failures_reported_ = failures;
    render_failures_report_ns_ = now;
}

void AudioEngine::device_watchdog_loop() {
    util::install_thread_signal_stack();
    while (running_.load()) {
        // The timeout gives a regular turn even when nobody wakes the thread.
        util::futex_wait(signals_.watchdog_wake, signals_.watchdog_wake.load(std::memory_order_acquire),
                         kWatchdogTurnNs);
        // stop() clears running_ before its wake-up, so the thread leaves here without another
        // turn.
        if (!running_.load()) break;
        std::lock_guard device_lock(device_mutex_);
        watchdog_turn();
        report_render_failures();
        if (steady_now_ns() - system_devices_time_ns_ >= kDeviceListRefreshNs) refresh_system_devices_locked();
    }
}

}  // namespace tavrosen::audio
