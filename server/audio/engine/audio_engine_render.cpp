// Render thread: the render loop, one block of the mix into the device rings,
// and the device poll of each turn.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "base/util.h"
#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {
namespace {

std::uint32_t denormal_mode() {
#if defined(__SSE__) || defined(__x86_64__)
    return _mm_getcsr();
#else
    return 0;
#endif
}

void restore_denormal_mode([[maybe_unused]] std::uint32_t mode) {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(mode);
#endif
}

// Flush-to-zero and denormals-are-zero for the calling thread.
void flush_denormals() {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#elif defined(__aarch64__)
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    asm volatile("msr fpcr, %0" : : "r"(fpcr | (1ULL << 24)));
#endif
}

// Render thread: no allocation, no locks.
inline void scale(float* buffer, std::uint64_t frames, float gain) {
    if (gain == 1.0f) return;
    for (std::uint64_t i = 0; i < frames; ++i) buffer[i] *= gain;
}

// Render thread: no allocation, no locks.
inline void add_scaled(float* dst, const float* src, std::uint64_t frames, float gain) {
    if (gain == 1.0f) {
        for (std::uint64_t i = 0; i < frames; ++i) dst[i] += src[i];
    } else if (gain != 0.0f) {
        for (std::uint64_t i = 0; i < frames; ++i) dst[i] += src[i] * gain;
    }
}

// Replaces every NaN or infinite sample by silence and returns how many
// there were: one bad sample must not reach a meter or a limiter, whose
// envelopes it would hold at NaN. Render thread: no allocation, no locks.
inline std::uint64_t drop_non_finite(float* buffer, std::uint64_t frames) {
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (std::isfinite(buffer[i])) continue;
        buffer[i] = 0.0f;
        ++bad;
    }
    return bad;
}

bool silent(TransportState s) { return s == TransportState::Stopped || s == TransportState::Paused; }

// Asks for an object's cache lines ahead of its use, without reading it:
// the cues of a large show are far more than the cache holds.
template <typename T>
inline void prefetch_object(const T* object) noexcept {
    const char* bytes = reinterpret_cast<const char*>(object);
    for (std::size_t offset = 0; offset < sizeof(T); offset += 64) __builtin_prefetch(bytes + offset);
}

bool playable(const OutputDevice& d) { return !d.closing.load() && d.current_state() == DeviceState::Running; }

}  // namespace

