#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/decode/data_source.h"

namespace tavrosen::audio {

// Presents a source with another channel count. Mono goes to every output
// channel; several channels to mono are averaged (LFE left out); surround to
// stereo folds centre and surrounds into left and right, normalised so the
// mix cannot exceed full scale; other counts keep the channels whose standard
// positions match and leave the rest silent.
class ChannelConverter final : public DataSource {
public:
    ChannelConverter(std::unique_ptr<DataSource> source, std::uint32_t channels);

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override;
    Result seek(std::uint64_t frame) override { return source_->seek(frame); }
    DataFormat format() const override;
    Result cursor(std::uint64_t& frame) const override { return source_->cursor(frame); }
    Result length(std::uint64_t& frames) const override { return source_->length(frames); }
    bool length_is_exact() const override { return source_->length_is_exact(); }

private:
    std::unique_ptr<DataSource> source_;
    std::uint32_t in_channels_;
    std::uint32_t out_channels_;
    std::vector<float> matrix_;  // row-major: output × input weights
    std::vector<float> buffer_;
};

}  // namespace tavrosen::audio
