/*
 * Runs submitted tasks on a fixed set of threads that share one bounded first-in, first-out queue.
 * Submitting refuses work instead of waiting, and a worker takes one task at a time and runs it
 * outside the lock. Stopping lets running tasks finish, discards the waiting ones and joins the
 * threads, so it must not be called from a task.
 */
#include "net/http/worker_pool.h"

#include <exception>

#include "base/logger.h"
#include "base/thread_priority.h"
#include "base/util.h"

namespace tavrosen::net {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued, int niceness)
    : max_queued_(max_queued), niceness_(niceness) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread would end the process.
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::try_submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bound counts waiting tasks only, not those already running.
        if (stopping_ || queue_.size() >= max_queued_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // Dropped tasks are destroyed here, outside the lock.
}

std::size_t WorkerPool::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void WorkerPool::run() {
    util::install_thread_signal_stack();
    util::lower_calling_thread_priority(niceness_);
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception leaving the thread's function would terminate the process, so a failed task
        // is logged and the worker goes on.
        try {
            task();
        } catch (const std::exception& e) {
            Logger::error("WorkerPool: task threw: {}", e.what());
        } catch (...) {
            Logger::log(LogLevel::Error, "WorkerPool: task threw an unknown exception.");
        }
    }
}

}  // namespace tavrosen::net
