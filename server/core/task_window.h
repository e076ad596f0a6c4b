#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <utility>

#include "core/build_options.h"

namespace tavrosen::core {

// The number of loads the mirrors keep outstanding: one fewer than the
// machine's hardware threads, at least one, unless a test has set it.
std::size_t mirror_worker_window();
// Test seam: 0 returns to the hardware's figure.
void set_mirror_worker_window(std::size_t window);

namespace task_window_stats {
// Builds with test hooks count the tasks running at once in any TaskWindow;
// other builds report 0.
std::uint64_t peak_running();
void reset();
void task_started();
void task_ended();
}  // namespace task_window_stats

// Runs tasks each on its own short-lived thread with at most `window` of
// them outstanding (started, not yet collected): before a new start with a
// full window, the oldest is waited for and collected. Results therefore
// reach collect in start order. Tasks must not throw. A thread that cannot
// be created raises the library's system error; the destructor waits for
// every task still running.
template <typename Result>
class TaskWindow {
public:
    explicit TaskWindow(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}
    TaskWindow(const TaskWindow&) = delete;
    TaskWindow& operator=(const TaskWindow&) = delete;

    template <typename Task, typename Collect>
    void start(Task&& task, Collect&& collect) {
        if (outstanding_.size() >= window_) collect_oldest(collect);
        outstanding_.push_back(std::async(std::launch::async, [task = std::forward<Task>(task)]() mutable {
            struct Running {
                Running() { task_window_stats::task_started(); }
                ~Running() { task_window_stats::task_ended(); }
            } running;
            return task();
        }));
    }

    // Collects every remaining result, oldest first.
    template <typename Collect>
    void finish(Collect&& collect) {
        while (!outstanding_.empty()) collect_oldest(collect);
    }

private:
    template <typename Collect>
    void collect_oldest(Collect& collect) {
        std::future<Result> oldest = std::move(outstanding_.front());
        outstanding_.pop_front();
        collect(oldest.get());
    }

    std::size_t window_;
    // A future of std::async waits for its task when it goes.
    std::deque<std::future<Result>> outstanding_;
};

}  // namespace tavrosen::core
