/*
 * Changes a stream's channel count by multiplying each input frame with a weight matrix that the
 * constructor builds once from both counts. read() pulls blocks of up to 1024 frames from the
 * wrapped source into buffer_ and sums the weighted inputs for each output channel. The matrix and
 * the buffer are sized from the channel count the source reports at construction, so that count
 * has to stay the same for the converter's lifetime.
 */
#include "audio/decode/channel_converter.h"

#include <algorithm>

#include "audio/decode/channel_map.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint64_t kChunkFrames = 1024;
constexpr float kMinus3Db = 0.70710678f;

bool is_left(Channel c) {
    return c == Channel::FrontLeft || c == Channel::BackLeft || c == Channel::SideLeft ||
           c == Channel::FrontLeftCenter || c == Channel::TopFrontLeft || c == Channel::TopBackLeft;
}

bool is_right(Channel c) {
    return c == Channel::FrontRight || c == Channel::BackRight || c == Channel::SideRight ||
           c == Channel::FrontRightCenter || c == Channel::TopFrontRight || c == Channel::TopBackRight;
}

// Weight of one input position in the left (or, mirrored, right) output of a
// stereo fold-down.
float stereo_weight(Channel in, bool left) {
    if (in == Channel::Lfe || in == Channel::None) return 0.0f;
    // The front pair has to be tested before is_left and is_right, which also match it and would
    // lower it to the -3 dB weight.
    if (in == Channel::FrontLeft) return left ? 1.0f : 0.0f;
    if (in == Channel::FrontRight) return left ? 0.0f : 1.0f;
    if (is_left(in)) return left ? kMinus3Db : 0.0f;
    if (is_right(in)) return left ? 0.0f : kMinus3Db;
    // Centre, mono and auxiliary positions go to both sides.
    return kMinus3Db;
}

// Rows are outputs and columns are inputs. The order of the branches matters: mono to stereo is
// caught by in == 1 and gets full weight on both sides, where the stereo fold would give 0.707.
std::vector<float> build_matrix(std::uint32_t in, std::uint32_t out) {
    std::vector<float> m(static_cast<std::size_t>(in) * out, 0.0f);
    if (in == 0 || out == 0) return m;
    auto at = [&](std::uint32_t o, std::uint32_t i) -> float& { return m[static_cast<std::size_t>(o) * in + i]; };
    std::vector<Channel> in_map(in);
    std::vector<Channel> out_map(out);
    standard_channel_map(in, in_map);
    standard_channel_map(out, out_map);

    if (in == out) {
        for (std::uint32_t c = 0; c < in; ++c) at(c, c) = 1.0f;
    } else if (in == 1) {
        for (std::uint32_t o = 0; o < out; ++o) at(o, 0) = 1.0f;
    } else if (out == 1) {
        // For 5.1 to mono, five channels count and each weighs 0.2, while the LFE weighs 0.
        std::uint32_t counted = 0;
        for (std::uint32_t i = 0; i < in; ++i) counted += in_map[i] != Channel::Lfe ? 1 : 0;
        for (std::uint32_t i = 0; i < in; ++i)
            at(0, i) = in_map[i] != Channel::Lfe && counted > 0 ? 1.0f / static_cast<float>(counted) : 0.0f;
    } else if (out == 2) {
        for (std::uint32_t o = 0; o < 2; ++o) {
            float sum = 0.0f;
            for (std::uint32_t i = 0; i < in; ++i) sum += at(o, i) = stereo_weight(in_map[i], o == 0);
            // Left from 5.1 sums 1 + 0.707 + 0.707 = 2.414, so front left becomes 0.414 and centre
            // and side left 0.293 each. Rows summing to 1 or less are left as they are.
            if (sum > 1.0f)
                for (std::uint32_t i = 0; i < in; ++i) at(o, i) /= sum;
        }
    } else {
        // Six channels to four match front left, front right and centre; back centre has no
        // partner and its row stays zero.
        for (std::uint32_t o = 0; o < out; ++o)
            for (std::uint32_t i = 0; i < in; ++i)
                if (in_map[i] == out_map[o]) {
                    at(o, i) = 1.0f;
                    break;
                }
    }
    return m;
}

}  // namespace

// Member order matters: source_ must be set, and not null, before in_channels_ asks it for its
// format, and the matrix needs both counts.
ChannelConverter::ChannelConverter(std::unique_ptr<DataSource> source, std::uint32_t channels)
    : source_(std::move(source)),
      in_channels_(source_->format().channels),
      out_channels_(channels),
      matrix_(build_matrix(in_channels_, out_channels_)),
      buffer_(static_cast<std::size_t>(std::max<std::uint32_t>(in_channels_, 1)) * kChunkFrames) {}

DataFormat ChannelConverter::format() const {
    DataFormat f = source_->format();
    f.channels = out_channels_;
    return f;
}

Result ChannelConverter::read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) {
    frames_read = 0;
    Result result = Result::Success;
    while (frames_read < frame_count) {
        std::uint64_t got = 0;
        const std::uint64_t want = std::min(kChunkFrames, frame_count - frames_read);
        result = source_->read(buffer_.data(), want, got);
        if (out != nullptr) {
            float* dst = out + frames_read * out_channels_;
            for (std::uint64_t f = 0; f < got; ++f) {
                const float* in = buffer_.data() + f * in_channels_;
                for (std::uint32_t o = 0; o < out_channels_; ++o) {
                    const float* w = matrix_.data() + static_cast<std::size_t>(o) * in_channels_;
                    float acc = 0.0f;
                    for (std::uint32_t i = 0; i < in_channels_; ++i) acc += w[i] * in[i];
                    dst[f * out_channels_ + o] = acc;
                }
            }
        }
        frames_read += got;
        // Checked after mixing, so frames that arrive together with a failure are still delivered
        // and counted.
        if (result != Result::Success || got == 0) break;
    }
    // An end reached after some frames is reported as Success, and the next call returns AtEnd. An
    // empty Success becomes AtEnd, so a caller that loops until the end stops.
    if (result == Result::AtEnd && frames_read > 0) return Result::Success;
    if (result == Result::Success && frames_read == 0 && frame_count > 0) return Result::AtEnd;
    return result;
}

}  // namespace tavrosen::audio
