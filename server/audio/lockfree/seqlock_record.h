#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tavrosen::audio::detail {

// A small record published as one unit to a reader that must never wait (the
// render thread): the writer bumps a sequence counter to odd, stores the
// words, and bumps it to even again; a reader that sees the counter odd or
// changed across its reads gets nothing and tries again at a later block.
// Writers must be serialised by the caller.
template <typename T>
class SeqlockRecord {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SeqlockRecord() noexcept : SeqlockRecord(T{}) {}
    explicit SeqlockRecord(const T& initial) noexcept {
        store_words(initial, std::memory_order_relaxed);
    }

    // One writer at a time.
    void write(const T& value) noexcept {
        const std::uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        // Release stores keep the odd counter ahead of every word.
        store_words(value, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    // Copies a consistent record into out and its sequence into seq; false
    // while a write is in progress. Never blocks.
    // Render thread: no allocation, no locks.
    bool try_read(T& out, std::uint64_t& seq) const noexcept {
        const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
        if (s1 & 1u) return false;
        std::uint32_t words[kWords];
        // Acquire loads keep the second counter read behind every word.
        for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != s1) return false;
        std::memcpy(&out, words, sizeof(T));
        seq = s1;
        return true;
    }

    // The current sequence (even when no write is in progress).
    std::uint64_t sequence() const noexcept { return seq_.load(std::memory_order_acquire); }

private:
    void store_words(const T& value, std::memory_order order) noexcept {
        std::uint32_t words[kWords] = {};
        std::memcpy(words, &value, sizeof(T));
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], order);
    }

    static constexpr std::size_t kWords = (sizeof(T) + 3) / 4;
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::uint32_t> words_[kWords];
};

}  // namespace tavrosen::audio::detail
