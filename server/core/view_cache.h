#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ranked_mutex.h"

namespace tavrosen::core {

// What one read view copies of the project under the state mutex, kept
// while no hold of the mutex has ended since: readers of an unchanged
// project share it without taking the mutex, and the first reader after a
// change copies it again, one at a time under the views lock, so pollers
// wait there and never queue on the state mutex with the show.
template <typename Snapshot>
class ViewCache {
public:
    using ViewsMutex = RankedMutex<LockRank::Views>;

    // The newest snapshot; copy(Snapshot&) fills a new one with the state
    // mutex held, finish(Snapshot&) completes it after the hold. An
    // exception from either leaves the cache as it was.
    template <typename Copy, typename Finish>
    std::shared_ptr<const Snapshot> get(StateMutex& state, Copy&& copy, Finish&& finish) const {
        std::shared_ptr<const Entry> current = entry_.load(std::memory_order_acquire);
        if (current && current->holds == state.holds()) return {current, &current->snapshot};
        std::lock_guard build(build_mutex_);
        current = entry_.load(std::memory_order_acquire);
        if (current && current->holds == state.holds()) return {current, &current->snapshot};
        auto next = std::make_shared<Entry>();
        {
            std::lock_guard lock(state);
            copy(next->snapshot);
            // No other hold can end while this one lasts: its own end is the next.
            next->holds = state.holds() + 1;
        }
        finish(next->snapshot);
        std::shared_ptr<const Entry> published = std::move(next);
        entry_.store(published, std::memory_order_release);
        return {published, &published->snapshot};
    }
    template <typename Copy>
    std::shared_ptr<const Snapshot> get(StateMutex& state, Copy&& copy) const {
        return get(state, std::forward<Copy>(copy), [](Snapshot&) {});
    }

private:
    struct Entry {
        std::uint64_t holds = 0;  // the state mutex's count once the copy's hold ended
        Snapshot snapshot;
    };
    mutable ViewsMutex build_mutex_;
    mutable std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace tavrosen::core
