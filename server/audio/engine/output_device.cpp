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
#include <utility>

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

// Device callback: no allocation, no locks.
void output_device_heard_callback(void* user, std::int64_t heard_ns) {
    auto* d = static_cast<OutputDevice*>(user);
    if (d != nullptr) d->heard_told_ns = heard_ns;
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

// The master's callback: no allocation, no locks.
void EngineSignals::publish_master(const MasterMark& mark) {
    const std::uint32_t sequence = mark_sequence_.load(std::memory_order_relaxed);
    mark_sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Each field is stored with release and read with acquire instead of
    // fences around plain stores (which the thread sanitizer cannot follow):
    // a reader that sees any new field sees the odd sequence after it. Both
    // are plain moves on x86.
    mark_line_ns_.store(mark.line_ns, std::memory_order_release);
    mark_position_.store(mark.position, std::memory_order_release);
    mark_ns_per_frame_.store(mark.ns_per_frame, std::memory_order_release);
    mark_wake_frames_.store(mark.wake_frames, std::memory_order_release);
    mark_device_.store(mark.device, std::memory_order_release);
    mark_breaks_.store(mark.breaks, std::memory_order_release);
    mark_lined_.store(mark.lined, std::memory_order_release);
    mark_heard_ns_.store(mark.heard_ns, std::memory_order_release);
    mark_heard_.store(mark.heard, std::memory_order_release);
    mark_sequence_.store(sequence + 2, std::memory_order_release);
}

// Device callback: no allocation, no locks. The master writes a mark in
// well under a microsecond: two tries see one whole.
bool EngineSignals::read_master(MasterMark& mark) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint32_t before = mark_sequence_.load(std::memory_order_acquire);
        if (before == 0) return false;
        if ((before & 1u) != 0) continue;
        mark.line_ns = mark_line_ns_.load(std::memory_order_acquire);
        mark.position = mark_position_.load(std::memory_order_acquire);
        mark.ns_per_frame = mark_ns_per_frame_.load(std::memory_order_acquire);
        mark.wake_frames = mark_wake_frames_.load(std::memory_order_acquire);
        mark.device = mark_device_.load(std::memory_order_acquire);
        mark.breaks = mark_breaks_.load(std::memory_order_acquire);
        mark.lined = mark_lined_.load(std::memory_order_acquire);
        mark.heard_ns = mark_heard_ns_.load(std::memory_order_acquire);
        mark.heard = mark_heard_.load(std::memory_order_acquire);
        if (mark_sequence_.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

void EngineSignals::wake_render() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
}

void OutputDevice::request_resync() {
    if (!reset_requested.exchange(true)) hard_resync_count.fetch_add(1);
}

void OutputDevice::reset_clock_path() {
    if (adapter_ready.load() && adapter != nullptr) adapter->reset();
    clock.reset();
    clock_fresh = true;
    fill_unplaced = true;
    silence_owed = 0;
    last_saturated = false;
    applied_ppm.store(0);
    clock_correction_ppm.store(0);
    ring_occupancy_frames.store(0);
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

// Device callback: no allocation, no locks. What this wake-up of a
// follower knows of the clock master: the estimators' ratio of its rate to
// this device's, and where its output stands against this device's.
struct MasterPace {
    double rate_ratio = 1.0;
    // How the fill of this ring reads against the master's wake-ups: the
    // render side writes at each of them, so the frames the master has
    // played since its last one are still to come (centred on half of its
    // wake-up).
    double fill_offset = 0.0;
    bool measured = false;
    double offset = 0.0;  // frames the master's output is ahead of this device's
};
MasterPace master_pace(OutputDevice& d, const EngineSignals::MasterMark& m, std::int64_t now) {
    MasterPace pace;
    const double own_ns = d.rate.line_ns_per_frame();
    if (m.ns_per_frame <= 0.0 || own_ns <= 0.0) return pace;
    pace.rate_ratio = own_ns / m.ns_per_frame;
    std::int64_t line_ns = now;
    const bool lined = d.rate.wake_on_line(line_ns);
    const double ahead = static_cast<double>((lined ? line_ns : now) - m.line_ns) / m.ns_per_frame;
    const auto wake = static_cast<double>(m.wake_frames);
    pace.fill_offset = std::clamp(ahead, 0.0, wake) - 0.5 * wake;
    // Measured only on both hosts' lines, and only while the master calls
    // back: a mark older than two of its wake-ups is a master that stopped.
    const double span = std::max(wake, static_cast<double>(d.block_frames));
    if (!lined || !m.lined || ahead > 2.0 * span + static_cast<double>(d.block_frames) || ahead < -2.0 * span)
        return pace;
    const double position = static_cast<double>(d.mix_offset.load(std::memory_order_relaxed) +
                                                d.ring.read_position()) -
                            d.adapter->lead();
    pace.offset = static_cast<double>(m.position) + ahead - position;
    // Placed by when each host says their frames are heard, when both say.
    if (m.heard && d.heard.known())
        pace.offset = static_cast<double>(m.position) + (d.heard.heard_ns() - m.heard_ns) / m.ns_per_frame - position;
    d.master_heard_delay_ns = m.heard ? m.heard_ns - static_cast<double>(m.line_ns) : 0.0;
    pace.measured = true;
    return pace;
}

// Device callback: how far after its host's line a wake-up at now came
// (0: off the line), for the trace.
double wake_late_ns(const OutputDevice& d, std::int64_t now) {
    std::int64_t line_ns = 0;
    return d.rate.wake_on_line(line_ns) ? static_cast<double>(now - line_ns) : 0.0;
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

// Device callback: no allocation, no locks. Frames of silence a fill
// placement or coarse correction asks for, when the ring has room for them.
bool owe_silence(OutputDevice& d, std::uint32_t fill, std::uint64_t frames) {
    if (fill + frames + d.block_frames > d.ring.capacity_frames()) return false;
    d.silence_owed = frames;
    return true;
}

// Device callback: no allocation, no locks. At a wake-up of a follower:
// the master's timeline, the fill placed after a refill, the offset
// measured for the loop, and a coarse correction when the loop asks for
// one. Returns the fill left.
std::uint32_t follow_master(OutputDevice& d, std::uint32_t fill, std::uint32_t frames, std::int64_t now) {
    EngineSignals::MasterMark mark;
    const bool known = d.signals != nullptr && d.signals->read_master(mark);
    if (!known) {
        d.clock.hold(1.0);
        return fill;
    }
    if (mark.device != d.master_seen) {
        // Another device leads: its clock is another, and its offset too.
        if (d.master_seen != 0) d.clock.new_timeline(true);
        d.master_seen = mark.device;
        d.master_breaks_seen = mark.breaks;
    } else if (mark.breaks != d.master_breaks_seen) {
        d.master_breaks_seen = mark.breaks;
        d.clock.new_timeline(false);
    }
    const MasterPace pace = master_pace(d, mark, now);
    // The first wake-up after a refill puts the fill where the ring is
    // kept (playback resumes from silence there: nothing to hear).
    if (d.fill_unplaced) {
        d.fill_unplaced = false;
        const std::int64_t n =
            std::llround(static_cast<double>(fill) + pace.fill_offset - static_cast<double>(d.clock.target));
        if (n > 0 && fill >= static_cast<std::uint64_t>(n) + frames) {
            skip_frames(d.ring, static_cast<std::size_t>(n));
            fill -= static_cast<std::uint32_t>(n);
        } else if (n < 0) {
            owe_silence(d, fill, static_cast<std::uint64_t>(-n));
        }
        d.clock.hold(pace.rate_ratio);
        return fill;
    }
    // While owed silence plays, the offset is on its way to where it goes.
    if (!pace.measured || d.silence_owed > 0) {
        d.clock.hold(pace.rate_ratio);
        return fill;
    }
    d.clock.measure(pace.offset, pace.rate_ratio, d.rate.wake_interval_s());
    if (const std::int64_t n = d.clock.coarse_pending(); n > 0) {
        if (fill >= static_cast<std::uint64_t>(n) + frames) {
            skip_frames(d.ring, static_cast<std::size_t>(n));
            fill -= static_cast<std::uint32_t>(n);
            d.clock.coarse_done();
            d.fill_resync_count.fetch_add(1, std::memory_order_relaxed);
            d.fill_resync_frames.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    } else if (n < 0 && owe_silence(d, fill, static_cast<std::uint64_t>(-n))) {
        d.clock.coarse_done();
        d.fill_resync_count.fetch_add(1, std::memory_order_relaxed);
        d.fill_resync_frames.fetch_add(static_cast<std::uint64_t>(-n), std::memory_order_relaxed);
    }
    return fill;
}

// Device callback: no allocation, no locks.
std::uint32_t play_adapted(OutputDevice& d, float* out, std::uint32_t frames, bool wake, std::int64_t now) {
    auto fill = static_cast<std::uint32_t>(d.ring.available_read());
    d.ring_occupancy_frames.store(fill, std::memory_order_relaxed);
    if (d.rate_restarted || d.xrun_seen) {
        // This host stopped for a while or lost frames: its output fell
        // behind.
        d.rate_restarted = false;
        d.xrun_seen = false;
        d.clock.arm_coarse();
    }
    const std::uint32_t fill_before = fill;
    if (wake) fill = follow_master(d, fill, frames, now);
    // Playback starts again from silence after a reset: the step goes
    // straight to where the loop wants it, and moves smoothly from there.
    const double step = d.clock.next_step(frames, d.clock_fresh);
    d.clock_fresh = false;
    if (step != d.adapter->step()) {
        d.adapter->set_step(step);
        d.applied_ppm.store(d.adapter->applied_ppm(), std::memory_order_relaxed);
    }
    const std::int32_t correction_ppm = ratio_to_ppm(d.clock.correction());
    d.clock_correction_ppm.store(correction_ppm, std::memory_order_relaxed);
    if (d.clock.saturated && !d.last_saturated) d.correction_limit_count.fetch_add(1, std::memory_order_relaxed);
    d.last_saturated = d.clock.saturated;
    if (ClockTrace* trace = d.clock_trace.load(std::memory_order_acquire); trace != nullptr)
        trace->record({now, d.adapter->applied_ppm(), ratio_to_ppm(d.clock.estimate()), fill_before, frames,
                       d.adapter->step(), d.clock.offset_error(), correction_ppm, wake, d.clock.locked(),
                       d.heard.known() ? d.heard.heard_ns() - static_cast<double>(now) : 0.0, d.heard_reading_ns,
                       d.master_heard_delay_ns,
                       wake_late_ns(d, now)});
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
        d.ring.commit_read(res.input_used);
        done += static_cast<std::uint32_t>(res.output_generated);
        if (res.input_used == 0 && res.output_generated == 0) break;
    }
    return done;
}

// Device callback: no allocation, no locks. The clock master's turn: it
// plays what its ring carries over from the last block it rendered, and
// renders each further block it needs as it goes, so no host period is too
// long for it. The mix is rendered here, by the master's callback (the
// render thread renders only while the master stalls): a whole mix per
// block, and a wait for the render token of up to a quarter of its period
// while the render thread ends a block it began.
std::uint32_t play_as_master(OutputDevice& d, float* out, std::uint32_t frames, bool wake, std::int64_t now) {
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
        ++d.timeline_breaks;
    }
    if (wake) {
        // Where the followers measure their offset from: the frame of the
        // mix this wake-up plays first, and when, on its host's line.
        if (d.rate_restarted || d.xrun_seen) ++d.timeline_breaks;
        d.rate_restarted = false;
        d.xrun_seen = false;
        EngineSignals::MasterMark mark;
        mark.lined = d.rate.wake_on_line(mark.line_ns);
        if (!mark.lined) mark.line_ns = now;
        mark.position = d.mix_offset.load(std::memory_order_relaxed) + d.ring.read_position();
        mark.ns_per_frame = d.rate.line_ns_per_frame();
        mark.wake_frames = d.rate.wake_frames();
        mark.device = reinterpret_cast<std::uintptr_t>(&d);
        mark.breaks = d.timeline_breaks;
        mark.heard = d.heard.known();
        mark.heard_ns = d.heard.heard_ns();
        signals.publish_master(mark);
        if (ClockTrace* trace = d.clock_trace.load(std::memory_order_acquire); trace != nullptr) {
            ClockTrace::Entry entry;
            entry.time_ns = now;
            entry.frames = frames;
            entry.measured = mark.lined;
            entry.heard_delay_ns = mark.heard ? mark.heard_ns - static_cast<double>(now) : 0.0;
            entry.heard_reading_ns = d.heard_reading_ns;
            entry.wake_late_ns = wake_late_ns(d, now);
            trace->record(entry);
        }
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
    if (d->rate.restarted()) {
        d->rate_restarted = true;
        d->heard.reset();
    }
    // What the host tells of when this callback is heard.
    const std::int64_t told = std::exchange(d->heard_told_ns, -1);
    d->heard_reading_ns = 0.0;
    if (told >= 0) {
        d->heard.add(told, d->rate.line_ns_per_frame());
        d->heard_reading_ns = static_cast<double>(told - now);
    }
    if (wake || d->xrun_flagged) d->host_refills = d->xrun_flagged;
    if (d->xrun_flagged) d->xrun_seen = true;
    d->xrun_flagged = false;
    if (d->callback_busy.exchange(true)) {
        // The render side is resetting the ring.
        write_silence(out, frames, channels);
        d->heard.advance(frames);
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
        done = play_as_master(*d, out, frames, wake, now);
        // What it played short its host still played: silence the mix
        // did not move through.
        if (done < frames) ++d->timeline_breaks;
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
    d->heard.advance(frames);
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
        d.reset_clock_path();
        d.refilling.store(true);
        ok = true;
    }
    d.callback_busy.store(false);
    return ok;
}

}  // namespace tavrosen::audio
