// Decode runners: the leader keeps the read-ahead of every sounding cue
// topped up, closes the decoders of stopped ones once their heads are read,
// and releases retired snapshots while idle; the spares watch it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <time.h>

#include "base/futex.h"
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
// How often a spare looks at the leader: a stuck one is passed over within
// about kDecodeStuckNs and this, well within a cue's 85 ms of read-ahead.
constexpr auto kSpareLook = std::chrono::milliseconds(2);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool AudioEngine::take_over_if_stuck(std::size_t runner) {
    std::size_t leader = decode_leader_.load(std::memory_order_acquire);
    if (leader == runner) return true;
    const std::int64_t since = decode_runners_[leader].state->inside_since_ns.load(std::memory_order_acquire);
    if (since <= 0 || now_ns() - since <= kDecodeStuckNs) return false;
    if (!decode_leader_.compare_exchange_strong(leader, runner, std::memory_order_acq_rel)) return false;
    decode_takeovers_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void AudioEngine::decode_rest(std::chrono::nanoseconds rest) {
    // The word is read before running_: a stop's bump after it ends the wait.
    const std::uint32_t seen = decode_wake_.load(std::memory_order_acquire);
    if (!running_.load()) return;
    util::futex_wait(decode_wake_, seen, rest.count());
}

void AudioEngine::decode_loop(std::size_t runner, const std::shared_ptr<DecodeRunnerState>& state) {
    util::install_thread_signal_stack();
    util::RealtimeBudget budget(kDecodeShare, kDecodeWindow);
    while (running_.load()) {
        if (!take_over_if_stuck(runner)) {
            decode_rest(kSpareLook);
            continue;
        }
        // The budget charges the core time the turn used: a turn blocked or
        // preempted (a busy machine) has not worked, and earns no rest.
        const std::int64_t cpu_start = thread_cpu_ns();
        const auto topo = topology_.load();
        bool decoded = false;
        if (!decode_turn(runner, *state, *topo, decoded)) return;  // let go: nothing of the engine's is left
        const auto turn_end = std::chrono::steady_clock::now();
        const auto rest = budget.after_turn(std::chrono::nanoseconds(thread_cpu_ns() - cpu_start), turn_end);
        if (decoded) {
            if (rest > rest.zero()) decode_rest(rest);
            continue;
        }
        if (decode_leader_.load(std::memory_order_acquire) != runner) continue;
        {
            // Idle: release retired snapshots, but never wait for the engine mutex.
            std::unique_lock lock(engine_mutex_, std::try_to_lock);
            if (lock.owns_lock()) drain_retired_locked();
        }
        decode_rest(std::chrono::milliseconds(2));
    }
    state->done.store(true, std::memory_order_release);
}

bool AudioEngine::decode_turn(std::size_t runner, DecodeRunnerState& state, const Topology& topo, bool& decoded) {
    // Sounding cues always hold a decoder; stopped ones kept open for
    // their GO, or slow to reopen, hold one only while the count stays
    // within the bound. Past it the kept ones close first: a slow one
    // closed would make its next GO late.
    std::size_t open = 0;
    std::size_t kept_ahead = 0;  // open, stopped, kept and quick to reopen, not yet visited
    for (const ItemRouteEntry& entry : topo.items) {
        const PlaybackItem& item = *entry.item;
        if (!item.decoder_open()) continue;
        ++open;
        if (item.transport_state() == TransportState::Stopped && item.decoder_kept_open() && !item.reopens_slowly())
            ++kept_ahead;
    }
    const std::size_t bound = open_decoder_bound_.load(std::memory_order_relaxed);
    for (const ItemRouteEntry& entry : topo.items) {
        // Passed over while inside the last cue: the new leader serves the rest.
        if (!running_.load() || decode_leader_.load(std::memory_order_acquire) != runner) break;
        PlaybackItem& item = *entry.item;
        const TransportState s = item.transport_state();
        const bool sounding = s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut;
        if (!sounding && s != TransportState::Stopped) continue;
        // A cue another runner is still inside (its read waits) is skipped.
        if (!item.try_claim_decode()) continue;
        std::int64_t entered = now_ns();
        state.inside_since_ns.store(entered, std::memory_order_release);
        if (sounding) {
            decoded = item.service_read_ahead(1) || decoded;
        } else {
            const bool was_open = item.decoder_open();
            const bool slow = item.reopens_slowly();
            if (was_open && !slow && item.decoder_kept_open() && kept_ahead > 0) --kept_ahead;
            const std::size_t counted = was_open && slow ? open - std::min(open, kept_ahead) : open;
            const bool may_hold = was_open ? counted <= bound : open < bound;
            decoded = item.close_when_idle(may_hold) || decoded;
            const bool now_open = item.decoder_open();
            if (now_open != was_open) open = now_open ? open + 1 : open - 1;
        }
        item.release_decode();
        if (!state.inside_since_ns.compare_exchange_strong(entered, 0, std::memory_order_acq_rel)) return false;
    }
    return true;
}

}  // namespace tavrosen::audio
