#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/decode/data_source.h"

struct soxr;

namespace tavrosen::audio {

// Presents a source at another sample rate (libsoxr's high-quality
// linear-phase converter: the band kept to 95 % of the lower Nyquist
// frequency, images and aliases 130 dB down). Output frame t is the source
// at time t × in / out: the filter delay is compensated, so a file keeps
// its timing, and the length is
// ceil(source length × out / in). Seeks are exact to the output frame: the
// source is positioned a little before the target on the rate grid and the
// converter runs up to the target.
class RateConverter final : public DataSource {
public:
    // Null with the failure in result when the converter cannot be created.
    static std::unique_ptr<RateConverter> create(std::unique_ptr<DataSource> source, std::uint32_t out_rate,
                                                 Result& result);
    ~RateConverter() override;

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override;
    Result seek(std::uint64_t frame) override;
    DataFormat format() const override;
    Result cursor(std::uint64_t& frame) const override;
    Result length(std::uint64_t& frames) const override;
    bool length_is_exact() const override { return source_->length_is_exact(); }

private:
    RateConverter(std::unique_ptr<DataSource> source, std::uint32_t out_rate, soxr* state);
    Result refill();
    std::uint64_t out_frames_for(std::uint64_t in_frames) const;

    std::unique_ptr<DataSource> source_;
    soxr* state_;
    std::uint32_t channels_;
    std::uint32_t in_rate_;
    std::uint32_t out_rate_;
    std::uint64_t grid_in_;   // input frames of one step of the common rate grid
    std::uint64_t grid_out_;  // output frames of the same step
    std::vector<float> input_;
    std::uint64_t input_offset_ = 0;  // frames of input_ already consumed
    std::uint64_t input_frames_ = 0;  // frames held in input_
    std::vector<float> scratch_;      // output that is dropped (seek run-up, null reads)
    std::uint64_t source_next_ = 0;   // source frame after the last one read
    std::uint64_t out_next_ = 0;      // output frame the converter produces next
    std::uint64_t skip_ = 0;          // output frames still to drop after a seek
    std::uint64_t end_out_ = 0;       // output length, once the source ended
    bool input_ended_ = false;
};

}  // namespace tavrosen::audio
