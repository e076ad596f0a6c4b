#include "audio/decode/cdda_source.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "base/util.h"
#include "audio/decode/backend_guard.h"
#include "audio/decode/cue_sheet.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint64_t kReadFrames = 16384;
constexpr std::uint64_t kBytesPerFrame = 4;  // two 16-bit little-endian samples

// The audio tracks of a CUE sheet, back to back, as 44100 Hz stereo float.
class CddaSource final : public DataSource {
public:
    explicit CddaSource(std::vector<CddaSegment> segments) : segments_(std::move(segments)) {}

    bool init() {
        for (const CddaSegment& s : segments_) {
            if (s.frame_count > UINT64_MAX - length_frames_) return false;
            length_frames_ += s.frame_count;
        }
        return true;
    }

    bool open_segment() {
        stream_.close();
        stream_.clear();
        if (segment_index_ >= segments_.size()) return false;
        const CddaSegment& s = segments_[segment_index_];
        stream_.open(s.path, std::ios::binary);
        if (!stream_) return false;
        const std::uint64_t frame = segment_offset_ + s.start_frame;
        if (frame < segment_offset_ || frame > UINT64_MAX / kBytesPerFrame ||
            frame * kBytesPerFrame > static_cast<std::uint64_t>(INT64_MAX)) {
            return false;
        }
        stream_.seekg(static_cast<std::streamoff>(frame * kBytesPerFrame));
        return stream_.good();
    }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        while (frames_read < frame_count && segment_index_ < segments_.size()) {
            const CddaSegment& s = segments_[segment_index_];
            if (segment_offset_ >= s.frame_count) {
                ++segment_index_;
                segment_offset_ = 0;
                // A data file that went away since the sheet was read is passed over.
                if (segment_index_ < segments_.size() && !open_segment()) {
                    segment_offset_ = segments_[segment_index_].frame_count;
                }
                continue;
            }
            const std::uint64_t want = std::min({s.frame_count - segment_offset_, frame_count - frames_read, kReadFrames});
            raw_.resize(kReadFrames * kBytesPerFrame);
            stream_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(want * kBytesPerFrame));
            const std::uint64_t got = static_cast<std::uint64_t>(std::max<std::streamsize>(0, stream_.gcount())) / kBytesPerFrame;
            if (out) convert(raw_.data(), got, out + frames_read * 2);
            segment_offset_ += got;
            cursor_ += got;
            frames_read += got;
            // A data file shorter than its sheet ends the segment where it ends.
            if (got < want) segment_offset_ = s.frame_count;
        }
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    Result seek(std::uint64_t frame) override {
        if (frame > length_frames_) return Result::BadSeek;
        std::uint64_t rest = frame;
        std::size_t index = 0;
        while (index < segments_.size() && rest >= segments_[index].frame_count) {
            rest -= segments_[index].frame_count;
            ++index;
        }
        segment_index_ = index;
        segment_offset_ = rest;
        cursor_ = frame;
        stream_.close();
        if (segment_index_ < segments_.size() && !open_segment()) return Result::BadSeek;
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{2, kCdSampleRate}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    bool length_is_exact() const override { return true; }
    Result length(std::uint64_t& frames) const override {
        frames = length_frames_;
        return Result::Success;
    }

private:
    static void convert(const std::uint8_t* raw, std::uint64_t frames, float* out) {
        for (std::uint64_t i = 0; i < frames * 2; ++i) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
            out[i] = static_cast<float>(v) / 32768.0f;
        }
    }

    std::vector<CddaSegment> segments_;
    std::size_t segment_index_ = 0;
    std::uint64_t segment_offset_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_frames_ = 0;
    std::ifstream stream_;
    std::vector<std::uint8_t> raw_;
};

Result open_cdda(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    if (util::lower_extension(path) != ".cue") return Result::NoBackend;
    std::vector<CddaSegment> segments = cdda_segments(parse_cue_sheet(path));
    if (segments.empty()) return Result::NoBackend;

    std::unique_ptr<CddaSource> cdda(new (std::nothrow) CddaSource(std::move(segments)));
    if (!cdda) return Result::OutOfMemory;
    if (!cdda->init()) return Result::InvalidFile;
    if (!cdda->open_segment()) return Result::IoError;
    source = std::move(cdda);
    return Result::Success;
}

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    return open_guarded([&] { return open_cdda(path, source); });
}

constexpr DecodingBackend kBackend{"cdda", &open_file, true};

}  // namespace

const DecodingBackend& cdda_backend() { return kBackend; }

}  // namespace tavrosen::audio
