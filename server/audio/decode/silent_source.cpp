/*
 * Generates zeroed stereo samples for a fixed number of frames behind the DataSource interface,
 * with no file or decoder underneath. A cursor that never passes the length drives it: reads
 * advance it until the end is reached, and seeks clamp to it.
 */
#include "audio/decode/silent_source.h"

#include <algorithm>
#include <new>

namespace tavrosen::audio {

namespace {

class SilentDataSource final : public DataSource {
public:
    explicit SilentDataSource(std::uint64_t length_frames) : length_frames_(length_frames) {}

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        // The cursor stays at or below the length, so the subtraction cannot wrap: at frame 90 of
        // 100, a request for 64 yields 10, and the next one yields 0 and AtEnd.
        frames_read = std::min(frame_count, length_frames_ - cursor_);
        if (out != nullptr) std::fill_n(out, frames_read * 2, 0.0f);
        cursor_ += frames_read;
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    Result seek(std::uint64_t frame) override {
        cursor_ = std::min(frame, length_frames_);
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{2, 48000}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    Result length(std::uint64_t& frames) const override {
        if (length_frames_ == 0) return Result::NotImplemented;
        frames = length_frames_;
        return Result::Success;
    }

private:
    std::uint64_t length_frames_;
    std::uint64_t cursor_ = 0;
};

}  // namespace

Result open_silent(std::uint64_t length_frames, std::unique_ptr<DataSource>& source) {
    auto* s = new (std::nothrow) SilentDataSource(length_frames);
    if (s == nullptr) return Result::OutOfMemory;
    source.reset(s);
    return Result::Success;
}

}  // namespace tavrosen::audio
