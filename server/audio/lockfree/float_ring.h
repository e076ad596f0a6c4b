#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrosen::audio {

// Lock-free single-producer single-consumer ring of interleaved float frames.
// The producer acquires a contiguous write region, fills it and commits it;
// the consumer does the same with read regions. Positions only grow, so the
// fill is write - read and never ambiguous. Storage is allocated once by
// init(); acquire, commit and the fill queries never allocate.
class FloatRing {
public:
    struct Region {
        float* data = nullptr;
        std::size_t frames = 0;
    };

    FloatRing() = default;
    FloatRing(const FloatRing&) = delete;
    FloatRing& operator=(const FloatRing&) = delete;

    // Allocates capacity_frames frames of the given channel count and empties
    // the ring. Not thread-safe: call before either side runs.
    void init(std::uint32_t channels, std::size_t capacity_frames) {
        channels_ = std::max<std::uint32_t>(channels, 1);
        capacity_ = capacity_frames;
        storage_ = std::make_unique<float[]>(capacity_ * channels_);
        read_.store(0, std::memory_order_relaxed);
        write_.store(0, std::memory_order_relaxed);
    }
    // Frees the storage; capacity becomes 0. Same rule as init().
    void release() {
        storage_.reset();
        capacity_ = 0;
        read_.store(0, std::memory_order_relaxed);
        write_.store(0, std::memory_order_relaxed);
    }

    bool valid() const { return capacity_ > 0 && storage_ != nullptr; }
    std::uint32_t channels() const { return channels_; }
    std::size_t capacity_frames() const { return capacity_; }

    std::size_t available_read() const {
        return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                        read_.load(std::memory_order_acquire));
    }
    std::size_t available_write() const { return capacity_ - available_read(); }
    // Frames read and written since init(): the producer's own position is
    // exact on its side, the consumer's on its side.
    std::uint64_t read_position() const { return read_.load(std::memory_order_acquire); }
    std::uint64_t write_position() const { return write_.load(std::memory_order_acquire); }

    // Producer: the largest contiguous free region, at most max_frames long.
    Region acquire_write(std::size_t max_frames) {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::size_t free_frames = capacity_ - static_cast<std::size_t>(w - r);
        return region_at(w, std::min(max_frames, free_frames));
    }
    void commit_write(std::size_t frames) {
        write_.store(write_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }

    // Consumer: the largest contiguous filled region, at most max_frames long.
    Region acquire_read(std::size_t max_frames) {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        return region_at(r, std::min(max_frames, static_cast<std::size_t>(w - r)));
    }
    void commit_read(std::size_t frames) {
        read_.store(read_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }

    // Empties the ring. The caller must keep both sides out while it runs.
    void reset() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

    // Producer: copies up to frames frames in, across the wrap; returns the count written.
    std::size_t write(const float* src, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames) {
            Region region = acquire_write(frames - done);
            if (region.frames == 0) break;
            std::copy_n(src + done * channels_, region.frames * channels_, region.data);
            commit_write(region.frames);
            done += region.frames;
        }
        return done;
    }
    // Consumer: copies up to frames frames out, across the wrap; returns the count read.
    std::size_t read(float* dst, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames) {
            Region region = acquire_read(frames - done);
            if (region.frames == 0) break;
            std::copy_n(region.data, region.frames * channels_, dst + done * channels_);
            commit_read(region.frames);
            done += region.frames;
        }
        return done;
    }

private:
    Region region_at(std::uint64_t position, std::size_t frames) {
        if (capacity_ == 0 || frames == 0) return {};
        const std::size_t offset = static_cast<std::size_t>(position % capacity_);
        const std::size_t contiguous = std::min(frames, capacity_ - offset);
        return {storage_.get() + offset * channels_, contiguous};
    }

    std::uint32_t channels_ = 1;
    std::size_t capacity_ = 0;
    std::unique_ptr<float[]> storage_;
    // Separate cache lines: the two sides write one each.
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) std::atomic<std::uint64_t> write_{0};
};

}  // namespace tavrosen::audio
