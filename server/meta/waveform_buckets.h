#pragma once

#include <cstdint>
#include <vector>

#include "meta/waveform.h"

namespace tavrosen::meta {

// Output bucket count for a request: clamped to [16, 16384].
std::uint32_t waveform_bucket_count(std::uint32_t requested);
// Fine buckets kept while reading: 16, 8 or 4 per output bucket by request size.
std::uint32_t waveform_fine_bucket_count(std::uint32_t requested);

// Peak and sum of squares per channel over equal power-of-two runs of frames,
// in a fixed number of fine buckets: when all are full, neighbours merge
// pairwise and each bucket doubles its width. One pass, bounded memory.
class FineBuckets {
public:
    FineBuckets(std::uint32_t channels, std::uint32_t fine_count);

    // Interleaved frames of `channels` samples each.
    void add(const float* frames, std::uint64_t frame_count);

    std::uint64_t frames() const { return frames_; }

    // Spreads the fine buckets over `bucket_count` equal output buckets.
    std::vector<WaveformChannel> output(std::uint32_t bucket_count) const;

private:
    void merge_pairs();

    std::uint32_t channels_;
    std::uint32_t fine_count_;
    std::uint64_t width_ = 1;   // frames per full fine bucket
    std::uint32_t current_ = 0;  // bucket being filled
    std::uint64_t filled_ = 0;   // frames in it so far
    std::uint64_t frames_ = 0;
    std::vector<float> peaks_;   // [bucket * channels + channel]
    std::vector<double> sums_;
};

}  // namespace tavrosen::meta
