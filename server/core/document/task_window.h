#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/util.h"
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

// Runs tasks on a pool of at most `window` threads, made as the first tasks
// arrive and kept until the window goes (a fresh thread per load costs
// about a millisecond of warm-up in the decoders), with at most `window`
// tasks outstanding (started, not yet collected): a start with a full window
// first waits for a task to finish. Results reach collect as the tasks
// finish (the earliest started first among those done), on the caller's
// thread, each once; a slow task does not hold the others' slots. Tasks
// must not throw. When no thread at all can be made, start raises the
// library's system error. The destructor waits for the running tasks and
// drops the ones no thread has taken; call finish first to collect all.
template <typename Result>
class TaskWindow {
public:
    explicit TaskWindow(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}
    TaskWindow(const TaskWindow&) = delete;
    TaskWindow& operator=(const TaskWindow&) = delete;

    ~TaskWindow() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        wake_workers_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    template <typename Task, typename Collect>
    void start(Task&& task, Collect&& collect) {
        if (outstanding_.size() >= window_) collect_finished(collect, true);
        if (workers_.size() < std::min(window_, outstanding_.size() + 1)) {
            try {
                workers_.emplace_back([this] {
                    util::install_thread_signal_stack();
                    work();
                });
            } catch (...) {
                if (workers_.empty()) throw;  // the tasks would never run
            }
        }
        auto slot = std::make_shared<Slot>();
        slot->task = std::forward<Task>(task);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(slot);
        }
        outstanding_.push_back(std::move(slot));
        wake_workers_.notify_one();
    }

    // Collects every remaining result.
    template <typename Collect>
    void finish(Collect&& collect) {
        while (!outstanding_.empty()) collect_finished(collect, true);
    }

private:
    struct Slot {
        std::function<Result()> task;
        std::optional<Result> result;
        bool done = false;
    };

    void work() {
        for (;;) {
            std::shared_ptr<Slot> slot;
            {
                std::unique_lock lock(mutex_);
                wake_workers_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                slot = std::move(queue_.front());
                queue_.pop_front();
            }
            task_window_stats::task_started();
            Result result = slot->task();
            task_window_stats::task_ended();
            {
                std::lock_guard lock(mutex_);
                slot->result.emplace(std::move(result));
                slot->done = true;
            }
            done_.notify_all();
        }
    }

    // Hands every finished result to collect; with wait, first waits until
    // at least one has finished.
    template <typename Collect>
    void collect_finished(Collect& collect, bool wait) {
        std::vector<std::shared_ptr<Slot>> finished;
        {
            std::unique_lock lock(mutex_);
            const auto any_done = [&] {
                return std::any_of(outstanding_.begin(), outstanding_.end(),
                                   [](const std::shared_ptr<Slot>& s) { return s->done; });
            };
            if (wait) done_.wait(lock, any_done);
            for (auto it = outstanding_.begin(); it != outstanding_.end();) {
                if (!(*it)->done) {
                    ++it;
                    continue;
                }
                finished.push_back(std::move(*it));
                it = outstanding_.erase(it);
            }
        }
        for (const std::shared_ptr<Slot>& slot : finished) collect(std::move(*slot->result));
    }

    const std::size_t window_;
    std::vector<std::thread> workers_;  // the caller's thread alone
    // A leaf below every lock of the project state; tasks run without it.
    std::mutex mutex_;
    // In start order; the list itself is changed by the caller's thread
    // only, the slots' results under the mutex.
    std::deque<std::shared_ptr<Slot>> outstanding_;
    std::condition_variable wake_workers_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Slot>> queue_;
    bool stopping_ = false;
};

}  // namespace tavrosen::core
