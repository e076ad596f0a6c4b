#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/document/show_data.h"
#include "core/ranked_mutex.h"

namespace tavrosen::core {

// What one read view copies of the project under the state mutex, kept
// while the mutex counts no change since: readers of an unchanged project
// share it without taking the mutex, and the first reader after a change
// copies it again, one at a time under the views lock, so pollers wait
// there and never queue on the state mutex with the show. The copy's own
// hold only reads: it leaves every other view current.
template <typename Snapshot>
class ViewCache {
public:
    using ViewsMutex = RankedMutex<LockRank::Views>;

    // The newest snapshot; copy(Snapshot&, const ShowData::View&) fills a
    // new one in a reading hold, finish(Snapshot&) completes it after the
    // hold. An exception from either leaves the cache as it was.
    template <typename Copy, typename Finish>
    std::shared_ptr<const Snapshot> get(const ShowData& state, Copy&& copy, Finish&& finish) const {
        std::shared_ptr<const Entry> current = entry_.load(std::memory_order_acquire);
        if (current && current->changes == state.changes()) return {current, &current->snapshot};
        std::lock_guard build(build_mutex_);
        current = entry_.load(std::memory_order_acquire);
        if (current && current->changes == state.changes()) return {current, &current->snapshot};
        auto next = std::make_shared<Entry>();
        {
            const ShowData::Reading show = state.read();
            copy(next->snapshot, show);
            // A change counted while the copy holds the mutex is one of a
            // run whose holds all ended before it: the copy has it.
            next->changes = state.changes();
        }
        finish(next->snapshot);
        std::shared_ptr<const Entry> published = std::move(next);
        entry_.store(published, std::memory_order_release);
        return {published, &published->snapshot};
    }
    template <typename Copy>
    std::shared_ptr<const Snapshot> get(const ShowData& state, Copy&& copy) const {
        return get(state, std::forward<Copy>(copy), [](Snapshot&) {});
    }

private:
    struct Entry {
        std::uint64_t changes = 0;  // the state mutex's change count the copy saw
        Snapshot snapshot;
    };
    mutable ViewsMutex build_mutex_;
    mutable std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace tavrosen::core
