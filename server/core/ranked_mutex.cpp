/*
 * Checks the lock order at run time and measures how long locks are held. A checked blocking lock
 * calls before_lock, takes the real mutex, then calls after_lock; a release calls before_unlock
 * while the mutex is still held. These calls share a per-thread list of held locks, which needs no
 * synchronisation because no other thread reads it. The process-wide longest holds are the only
 * figures shared between threads, so they alone are atomic.
 */
#include "core/ranked_mutex.h"

#include <time.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavrosen::core {

std::string_view lock_name(LockRank rank) {
    switch (rank) {
        case LockRank::Preview: return "preview lock";
        case LockRank::Save: return "save lock";
        case LockRank::Document: return "document lock";
        case LockRank::Transport: return "transport lock";
        case LockRank::DecoderHints: return "decoder hints lock";
        case LockRank::Sequencer: return "sequencer lock";
        case LockRank::Mirror: return "mirror lock";
        case LockRank::Routing: return "routing lock";
        case LockRank::Views: return "views lock";
        case LockRank::State: return "state mutex";
        case LockRank::Loader: return "loader lock";
        case LockRank::PreviewState: return "preview state lock";
    }
    return "unknown lock";
}

// The kind has to be set before the lock is initialised from the attributes. With the
// non-recursive writer-first kind, a reader that asks again while a writer waits would block on
// itself, which is why lock_shared is checked as non-recursive.
SharedMutex::SharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
#ifdef __GLIBC__
    // glibc lets readers in ahead of a waiting writer unless told otherwise.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

