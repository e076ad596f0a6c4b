/*
 * Runs ten tasks through a TaskWindow of one and of three, checking that no more than the window
 * run at once and that every result is collected once. The tasks count themselves with atomics,
 * and their peak must match the one in the window's own statistics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/document/task_window.h"

namespace tavrosen::core {
namespace {

class TaskWindowRuns : public ::testing::TestWithParam<std::size_t> {};

// Each task stays a while, so a window that let more run would be seen.
TEST_P(TaskWindowRuns, AtMostTheWindowAtOnceAndEveryResultOnce) {
    const std::size_t window = GetParam();
    constexpr int kTasks = 10;
    std::atomic<std::size_t> running{0}, peak{0};
    std::vector<int> collected;
    // The statistics are not tied to one window, so the peak of an earlier run has to be cleared
    // first.
    task_window_stats::reset();
    {
        TaskWindow<int> tasks(window);
        // The vector has no lock, so this may not be run by two threads at once.
        const auto collect = [&](int v) { collected.push_back(v); };
        for (int i = 0; i < kTasks; ++i) {
            tasks.start(
                [&, i] {
                    const std::size_t now = ++running;
                    // Raises peak to now unless it is already as high. A failed exchange reloads
                    // seen, and the loop compares again.
                    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    --running;
                    return i;
                },
                collect);
        }
        tasks.finish(collect);
    }
    EXPECT_GE(peak.load(), 1u);
    EXPECT_LE(peak.load(), window);
    EXPECT_EQ(task_window_stats::peak_running(), peak.load());
    // Every result once, as the tasks finished.
    std::sort(collected.begin(), collected.end());
    std::vector<int> all(kTasks);
    for (int i = 0; i < kTasks; ++i) all[i] = i;
    EXPECT_EQ(collected, all);
}

INSTANTIATE_TEST_SUITE_P(Windows, TaskWindowRuns, ::testing::Values(1u, 3u));

}  // namespace
}  // namespace tavrosen::core
