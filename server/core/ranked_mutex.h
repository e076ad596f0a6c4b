#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/build_options.h"

namespace tavrosen::core {

// The locks of ProjectState in their one nesting order, outermost first: a
// lock is only taken while every lock the thread holds stands above it.
// Two more rules: the sequencer lock and the loader lock are leaves (no
// ranked lock is taken while either is held), and the routing lock is never
// taken under the mirror lock. The engine's own locks stand below all of
// these and are not ranked.
enum class LockRank : std::uint8_t {
    Preview = 1,  // serialises the preview operations, above everything else
    Save,
    Document,
    Transport,  // recursive: the play, trigger and stop paths re-enter it
    Sequencer,
    Mirror,
    Routing,
    Views,  // one rebuild of a cached view at a time; held while it takes the state mutex
    State,
    Loader,
};

// "preview lock", "save lock", ..., "state mutex", "loader lock".
std::string_view lock_name(LockRank rank);

namespace lock_order {

inline constexpr bool kChecked = VEXOR_LOCK_CHECKS != 0;

// Checked builds only. A thread that breaks the order aborts with both lock
// names on stderr, before it can deadlock. The held-lock list is per thread
// and never allocates.
void before_lock(LockRank rank, const void* mutex, bool recursive);
void after_lock(LockRank rank, const void* mutex);
void before_unlock(LockRank rank, const void* mutex);

// Longest hold of any lock of that rank since the last reset, in
// nanoseconds (all instances together); 0 in unchecked builds.
std::int64_t max_hold_ns(LockRank rank);
// The same for the holds of the calling thread alone.
std::int64_t max_hold_ns_on_this_thread(LockRank rank);
// Clears both, the calling thread's own figures only for that thread.
void reset_hold_stats();

}  // namespace lock_order

// A std::mutex (or std::recursive_mutex) that carries its rank. In builds
// without VEXOR_LOCK_CHECKS it is the bare mutex: lock and unlock inline to
// the base's and nothing else is done. Use it with std::lock_guard,
// std::unique_lock and std::condition_variable_any.
template <LockRank Rank, typename Base = std::mutex>
class RankedMutex {
public:
    static constexpr LockRank kRank = Rank;
    static constexpr bool kRecursive = std::is_same_v<Base, std::recursive_mutex>;

    RankedMutex() = default;
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        if constexpr (lock_order::kChecked) lock_order::before_lock(Rank, this, kRecursive);
        mutex_.lock();
        if constexpr (lock_order::kChecked) lock_order::after_lock(Rank, this);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if constexpr (lock_order::kChecked) lock_order::after_lock(Rank, this);
        return true;
    }
    void unlock() {
        if constexpr (lock_order::kChecked) lock_order::before_unlock(Rank, this);
        mutex_.unlock();
    }

private:
    Base mutex_;
};

// The state mutex: its ranked mutex, counting the holds that ended. A view
// built from what it guards keeps the count it saw, so a reader can tell
// without taking the mutex that nothing may have changed since.
class StateMutex {
public:
    StateMutex() = default;
    StateMutex(const StateMutex&) = delete;
    StateMutex& operator=(const StateMutex&) = delete;

    void lock() {
        lockers_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
        lockers_.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock() { return mutex_.try_lock(); }
    // Counted before the release, so a holder that reads the count knows
    // that its own unlock makes it one more, and nobody else's can.
    void unlock() {
        holds_.fetch_add(1, std::memory_order_release);
        mutex_.unlock();
    }
    std::uint64_t holds() const { return holds_.load(std::memory_order_acquire); }

    // Between two holds of a long run of work: unlocks and, while another
    // thread is waiting to lock, lets it have its hold first (at most
    // about kHandOverWait). A mutex lets the thread that unlocks and locks
    // again at once win nearly every time, so without this a waiter woken
    // by the unlock would sleep again until the whole run has ended.
    void unlock_and_hand_over() {
        const bool awaited = lockers_.load(std::memory_order_relaxed) != 0;
        const std::uint64_t mine = holds() + 1;
        unlock();
        if (!awaited) return;
        const auto until = std::chrono::steady_clock::now() + kHandOverWait;
        while (holds() == mine && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

private:
    static constexpr std::chrono::microseconds kHandOverWait{500};

    RankedMutex<LockRank::State> mutex_;
    std::atomic<std::uint64_t> holds_{0};
    // Threads inside lock(): waiting, or about to hold it.
    std::atomic<std::uint32_t> lockers_{0};
};

}  // namespace tavrosen::core