namespace lock_order {

namespace {

// Ranks index the arrays directly: Preview is 1 and PreviewState 11, so there are 12 slots and
// slot 0 stays unused. A rank added after PreviewState must become the one named here, or its
// index would run past the end.
constexpr std::size_t kRanks = static_cast<std::size_t>(LockRank::PreviewState) + 1;

std::array<std::atomic<std::int64_t>, kRanks> g_max_hold_ns{};
thread_local std::array<std::int64_t, kRanks> t_max_hold_ns{};
thread_local std::array<std::int64_t, kRanks> t_max_cpu_hold_ns{};
thread_local bool t_cpu_holds = false;
thread_local std::array<std::uint64_t, kRanks> t_acquisitions{};

// The pointer serves only as an identity to compare; it is never followed.
struct Held {
    LockRank rank;
    const void* mutex;
    std::int64_t since_ns;
    std::int64_t since_cpu_ns;  // 0 unless this thread measures processor time
};

// Nested starts re-enter the transport lock once per level, so the list is
// deeper than the number of lock kinds.
struct HeldLocks {
    std::array<Held, 128> entries;
    std::size_t count = 0;
};

thread_local HeldLocks t_held;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The calling thread's processor time (a system call: taken only for a
// thread that asked for it).
std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool is_leaf(LockRank rank) {
    return rank == LockRank::Sequencer || rank == LockRank::Loader || rank == LockRank::PreviewState;
}

// No allocation and no Logger: the Logger has a mutex of its own, and the
// process is about to end.
[[noreturn]] void die(const char* what, LockRank wanted, LockRank held) {
    char text[256];
    const std::string_view a = lock_name(wanted);
    const std::string_view b = lock_name(held);
    const int n = std::snprintf(text, sizeof text, "Lock order violation: %s the %.*s while holding the %.*s\n", what,
                                static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
    // snprintf returns the length the full text would have had, so a longer message is cut to the
    // 255 characters that fit before the terminator. A negative result skips the write but still
    // aborts.
    if (n > 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
    }
    std::abort();
}

}  // namespace

void before_lock(LockRank rank, const void* mutex, bool recursive) {
    const HeldLocks& held = t_held;
    // This has to come before the order check. A thread holding Transport (4) and then State (9)
    // may re-enter Transport, though 9 >= 4 would abort below.
    if (recursive) {
        // Re-entering a recursive lock this thread holds cannot block.
        for (std::size_t i = 0; i < held.count; ++i)
            if (held.entries[i].mutex == mutex) return;
    }
    for (std::size_t i = 0; i < held.count; ++i) {
        const Held& h = held.entries[i];
        if (h.mutex == mutex) die("re-taking", rank, h.rank);
        // Rank alone would let Mirror (6) be taken under Sequencer (5), so leaves are refused
        // separately.
        if (is_leaf(h.rank)) die("taking", rank, h.rank);
        // Equal ranks abort too: two different mutexes of one rank have no order between them, so
        // two threads could take them in opposite orders.
        if (h.rank >= rank) die("taking", rank, h.rank);
        // Mirror (6) stands above Routing (7) and passes the rank test, so this pair needs its own
        // check.
        if (h.rank == LockRank::Mirror && rank == LockRank::Routing) die("taking", rank, h.rank);
    }
}

// Runs once the mutex is held, so time spent waiting is not part of the hold. A successful
// try_lock comes straight here without before_lock, and its entry then counts against later
// blocking locks.
void after_lock(LockRank rank, const void* mutex) {
    HeldLocks& held = t_held;
    if (held.count == held.entries.size()) die("tracking too many locks at", rank, held.entries.back().rank);
    held.entries[held.count++] = Held{rank, mutex, now_ns(), t_cpu_holds ? thread_cpu_ns() : 0};
    ++t_acquisitions[static_cast<std::size_t>(rank)];
}

// Searches from the newest entry, so a re-entered mutex gives up its innermost level first and the
// outermost entry yields the full hold. A mutex that is not in the list changes nothing.
void before_unlock(LockRank rank, const void* mutex) {
    HeldLocks& held = t_held;
    // Locks need not be released in reverse order (unique_lock, waits).
    for (std::size_t i = held.count; i-- > 0;) {
        if (held.entries[i].mutex != mutex) continue;
        const std::int64_t hold = now_ns() - held.entries[i].since_ns;
        std::atomic<std::int64_t>& slot = g_max_hold_ns[static_cast<std::size_t>(rank)];
        std::int64_t seen = slot.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once another thread has stored a longer
        // hold. With hold 700 and seen 500, a competing 900 makes seen 900 and the 700 is dropped.
        while (hold > seen && !slot.compare_exchange_weak(seen, hold, std::memory_order_relaxed)) {
        }
        std::int64_t& own = t_max_hold_ns[static_cast<std::size_t>(rank)];
        if (hold > own) own = hold;
        // A zero start means measuring was switched on during this hold; subtracting it would
        // report the thread's whole processor time as one hold.
        if (t_cpu_holds && held.entries[i].since_cpu_ns != 0) {
            const std::int64_t cpu = thread_cpu_ns() - held.entries[i].since_cpu_ns;
            std::int64_t& own_cpu = t_max_cpu_hold_ns[static_cast<std::size_t>(rank)];
            if (cpu > own_cpu) own_cpu = cpu;
        }
        // Closes the gap while keeping the order of acquisition, on which the newest-first search
        // depends.
        for (std::size_t j = i + 1; j < held.count; ++j) held.entries[j - 1] = held.entries[j];
        --held.count;
        return;
    }
}

std::int64_t max_hold_ns(LockRank rank) {
    return g_max_hold_ns[static_cast<std::size_t>(rank)].load(std::memory_order_relaxed);
}

std::int64_t max_hold_ns_on_this_thread(LockRank rank) { return t_max_hold_ns[static_cast<std::size_t>(rank)]; }

void measure_cpu_holds_on_this_thread(bool on) { t_cpu_holds = on; }

std::int64_t max_cpu_hold_ns_on_this_thread(LockRank rank) {
    return t_max_cpu_hold_ns[static_cast<std::size_t>(rank)];
}

std::uint64_t acquisitions_on_this_thread(LockRank rank) { return t_acquisitions[static_cast<std::size_t>(rank)]; }

// The list of held locks is left alone, so a hold that spans the reset still reports its full
// length when it ends.
void reset_hold_stats() {
    for (auto& slot : g_max_hold_ns) slot.store(0, std::memory_order_relaxed);
    t_max_hold_ns.fill(0);
    t_max_cpu_hold_ns.fill(0);
    t_acquisitions.fill(0);
}

}  // namespace lock_order

}  // namespace tavrosen::core