// Render thread: no allocation, no locks (the snapshots it drops are never
// the last references: their publishers retire them).
void AudioEngine::render_loop() {
    util::install_thread_signal_stack();
    flush_denormals();
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(config_.block_frames * 1000000000ULL / config_.sample_rate));
    const std::int64_t period_ns = period.count();
    // The clock master's callback progress, to notice one that stops calling
    // back while its stream still counts as active.
    const Device* watched = nullptr;
    std::uint64_t watched_calls = 0;
    std::int64_t watched_since = 0;
    std::uint64_t watched_others = 0;  // the other devices' callbacks by then
    bool stall_fallback = false;       // rendering without the master's pace
    while (running_.load()) {
        const realtime::RealtimeScope rt;
        try {
            const auto topo = topology_.load();
            if (topo == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto devices = device_snapshot_.load();
            poll_devices(*devices);

            Device* master = nullptr;
            for (const auto& d : *devices)
                if (d->ring.valid() && playable(*d) && d->is_clock_master.load()) {
                    master = d.get();
                    break;
                }
            if (master == nullptr)
                for (const auto& d : *devices)
                    if (playable(*d) && d->ring.valid()) {
                        master = d.get();
                        break;
                    }
            for (const auto& d : *devices) {
                const bool is_master = d.get() == master;
                const bool was_master = d->is_clock_master.exchange(is_master);
                if (was_master && !is_master) {
                    // Its ring now follows the master through the adapter.
                    if (!d->reset_requested.exchange(true) && d->current_state() == DeviceState::Running)
                        d->hard_resync_count.fetch_add(1);
                } else if (is_master && !was_master) {
                    // What it queued as a follower would delay every block.
                    d->reset_requested.store(true);
                }
            }
            if (master == nullptr) {
                signals_.render_parked.store(EngineSignals::kRenderParked | signals_.wake_counter.load());
                std::this_thread::sleep_for(period);
                signals_.render_parked.store(0);
                continue;
            }
            // The master's callbacks render; this thread watches them.
            const std::uint32_t seen = signals_.wake_counter.load();
            const std::size_t block = config_.block_frames;
            if (!running_.load()) break;
            const std::uint64_t calls = master->callback_entry_count.load();
            std::uint64_t others = 0;
            for (const auto& d : *devices)
                if (d.get() != master && playable(*d)) others += d->callback_entry_count.load();
            // By the devices' clock: a simulated one does not move while
            // this machine is merely slow.
            const std::int64_t now = backend_->clock_now_ns();
            // Two of the master's own periods (a host may pull several blocks at once).
            const std::int64_t patience =
                kMasterStallPeriods * std::max<std::int64_t>(period_ns, static_cast<std::int64_t>(
                    master->host_period_frames * 1000000000ULL / std::max<std::uint32_t>(config_.sample_rate, 1)));
            if (master != watched || calls != watched_calls) {
                watched = master;
                watched_calls = calls;
                watched_since = now;
                watched_others = others;
                stall_fallback = false;
            } else if (stall_fallback ||
                       (now - watched_since >= patience && others >= watched_others + kMasterStallPeriods)) {
                // The master has not called back for two of its periods while
                // the other devices went on (twice, so that one late wake-up
                // of a loaded machine is not taken for a stall). Until the
                // watchdog declares it stalled and mastership moves on, the
                // first other running device paces the blocks: its ring is
                // kept at its target as the master's would be, however many
                // frames each of its wake-ups takes, so the others play on
                // after a gap of at most those two periods.
                stall_fallback = true;
                const Device* pacer = nullptr;
                for (const auto& d : *devices)
                    if (d.get() != master && d->ring.valid() && playable(*d)) {
                        pacer = d.get();
                        break;
                    }
                if (pacer != nullptr && pacer->ring.available_read() + block <= pacer->clock.target &&
                    signals_.take_render_token(0)) {
                    render_one_block(*topo, *devices, master);
                    signals_.give_render_token();
                    master_stall_blocks_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
            }
            signals_.render_parked.store(EngineSignals::kRenderParked | seen);
            signals_.wait_for_bump(seen, stall_fallback ? period_ns
                                                        : std::max<std::int64_t>(watched_since + patience - now,
                                                                                 period_ns));
            signals_.render_parked.store(0);
        } catch (const std::bad_alloc&) {
            render_failures_.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (...) {
            // Counted for the watchdog to report: this thread never logs.
            render_failures_.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Render thread: no allocation, no locks.
void AudioEngine::render_one_block(const Topology& topo) {
    const realtime::RealtimeScope rt;
    render_one_block(topo, *device_snapshot_.load());
}

// Render thread: no allocation, no locks.
void AudioEngine::render_one_block(const Topology& topo, const DeviceList& devices, const Device* skip,
                                   const Device* caller) {
    const realtime::RealtimeScope rt;
    const std::uint64_t frames = config_.block_frames;
    for (auto& b : topo.mixer_buffers) std::fill(b.begin(), b.end(), 0.0f);
    for (auto& b : topo.master_buffers) std::fill(b.begin(), b.end(), 0.0f);

    for (std::size_t i = 0; i < topo.items.size(); ++i) {
        const ItemRouteEntry& entry = topo.items[i];
        // What the cues after this one read first: the item two ahead, the
        // read-ahead block of the next (its item is in the cache by now).
        if (i + 2 < topo.items.size()) prefetch_object(topo.items[i + 2].item.get());
        if (i + 1 < topo.items.size()) topo.items[i + 1].item->prefetch_next_block();
        // Stopped and paused items render silence: nothing to send.
        if (silent(entry.item->transport_state())) continue;
        const auto n = static_cast<std::uint32_t>(
            std::min<std::size_t>(entry.item->source_channel_count(), entry.scratch_channels));
        // An item that stopped in this block sends nothing either. (A
        // fade-out over an underrun still carries its LTC.)
        if (entry.item->render_block(topo.item_channels.data(), n, frames, &render_meters_) == 0 &&
            silent(entry.item->transport_state()))
            continue;
        for (std::uint32_t c = 0; c < n && c < entry.sends.size(); ++c)
            for (const auto& send : entry.sends[c])
                add_scaled(topo.mixer_buffers[2 * send.mixer + send.lane].data(), topo.item_buffers[c].data(), frames,
                           send.gain);
    }

    bool solo = false;
    for (const auto& m : topo.mixers) solo = solo || m->solo.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < topo.mixers.size(); ++i) {
        MixerChannel& m = *topo.mixers[i];
        m.advance(m.block_frames.load(std::memory_order_relaxed));
        float g = m.peek_gain_linear();
        if (m.mute.load(std::memory_order_relaxed) || (solo && !m.solo.load(std::memory_order_relaxed))) g = 0.0f;
        for (std::uint32_t lane = 0; lane < 2; ++lane) {
            float* buf = topo.mixer_buffers[2 * i + lane].data();
            if (g == 0.0f) std::fill(buf, buf + frames, 0.0f);
            else scale(buf, frames, g);
            if (const std::uint64_t bad = drop_non_finite(buf, frames); bad != 0)
                mixer_dropped_samples_.fetch_add(bad, std::memory_order_relaxed);
            m.update_meter(lane, buf, frames, render_meters_);
        }
    }

    for (const MasterRouteEntry& master : topo.masters)
        for (const auto& send : master.sends)
            add_scaled(topo.master_buffers[master.master].data(), topo.mixer_buffers[2 * send.mixer + send.lane].data(),
                       frames, send.gain);

    const bool limiter_on = limiter_switch_.load(std::memory_order_relaxed);
    const float master_gain = master_gain_.load(std::memory_order_relaxed);
    for (std::uint32_t m = 0; m < topo.masters.size() && m < masters_.size(); ++m) {
        float* buf = topo.master_buffers[m].data();
        scale(buf, frames, master_gain);
        scale(buf, frames, output_gains_[m].load(std::memory_order_relaxed));
        if (const std::uint64_t bad = drop_non_finite(buf, frames); bad != 0)
            master_dropped_samples_[m].fetch_add(bad, std::memory_order_relaxed);
        masters_[m].limiter->process(buf, frames, limiter_on);
        render_meters_.add(*masters_[m].meter, buf, frames);
    }
    // Every meter of the block, before any device takes it.
    render_meters_.flush();

    for (const auto& dp : devices) {
        Device& d = *dp;
        if (&d == skip || !playable(d)) continue;
        const RenderUse use(d.render_users);
        if (!playable(d) || !d.ring.valid()) continue;
        // The caller's callback reset its own ring already, and holds it.
        if (&d != caller && !reset_device_if_requested(d)) continue;
        const std::size_t channels = d.channels;
        if (d.interleave.size() < frames * channels) continue;
        float* out = d.interleave.data();
        std::fill(out, out + frames * channels, 0.0f);
        std::uint64_t timecode = 0, sound = 0;  // channels by what their masters carry
        for (const MasterRouteEntry& master : topo.masters) {
            if (!master.destination || master.destination->channel >= channels ||
                master.destination->device != d.id)
                continue;
            const float* src = topo.master_buffers[master.master].data();
            const std::size_t ch = master.destination->channel;
            for (std::uint64_t f = 0; f < frames; ++f) out[f * channels + ch] += src[f];
            if (ch < 64 && !master.sends.empty()) (master.timecode_only ? timecode : sound) |= std::uint64_t{1} << ch;
        }
        d.held_channels.store(timecode & ~sound, std::memory_order_relaxed);
        const std::size_t written = d.ring.write(out, frames);
        const std::size_t fill = d.ring.available_read();
        d.ring_occupancy_frames.store(static_cast<std::uint32_t>(fill), std::memory_order_relaxed);
        if (written == frames) {
            if (d.refilling.load() && fill >= d.fill_target()) {
                d.refilling.store(false);
                d.reset_requested.store(false);
            }
        } else {
            d.overrun_count.fetch_add(1, std::memory_order_relaxed);
            d.refilling.store(false);
            d.request_resync();
        }
    }
}

// Device callback of the clock master: no allocation, no locks (the caller
// holds the render token).
bool AudioEngine::render_for_master(Device& caller, bool hold_for_followers) {
    const realtime::RealtimeScope rt;
    if (!running_.load()) return false;
    // The callback's thread is the audio system's: its floating-point mode
    // is set for the render and given back.
    const std::uint32_t csr = denormal_mode();
    flush_denormals();
    bool rendered = false;
    try {
        const auto topo = topology_.load();
        const auto devices = device_snapshot_.load();
        if (topo != nullptr && devices != nullptr &&
            std::any_of(devices->begin(), devices->end(), [&](const auto& d) { return d.get() == &caller; })) {
            if (!hold_for_followers || followers_take_a_block(*devices, caller)) {
                render_one_block(*topo, *devices, nullptr, &caller);
                rendered = true;
            } else {
                master_held_blocks_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } catch (...) {
        // Counted for the watchdog to report: a callback never logs.
        render_failures_.fetch_add(1, std::memory_order_relaxed);
    }
    restore_denormal_mode(csr);
    return rendered;
}

// Device callback: no allocation, no locks. True when every other playing
// device's ring has room for a block.
bool AudioEngine::followers_take_a_block(const DeviceList& devices, const Device& caller) const {
    const std::size_t block = config_.block_frames;
    for (const auto& dp : devices) {
        const Device& d = *dp;
        if (&d == &caller || !playable(d) || !d.ring.valid() || d.reset_requested.load()) continue;
        if (d.ring.available_write() < block) return false;
    }
    return true;
}

// Render thread: no allocation, no locks.
void AudioEngine::poll_devices(const DeviceList& devices) {
    const realtime::RealtimeScope rt;
    for (const auto& dp : devices) {
        Device& d = *dp;
        if (d.recovering.load()) continue;
        const RenderUse use(d.render_users);
        if (d.closing.load() || d.recovering.load() || d.stream == nullptr) continue;
        const bool running = d.stream->is_running();
        const auto s = d.current_state();
        if (running && s == DeviceState::Disconnected) {
            d.stream_generation.fetch_add(1);
            if (d.exchange_state(DeviceState::Disconnected, DeviceState::Starting)) d.revived_by_event.store(true);
        } else if (!running && (s == DeviceState::Starting || s == DeviceState::Running || s == DeviceState::Stalled)) {
            if (d.exchange_state(s, DeviceState::Disconnected)) {
                d.reset_requested.store(true);
                if (s != DeviceState::Stalled) d.device_loss_count.fetch_add(1);
            }
        }
    }
}

}  // namespace tavrosen::audio
