/*
 * A fixed set of threads serves one queue, or lane, per client. Submitting appends to the lane and
 * puts it in ready_ unless it is already scheduled; a worker takes a lane, runs one task with the
 * mutex released, and requeues the lane if more waits. The scheduled flag stays set from queueing
 * through running, so no two workers hold the same lane, which keeps its tasks in order.
 */
#include "net/ws/ws_command_runner.h"

#include <algorithm>

#include "base/util.h"

namespace tavrosen::net {

WsCommandRunner::WsCommandRunner(std::size_t threads, std::size_t max_pending)
    : max_pending_(std::max<std::size_t>(2, max_pending)) {
    const std::size_t n = std::max<std::size_t>(1, threads);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WsCommandRunner::~WsCommandRunner() {
    stop();
}

void WsCommandRunner::submit(const std::shared_ptr<WebSocketConnection>& client, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Keyed by address, which cannot be reused while the lane is in the map because the lane owns
    // a reference to the client.
    auto& lane = lanes_[client.get()];
    if (!lane) {
        lane = std::make_shared<Lane>();
        lane->client = client;
    }
    lane->waiting.push_back(std::move(task));
    if (!lane->paused && lane->waiting.size() >= max_pending_) {
        lane->paused = true;
        client->pause_reading();
    }
    if (!lane->scheduled) {
        lane->scheduled = true;
        ready_.push_back(lane);
        wake_.notify_one();
    }
}

bool WsCommandRunner::idle(const std::shared_ptr<WebSocketConnection>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lanes_.find(client.get());
    return it == lanes_.end() || !it->second->scheduled;
}

// A worker may still hold the lane: its current task finishes, then it finds nothing waiting and
// lets go.
void WsCommandRunner::forget(const std::shared_ptr<WebSocketConnection>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lanes_.find(client.get());
    if (it == lanes_.end()) return;
    it->second->waiting.clear();
    lanes_.erase(it);
}

void WsCommandRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        ready_.clear();
        for (auto& [key, lane] : lanes_) lane->waiting.clear();
        lanes_.clear();
    }
    // Joined without the mutex, which workers need in order to see stopping_ and leave. A task
    // must not call stop, as its thread would be joining itself.
    wake_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void WsCommandRunner::work() {
    util::install_thread_signal_stack();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Lane> lane = std::move(ready_.front());
        ready_.pop_front();
        if (lane->waiting.empty()) {  // forgotten meanwhile
            lane->scheduled = false;
            continue;
        }
        Task task = std::move(lane->waiting.front());
        lane->waiting.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        // The gap between the marks avoids switching on every message: with max_pending 8, reading
        // pauses at 8 waiting and resumes at 4.
        if (lane->paused && lane->waiting.size() <= max_pending_ / 2) {
            lane->paused = false;
            lane->client->resume_reading();
        }
        if (lane->waiting.empty() || stopping_) {
            lane->scheduled = false;
        } else {
            // One message per turn: a busy client does not starve the others.
            ready_.push_back(std::move(lane));
            wake_.notify_one();
        }
    }
}

}  // namespace tavrosen::net
