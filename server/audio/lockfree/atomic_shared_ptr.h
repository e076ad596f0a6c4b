#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrosen::audio::detail {

// Holder of an immutable snapshot shared with real-time threads. load never
// waits, allocates or frees: it announces itself in a reader count, reads
// the current cell and copies its shared_ptr (one atomic increment). A store
// swaps in a new cell and frees replaced cells only once it has seen no
// reader in flight, so a reader never meets a freed cell.
//
// std::atomic<std::shared_ptr> is not used: with g++ 12 it guards the pointer
// with a spin bit that a reader spins on while a writer holds it, and a
// writer preempted there would stall a real-time reader.
//
// The reader owns a reference for as long as it keeps the copy that load
// returns; whoever replaces a snapshot keeps the old one alive until readers
// are done with it (the render thread must never drop the last reference).
// store runs on control threads only.
template <typename T>
class AtomicSharedPtr {
public:
    AtomicSharedPtr() : current_(new Cell{}) {}
    explicit AtomicSharedPtr(std::shared_ptr<const T> initial) : current_(new Cell{std::move(initial)}) {}
    ~AtomicSharedPtr() {
        delete current_.load();
        for (Cell* c : replaced_) delete c;
    }
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    // Any thread, real-time ones included: no lock, no allocation, no wait.
    std::shared_ptr<const T> load() const noexcept {
        readers_.fetch_add(1, std::memory_order_seq_cst);
        std::shared_ptr<const T> copy = current_.load(std::memory_order_seq_cst)->value;
        readers_.fetch_sub(1, std::memory_order_release);
        return copy;
    }

    // Control threads (may allocate; serialised among writers).
    void store(std::shared_ptr<const T> next) {
        auto cell = std::make_unique<Cell>(Cell{std::move(next)});
        std::lock_guard lock(writer_mutex_);
        replaced_.reserve(replaced_.size() + 1);
        replaced_.push_back(current_.exchange(cell.release(), std::memory_order_seq_cst));
        reclaim_locked();
    }

    // Frees replaced cells when no reader is in flight, so that the old
    // snapshots are held by their retire list alone. Control threads.
    void reclaim() {
        std::lock_guard lock(writer_mutex_);
        reclaim_locked();
    }

private:
    struct Cell {
        std::shared_ptr<const T> value;
    };

    void reclaim_locked() {
        // A reader counted now may still be reading a replaced cell; one that
        // starts later sees the current one.
        if (replaced_.empty() || readers_.load(std::memory_order_seq_cst) != 0) return;
        for (Cell* c : replaced_) delete c;
        replaced_.clear();
    }

    std::atomic<Cell*> current_;
    mutable std::atomic<std::uint64_t> readers_{0};
    std::mutex writer_mutex_;
    std::vector<Cell*> replaced_;  // writer_mutex_
};

}  // namespace tavrosen::audio::detail
