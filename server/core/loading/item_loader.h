#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/document/load_records.h"
#include "core/ranked_mutex.h"

namespace tavrosen::core {

// The queue of single-item loads and the thread that runs them one at a
// time, oldest first; and the per-item count of loads queued or running
// (two loads of one item count twice, so readiness and a reset see the
// second while the first ends). What a load finds (its cue, or why there is
// none) the load itself records in the show's data.
//
// Locks: the queue and the counts live under the loader lock (its place in
// the order is core/ranked_mutex.h's); no call takes another lock while
// holding it, and the load itself runs without it. Thread: the loader thread runs the loads; every other call
// comes from any thread and costs a hash lookup or a queue push under the
// loader lock, except the waits and stop, which block as they say.
class ItemLoader {
public:
    // Runs one load on the loader thread; it must not throw.
    using RunLoad = std::function<void(const LoadRequest&)>;

    ItemLoader() = default;
    ItemLoader(const ItemLoader&) = delete;
    ItemLoader& operator=(const ItemLoader&) = delete;
    // Stops the thread (after the load it may be running).
    ~ItemLoader();

    // Starts the thread; the platform's error when it cannot be started.
    void start(RunLoad run);
    // Ends the thread after the load it may be running and drops the queue
    // without running it; a second call does nothing more.
    void stop();
    bool stop_requested() const;

    // Queues a load and wakes the thread.
    void queue(LoadRequest request);
    // A load of the item is queued or running.
    bool pending(const std::string& item_uuid) const;
    // The number of items with a load queued or running.
    std::size_t pending_items() const;
    // Drops the queued loads and waits until the running one, if any, has
    // finished or the deadline has passed; false when it had not.
    bool drop_queue_and_wait(std::chrono::steady_clock::time_point deadline);

private:
    using LoaderMutex = RankedMutex<LockRank::Loader>;

    void loop();
    // Counts one load of the item off (stop or a reset may have dropped the
    // count meanwhile). Loader lock held.
    void count_off(const std::string& item_uuid);

    RunLoad run_;
    // Loader lock, down to stop_ (the lock excepted).
    std::deque<LoadRequest> queue_;
    std::unordered_map<std::string, std::uint32_t> pending_;
    mutable LoaderMutex mutex_;
    std::condition_variable_any wake_;
    // Signalled when a load has finished or the queue was dropped.
    std::condition_variable_any done_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavrosen::core
