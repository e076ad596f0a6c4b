// Decode thread: keeps the read-ahead of every sounding cue topped up, closes
// the decoders of stopped ones once their heads are read, and releases
// retired snapshots while idle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <time.h>

#include "base/realtime_budget.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {

namespace {

// The decode thread runs real-time: however slow its cues' decoders, it
// leaves a quarter of its core to the machine's other work.
constexpr double kDecodeShare = 0.75;
constexpr auto kDecodeWindow = std::chrono::milliseconds(20);

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void AudioEngine::decode_loop() {
    util::install_thread_signal_stack();
    util::RealtimeBudget budget(kDecodeShare, kDecodeWindow);
    while (running_.load()) {
        // The budget charges the core time the turn used: a turn blocked or
        // preempted (a busy machine) has not worked, and earns no rest.
        const std::int64_t cpu_start = thread_cpu_ns();
        const auto topo = topology_.load();
        bool decoded = false;
        // Sounding cues always hold a decoder; stopped ones kept open for
        // their GO, or slow to reopen, hold one only while the count stays
        // within the bound. Past it the kept ones close first: a slow one
        // closed would make its next GO late.
        std::size_t open = 0;
        std::size_t kept_ahead = 0;  // open, stopped, kept and quick to reopen, not yet visited
        for (const ItemRouteEntry& entry : topo->items) {
            const PlaybackItem& item = *entry.item;
            if (!item.decoder_open()) continue;
            ++open;
            if (item.transport_state() == TransportState::Stopped && item.decoder_kept_open() && !item.reopens_slowly())
                ++kept_ahead;
        }
        const std::size_t bound = open_decoder_bound_.load(std::memory_order_relaxed);
        for (const ItemRouteEntry& entry : topo->items) {
            if (!running_.load()) break;
            PlaybackItem& item = *entry.item;
            const TransportState s = item.transport_state();
            if (s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut) {
                decoded = item.service_read_ahead(1) || decoded;
            } else if (s == TransportState::Stopped) {
                const bool was_open = item.decoder_open();
                const bool slow = item.reopens_slowly();
                if (was_open && !slow && item.decoder_kept_open() && kept_ahead > 0) --kept_ahead;
                const std::size_t counted = was_open && slow ? open - std::min(open, kept_ahead) : open;
                const bool may_hold = was_open ? counted <= bound : open < bound;
                decoded = item.close_when_idle(may_hold) || decoded;
                const bool now_open = item.decoder_open();
                if (now_open != was_open) open = now_open ? open + 1 : open - 1;
            }
        }
        const auto turn_end = std::chrono::steady_clock::now();
        const auto rest = budget.after_turn(std::chrono::nanoseconds(thread_cpu_ns() - cpu_start), turn_end);
        if (decoded) {
            if (rest > rest.zero()) {
                std::unique_lock lock(decode_mutex_);
                decode_cv_.wait_for(lock, rest, [this] { return !running_.load(); });
            }
            continue;
        }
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
