/*
 * Condenses interleaved samples into peak and RMS values per channel for a chosen number of
 * buckets, without knowing the length beforehand. add() collects into the fine bucket at current_;
 * when the last one fills, merge_pairs() halves the buckets in use and doubles width_, so the
 * arrays keep the size the constructor gave them. output() then maps the fine buckets onto equal
 * spans of the frames seen so far and changes no state.
 */
#include "meta/waveform_buckets.h"

#include <algorithm>
#include <cmath>

namespace tavrosen::meta {

std::uint32_t waveform_bucket_count(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 16, 16384); }

// Each band tops out at 65536 fine buckets: 4096 * 16, 8192 * 8 and 16384 * 4. The result is
// always even, so merge_pairs() has no odd bucket left over.
std::uint32_t waveform_fine_bucket_count(std::uint32_t requested) {
    const std::uint32_t b = waveform_bucket_count(requested);
    if (requested <= 4096) return b * 16;
    if (requested <= 8192) return b * 8;
    return b * 4;
}

FineBuckets::FineBuckets(std::uint32_t channels, std::uint32_t fine_count)
    : channels_(channels),
      fine_count_(fine_count),
      peaks_(std::size_t{fine_count} * channels, 0.0f),
      sums_(std::size_t{fine_count} * channels, 0.0) {}

void FineBuckets::add(const float* frames, std::uint64_t frame_count) {
    const std::uint32_t c = channels_;
    while (frame_count > 0) {
        // filled_ is below width_ here, so a run holds at least one frame and stays within the
        // current fine bucket.
        const std::uint64_t run = std::min(frame_count, width_ - filled_);
        float* peak = &peaks_[std::size_t{current_} * c];
        double* sum = &sums_[std::size_t{current_} * c];
        for (std::uint32_t ch = 0; ch < c; ++ch) {
            float p = peak[ch];
            double s = 0.0;
            const float* x = frames + ch;
            for (std::uint64_t i = 0; i < run; ++i, x += c) {
                const float v = *x;
                p = std::max(p, std::fabs(v));
                s += static_cast<double>(v) * v;
            }
            peak[ch] = p;
            sum[ch] += s;
        }
        frames += run * c;
        frame_count -= run;
        frames_ += run;
        filled_ += run;
        if (filled_ == width_) {
            filled_ = 0;
            if (++current_ == fine_count_) merge_pairs();
        }
    }
}

void FineBuckets::merge_pairs() {
    const std::uint32_t c = channels_;
    const std::uint32_t half = fine_count_ / 2;
    // Merging in place works because the sources 2i and 2i + 1 are never below the target i:
    // nothing is overwritten before it is read.
    for (std::uint32_t i = 0; i < half; ++i) {
        for (std::uint32_t ch = 0; ch < c; ++ch) {
            const std::size_t a = (std::size_t{2} * i) * c + ch;
            const std::size_t b = a + c;
            peaks_[std::size_t{i} * c + ch] = std::max(peaks_[a], peaks_[b]);
            sums_[std::size_t{i} * c + ch] = sums_[a] + sums_[b];
        }
    }
    // add() builds on what a bucket already holds, so the vacated half must be zero before it is
    // filled again.
    std::fill(peaks_.begin() + std::size_t{half} * c, peaks_.end(), 0.0f);
    std::fill(sums_.begin() + std::size_t{half} * c, sums_.end(), 0.0);
    current_ = half;
    width_ *= 2;
}

std::vector<WaveformChannel> FineBuckets::output(std::uint32_t bucket_count) const {
    const std::uint32_t c = channels_;
    std::vector<WaveformChannel> out(c);
    for (WaveformChannel& ch : out) {
        ch.peak.assign(bucket_count, 0.0f);
        ch.rms.assign(bucket_count, 0.0f);
    }
    if (frames_ == 0 || bucket_count == 0) return out;

    std::vector<double> sum(std::size_t{bucket_count} * c, 0.0);
    std::vector<double> covered(bucket_count, 0.0);
    const double total = static_cast<double>(frames_);
    const double per_frame = static_cast<double>(bucket_count) / total;
    auto bucket_start = [&](std::uint64_t k) { return static_cast<double>(k) * total / bucket_count; };

    const std::uint32_t used = current_ + (filled_ > 0 ? 1 : 0);
    for (std::uint32_t j = 0; j < used; ++j) {
        const double a = static_cast<double>(j) * static_cast<double>(width_);
        // The last bucket may be part full; its sum is spread over the frames it really holds.
        const double fine_width = (j == current_) ? static_cast<double>(filled_) : static_cast<double>(width_);
        const double b = a + fine_width;
        auto k = static_cast<std::uint64_t>(std::floor(a * per_frame));
        for (; k < bucket_count && bucket_start(k) < b; ++k) {
            // With 10 frames and 16 output buckets, bucket 1 spans 0.625 to 1.25, so fine bucket 0
            // gives 0.625 of its sum to bucket 0 and 0.375 to bucket 1. Its peak goes undivided to
            // both.
            const double lo = std::max(a, bucket_start(k));
            const double hi = std::min(b, bucket_start(k + 1));
            const double overlap = hi - lo;
            if (overlap <= 0.0) continue;
            covered[k] += overlap;
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                const std::size_t f = std::size_t{j} * c + ch;
                out[ch].peak[k] = std::max(out[ch].peak[k], peaks_[f]);
                sum[k * c + ch] += sums_[f] * overlap / fine_width;
            }
        }
    }
    for (std::uint32_t k = 0; k < bucket_count; ++k) {
        for (std::uint32_t ch = 0; ch < c; ++ch) {
            out[ch].peak[k] = std::clamp(out[ch].peak[k], 0.0f, 1.0f);
            out[ch].rms[k] =
                covered[k] > 0.0 ? static_cast<float>(std::min(1.0, std::sqrt(sum[k * c + ch] / covered[k]))) : 0.0f;
        }
    }
    return out;
}

}  // namespace tavrosen::meta
