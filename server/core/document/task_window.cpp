/*
 * Holds the process-wide window setting and the counters behind the task statistics. With test
 * hooks built in, task_started and task_ended move the running count up and down, while the peak
 * only climbs until reset. The atomics are relaxed because each value stands alone and orders no
 * other data.
 */
#include "core/document/task_window.h"

#include <atomic>
#include <thread>

namespace tavrosen::core {

namespace {

std::atomic<std::size_t> g_window_override{0};
std::atomic<std::uint64_t> g_running{0};
std::atomic<std::uint64_t> g_peak{0};

}  // namespace

std::size_t mirror_worker_window() {
    if (const std::size_t set = g_window_override.load(std::memory_order_relaxed); set != 0) return set;
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 for unknown; testing before subtracting keeps that
    // unsigned 0 from wrapping. 8 threads give 7.
    return hardware > 1 ? hardware - 1 : 1;
}

void set_mirror_worker_window(std::size_t window) { g_window_override.store(window, std::memory_order_relaxed); }

namespace task_window_stats {

std::uint64_t peak_running() { return g_peak.load(std::memory_order_relaxed); }

void reset() { g_peak.store(0, std::memory_order_relaxed); }

void task_started() {
    if constexpr (VEXOR_TEST_HOOKS != 0) {
        const std::uint64_t now = g_running.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint64_t seen = g_peak.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once another thread has published a
        // peak as high as now.
        while (now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
}

void task_ended() {
    if constexpr (VEXOR_TEST_HOOKS != 0) g_running.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace task_window_stats

}  // namespace tavrosen::core
