// start and stop, the render thread and the decode thread.
#include <chrono>
#include <new>
#include <thread>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "app/logger.h"
#include "app/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {
namespace {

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

bool silent(TransportState s) { return s == TransportState::Stopped || s == TransportState::Paused; }

bool playable(const OutputDevice& d) { return !d.closing.load() && d.current_state() == DeviceState::Running; }

}  // namespace

bool AudioEngine::start() {
    if (running_.exchange(true)) return true;
    if (backend_ == nullptr) {
        running_.store(false);
        Logger::error("AudioEngine: cannot start without an audio system (TAVROSEN_AUDIO_BACKEND).");
        return false;
    }
    Logger::info("AudioEngine: starting (mix {} Hz, block {} frames, {} master ch, ceiling {:.1f} dB)",
                 config_.sample_rate, config_.block_frames, config_.master_channels, config_.ceiling_db);
    if (backend_->name() == "null")
        Logger::warn("AudioEngine: null audio backend selected \u2014 devices are simulated, nothing is audible.");
    render_thread_ = std::thread([this] { render_loop(); });
    decode_thread_ = std::thread([this] { decode_loop(); });
    watchdog_thread_ = std::thread([this] { device_watchdog_loop(); });
    ensure_default_routing();
    return true;
}

void AudioEngine::stop() {
    if (!running_.exchange(false)) return;
    decode_cv_.notify_all();
    signals_.wake_watchdog();
    signals_.bump_all();
    for (std::thread* t : {&render_thread_, &decode_thread_, &watchdog_thread_})
        if (t->joinable()) t->join();
    Logger::info("AudioEngine: stopped.");
}

// Render thread: no allocation, no locks (the snapshots it drops are never
// the last references: their publishers retire them).
void AudioEngine::render_loop() {
    util::install_thread_signal_stack();
    flush_denormals();
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(config_.block_frames * 1000000000ULL / config_.sample_rate));
    while (running_.load()) {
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
                if (d->is_clock_master.exchange(is_master) && !is_master) {
                    // Its ring now follows the master through the adapter.
                    if (!d->reset_requested.exchange(true) && d->current_state() == DeviceState::Running)
                        d->hard_resync_count.fetch_add(1);
                }
            }
            if (master == nullptr) {
                std::this_thread::sleep_for(period);
                continue;
            }
            master->render_busy.store(true);
            if (!playable(*master)) {
                master->render_busy.store(false);
                continue;
            }
            if (!reset_device_if_requested(*master)) {
                master->render_busy.store(false);
                std::this_thread::yield();
                continue;
            }
            const std::size_t target = master->clock.target;
            const std::size_t block = config_.block_frames;
            if (master->ring.available_read() + block <= target) {
                master->render_busy.store(false);
                render_one_block(*topo, *devices);
                continue;
            }
            const std::uint32_t seen = signals_.wake_counter.load();
            const std::size_t fill = master->ring.available_read();
            master->render_busy.store(false);
            if (fill + block <= target) {
                render_one_block(*topo, *devices);
                continue;
            }
            if (!running_.load()) break;
            signals_.wake_counter.wait(seen);
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Render thread: no allocation, no locks.
void AudioEngine::render_one_block(const Topology& topo) { render_one_block(topo, *device_snapshot_.load()); }

// Render thread: no allocation, no locks.
void AudioEngine::render_one_block(const Topology& topo, const DeviceList& devices) {
    const std::uint64_t frames = config_.block_frames;
    for (auto& b : topo.mixer_buffers) std::fill(b.begin(), b.end(), 0.0f);
    for (auto& b : topo.master_buffers) std::fill(b.begin(), b.end(), 0.0f);

    for (const ItemRouteEntry& entry : topo.items) {
        // Stopped and paused items render silence: nothing to send.
        if (silent(entry.item->transport_state())) continue;
        const auto n = static_cast<std::uint32_t>(
            std::min<std::size_t>(entry.item->source_channel_count(), entry.channels.size()));
        // An item that stopped in this block sends nothing either. (A
        // fade-out over an underrun still carries its LTC.)
        if (entry.item->render_block(entry.channels.data(), n, frames) == 0 && silent(entry.item->transport_state()))
            continue;
        for (std::uint32_t c = 0; c < n && c < entry.sends.size(); ++c)
            for (const auto& send : entry.sends[c])
                add_scaled(topo.mixer_buffers[2 * send.mixer + send.lane].data(), entry.buffers[c].data(), frames,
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
            m.update_meter(lane, buf, frames);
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
        masters_[m].limiter->process(buf, frames, limiter_on);
        masters_[m].meter->push_block(buf, frames);
    }

    for (const auto& dp : devices) {
        Device& d = *dp;
        if (!playable(d)) continue;
        d.render_busy.store(true);
        if (!playable(d) || !d.ring.valid()) {
            d.render_busy.store(false);
            continue;
        }
        if (!reset_device_if_requested(d)) {
            d.render_busy.store(false);
            continue;
        }
        const std::size_t channels = d.channels;
        if (d.interleave.size() < frames * channels) {
            d.render_busy.store(false);
            continue;
        }
        float* out = d.interleave.data();
        std::fill(out, out + frames * channels, 0.0f);
        for (const MasterRouteEntry& master : topo.masters) {
            if (!master.destination || master.destination->channel >= channels ||
                master.destination->device != d.id)
                continue;
            const float* src = topo.master_buffers[master.master].data();
            const std::size_t ch = master.destination->channel;
            for (std::uint64_t f = 0; f < frames; ++f) out[f * channels + ch] += src[f];
        }
        const std::size_t written = d.ring.write(out, frames);
        const std::size_t fill = d.ring.available_read();
        d.ring_occupancy_frames.store(static_cast<std::uint32_t>(fill), std::memory_order_relaxed);
        if (written == frames) {
            if (d.refilling.load() && fill >= d.clock.target) {
                d.refilling.store(false);
                d.reset_requested.store(false);
            }
        } else {
            d.overrun_count.fetch_add(1, std::memory_order_relaxed);
            d.refilling.store(false);
            d.request_resync();
        }
        d.render_busy.store(false);
    }
}

void AudioEngine::decode_loop() {
    util::install_thread_signal_stack();
    while (running_.load()) {
        const auto topo = topology_.load();
        bool decoded = false;
        for (const ItemRouteEntry& entry : topo->items) {
            if (!running_.load()) break;
            const TransportState s = entry.item->transport_state();
            if (s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut)
                decoded = entry.item->service_read_ahead(1) || decoded;
        }
        if (decoded) continue;
        {
            // Idle: release retired snapshots, but never wait for the engine mutex.
            std::unique_lock lock(engine_mutex_, std::try_to_lock);
            if (lock.owns_lock()) drain_retired_locked();
        }
        std::unique_lock lock(decode_mutex_);
        decode_cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return !running_.load(); });
    }
}

}  // namespace tavrosen::audio
