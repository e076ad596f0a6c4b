#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <pthread.h>

#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/build_options.h"

namespace tavrosen::core {

// The locks of the project (ProjectState and the parts it owns: Preview,
// ShowControl with its ShowSequencer, ItemLoader) in their one nesting
// order, outermost first: a lock is only taken while every lock the thread
// holds stands above it.
// Two more rules: the sequencer lock, the loader lock and the preview state
// lock are leaves (no ranked lock is taken while one is held), and the
// routing lock is never taken under the mirror lock. The engine's own locks stand below all of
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
    PreviewState,  // what the preview publishes: its cue and item
};

// "preview lock", "save lock", ..., "loader lock", "preview state lock".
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
// The calling thread's holds in its own processor time, which a busy
// machine's preemption does not lengthen: what the code under the lock
// costs. Measured only once the thread asked for it (two clock reads a hold).
void measure_cpu_holds_on_this_thread(bool on);
std::int64_t max_cpu_hold_ns_on_this_thread(LockRank rank);
// Clears them all, the calling thread's own figures only for that thread.
void reset_hold_stats();

}  // namespace lock_order

// A reader-writer lock whose waiting writer goes before the readers that
// come after it, so that a stream of readers cannot hold a writer off.
class SharedMutex {
public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// A std::mutex (or std::recursive_mutex, or SharedMutex) that carries its
// rank. In builds without VEXOR_LOCK_CHECKS it is the bare mutex: lock and
// unlock inline to the base's and nothing else is done. Use it with
// std::lock_guard, std::unique_lock and std::condition_variable_any. A
// shared hold follows the same order as any other: a thread never takes
// the mutex twice.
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
    void lock_shared() {
        if constexpr (lock_order::kChecked) lock_order::before_lock(Rank, this, false);
        mutex_.lock_shared();
        if constexpr (lock_order::kChecked) lock_order::after_lock(Rank, this);
    }
    void unlock_shared() {
        if constexpr (lock_order::kChecked) lock_order::before_unlock(Rank, this);
        mutex_.unlock_shared();
    }

private:
    Base mutex_;
};

// The state mutex: its ranked mutex, counting the holds that ended and the
// changes they made. A view built from what it guards keeps the change
// count it saw, so a reader can tell without taking the mutex that nothing
// has changed since.
//
// An exclusive hold counts as a change of what the mutex guards; a shared
// one (ReadingHold) only reads, beside other readers, and changes nothing.
// A thread inside a run of many holds that make one operation (a GO: the
// transport lock held, TransportMutex) has its changes counted once, when
// the run ends: readers copy the project once per operation instead of
// between its holds, and a reader meanwhile gets it as it stood before the
// operation, as it would had it come first.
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
    // Counted before the release, so that no reader holding the mutex
    // after it can see the count without the change.
    void unlock() {
        if (t_run_ == this) t_run_changed_ = true;
        else changes_.fetch_add(1, std::memory_order_release);
        holds_.fetch_add(1, std::memory_order_release);
        mutex_.unlock();
    }
    void lock_shared() {
        lockers_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock_shared();
        lockers_.fetch_sub(1, std::memory_order_relaxed);
    }
    void unlock_shared() {
        holds_.fetch_add(1, std::memory_order_release);
        mutex_.unlock_shared();
    }
    // Every hold that ended, and the changes counted.
    std::uint64_t holds() const { return holds_.load(std::memory_order_acquire); }
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

    // The run of the calling thread: its changes are counted when it ends.
    // False (and nothing to end) while the thread is in a run already.
    bool begin_run() {
        if (t_run_ != nullptr) return false;
        t_run_ = this;
        return true;
    }
    void end_run() {
        count_run_changes();
        t_run_ = nullptr;
    }
    // Counts what the calling thread's run has changed so far. Called
    // before anyone outside hears of a change (a callback), who may read a
    // view at once.
    void count_run_changes() {
        if (t_run_ == this && t_run_changed_) {
            t_run_changed_ = false;
            changes_.fetch_add(1, std::memory_order_release);
        }
    }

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

    RankedMutex<LockRank::State, SharedMutex> mutex_;
    std::atomic<std::uint64_t> holds_{0};
    std::atomic<std::uint64_t> changes_{0};
    // Threads inside lock(): waiting, or about to hold it.
    std::atomic<std::uint32_t> lockers_{0};
    // The mutex whose run the thread is in, and whether the run has changed
    // anything not yet counted.
    static inline thread_local const StateMutex* t_run_ = nullptr;
    static inline thread_local bool t_run_changed_ = false;
};

// A shared hold of the state mutex, for code that only reads what it guards
// (every hold in a const member of the project, and the reads of GO): it
// waits for no other reader, GO's lookups and the views' copies among them,
// and the views built before it stay current.
class ReadingHold {
public:
    explicit ReadingHold(StateMutex& mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReadingHold() { mutex_.unlock_shared(); }
    ReadingHold(const ReadingHold&) = delete;
    ReadingHold& operator=(const ReadingHold&) = delete;

private:
    StateMutex& mutex_;
};

// The transport lock: recursive, as the play, trigger and stop paths
// re-enter it. Its outermost hold is a run of the state mutex (see
// StateMutex): what an operation changes under it is counted once, when
// the operation lets it go.
class TransportMutex {
public:
    explicit TransportMutex(StateMutex& state) : state_(state) {}
    TransportMutex(const TransportMutex&) = delete;
    TransportMutex& operator=(const TransportMutex&) = delete;

    void lock() {
        mutex_.lock();
        ++t_holds_;
        if (depth_++ == 0) run_ = state_.begin_run();
    }
    void unlock() {
        if (--depth_ == 0 && run_) {
            run_ = false;
            state_.end_run();
        }
        --t_holds_;
        mutex_.unlock();
    }
    // This thread holds a transport lock (what it may not wait for then).
    static bool held_here() { return t_holds_ != 0; }

private:
    RankedMutex<LockRank::Transport, std::recursive_mutex> mutex_;
    StateMutex& state_;
    // Written by the holding thread only.
    std::uint32_t depth_ = 0;
    bool run_ = false;
    static inline thread_local std::uint32_t t_holds_ = 0;
};

}  // namespace tavrosen::core
