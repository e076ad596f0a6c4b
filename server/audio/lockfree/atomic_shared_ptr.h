#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace tavrosen::audio::detail {

// Holder of an immutable snapshot shared with real-time threads: a reader
// never sees a half-replaced pointer and takes no engine lock. The reader owns
// a reference for as long as it keeps the copy that load returns; whoever
// replaces a snapshot keeps the old one alive until readers are done with it
// (the render thread must never drop the last reference).
template <typename T>
class AtomicSharedPtr {
public:
    AtomicSharedPtr() = default;
    explicit AtomicSharedPtr(std::shared_ptr<const T> initial) : ptr_(std::move(initial)) {}

    std::shared_ptr<const T> load() const noexcept { return ptr_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const T> next) noexcept {
        ptr_.store(std::move(next), std::memory_order_release);
    }

private:
    std::atomic<std::shared_ptr<const T>> ptr_;
};

}  // namespace tavrosen::audio::detail
