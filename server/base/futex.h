#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace tavrosen::util {

// A wake-up word shared by a real-time thread and ordinary ones. A futex
// wake returns at once, where a condition variable's signal may wait for the
// threads it woke before (held off their core by a busy machine) to run.
// The word's own address is the futex (a 32-bit atomic is lock-free and
// laid out as its value).
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Waits while word holds seen, for at most timeout_ns; returns early on a
// wake or a signal (callers look again at what they wait for).
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::int64_t timeout_ns) noexcept {
    if (timeout_ns < 0) timeout_ns = 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

// Changes the word and wakes up to `waiters` threads that wait on it;
// never waits, takes no lock.
inline void futex_bump(std::atomic<std::uint32_t>& word, int waiters = INT_MAX) noexcept {
    word.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

}  // namespace tavrosen::util
