#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrosen::net {

// A fixed set of threads with a bounded queue, for work that must not hold
// the network threads (file transfers, archives, analysis, project I/O).
class WorkerPool {
public:
    // `niceness` above zero makes the pool's threads that much nicer than
    // the thread that made the pool.
    WorkerPool(std::size_t threads, std::size_t max_queued, int niceness = 0);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task; false (and the task is not kept) when the queue is
    // full or the pool is stopping.
    bool try_submit(std::function<void()> task);

    // Drops queued tasks, lets running ones finish, joins the threads.
    void stop();

    // Tasks queued that no thread has taken yet.
    std::size_t queued() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_queued_;
    int niceness_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavrosen::net
