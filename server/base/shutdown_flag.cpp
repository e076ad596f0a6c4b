/*
 * Keeps one process-wide stop flag that a signal handler can raise and that long work polls,
 * either by reading it or by letting an exception unwind the work.
 */
#include "base/shutdown_flag.h"

#include <atomic>

namespace tavrosen {

namespace {

// Relaxed order is enough because the flag publishes no other data; seeing it set says nothing
// about other writes.
std::atomic<bool> g_stop_asked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is written from a signal handler");

}  // namespace

void request_shutdown() noexcept {
    g_stop_asked.store(true, std::memory_order_relaxed);
}

void clear_shutdown_request() noexcept {
    g_stop_asked.store(false, std::memory_order_relaxed);
}

bool shutdown_requested() noexcept {
    return g_stop_asked.load(std::memory_order_relaxed);
}

void throw_if_shutting_down() {
    if (shutdown_requested()) throw ShutdownInProgress();
}

}  // namespace tavrosen
