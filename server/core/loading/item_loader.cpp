// The loader thread runs loop(); everything else is called from other threads.
#include "core/loading/item_loader.h"

#include <mutex>
#include <utility>

#include "base/util.h"

namespace tavrosen::core {

ItemLoader::~ItemLoader() { stop(); }

void ItemLoader::start(RunLoad run) {
    // Set before the thread exists, so loop() can read run_ without the lock.
    run_ = std::move(run);
    thread_ = std::thread([this] {
        util::install_thread_signal_stack();
        loop();
    });
}

void ItemLoader::loop() {
    for (;;) {
        LoadRequest request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Tested before the queue is touched, so a stop leaves the queued loads unrun.
            if (stop_) return;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so other threads can queue and ask meanwhile. The item's count is
        // taken off only afterwards, which keeps pending() true during the load.
        run_(request);
        {
            std::lock_guard lock(mutex_);
            count_off(request.item_uuid);
        }
        done_.notify_all();
    }
}

void ItemLoader::count_off(const std::string& item_uuid) {
    // An entry is erased at zero because pending() and pending_items() go by presence alone: two
    // loads of one item count 2, then 1, then no entry.
    if (auto it = pending_.find(item_uuid); it != pending_.end() && --it->second == 0) pending_.erase(it);
}

void ItemLoader::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the loader cannot test its condition, miss the change and then
        // sleep through the notify.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        // After the join no load is running, so the counts can be cleared whole; the notify below
        // then releases threads waiting for them to empty.
        std::lock_guard lock(mutex_);
        queue_.clear();
        pending_.clear();
    }
    done_.notify_all();
}

bool ItemLoader::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void ItemLoader::queue(LoadRequest request) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the move, which may leave request.item_uuid empty.
        ++pending_[request.item_uuid];
        queue_.push_back(std::move(request));
    }
    wake_.notify_one();
}

bool ItemLoader::pending(const std::string& item_uuid) const {
    std::lock_guard lock(mutex_);
    return pending_.count(item_uuid) != 0;
}

std::size_t ItemLoader::pending_items() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool ItemLoader::drop_queue_and_wait(std::chrono::steady_clock::time_point deadline) {
    bool finished = false;
    {
        std::unique_lock lock(mutex_);
        // Counted off one by one rather than cleared, because a running load has left the queue
        // but still holds its count. An item with one load running and two queued goes from 3 to
        // 1.
        for (const LoadRequest& request : queue_) count_off(request.item_uuid);
        queue_.clear();
        // The wait is for all counts to go, so a load queued during it prolongs it too.
        finished = done_.wait_until(lock, deadline, [this] { return pending_.empty(); });
    }
    done_.notify_all();
    return finished;
}

}  // namespace tavrosen::core
