/*
 * Decodes audio through libsndfile into interleaved float frames and offers this as a decoding
 * backend. The open function turns a path into a descriptor, lets libsndfile parse the header and
 * hands both handles to a source object, which owns them from then on. Reads and seeks move the
 * library's own position, and a separate frame counter is moved along with it, so the cursor can
 * be told without asking the library.
 */
#include "audio/decode/sndfile_source.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "audio/decode/local_media_file.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint64_t kScratchFrames = 1024;

class SndfileSource final : public DataSource {
public:
    SndfileSource(int fd, SNDFILE* file, const SF_INFO& info) : fd_(fd), file_(file), info_(info) {}
    ~SndfileSource() override {
        // The library was opened without ownership of the descriptor, so sf_close leaves it open;
        // it is closed second because the library may still use it while closing.
        sf_close(file_);
        ::close(fd_);
    }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        const auto channels = static_cast<std::size_t>(info_.channels);
        while (frames_read < frame_count) {
            float* dst = out;
            std::uint64_t want = frame_count - frames_read;
            // A null output skips frames by decoding them into scratch space, allocated on the
            // first such read: skipping 2500 frames takes passes of 1024, 1024 and 452.
            if (out == nullptr) {
                if (scratch_.empty()) scratch_.resize(kScratchFrames * channels);
                dst = scratch_.data();
                want = std::min(want, kScratchFrames);
            } else {
                dst = out + frames_read * channels;
            }
            const sf_count_t got = sf_readf_float(file_, dst, static_cast<sf_count_t>(want));
            if (got > 0) {
                frames_read += static_cast<std::uint64_t>(got);
                cursor_ += static_cast<std::uint64_t>(got);
            }
            // A short read is either the end or a failure, and sf_error tells them apart. On
            // IoError the frames already delivered stay counted in frames_read and in the cursor.
            if (got < static_cast<sf_count_t>(want)) {
                if (sf_error(file_) != SF_ERR_NO_ERROR) return Result::IoError;
                break;
            }
        }
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    Result seek(std::uint64_t frame) override {
        // The frame just past the last one is a valid target. With no known length the check is
        // skipped and libsndfile decides.
        if (frame > static_cast<std::uint64_t>(info_.frames) && info_.frames > 0) return Result::BadSeek;
        if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) < 0) return Result::BadSeek;
        cursor_ = frame;
        return Result::Success;
    }

    DataFormat format() const override {
        return DataFormat{static_cast<std::uint32_t>(info_.channels), static_cast<std::uint32_t>(info_.samplerate)};
    }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    Result length(std::uint64_t& frames) const override {
        if (info_.frames <= 0 || info_.frames == SF_COUNT_MAX) return Result::NotImplemented;
        frames = static_cast<std::uint64_t>(info_.frames);
        return Result::Success;
    }
    // Compressed streams through libsndfile may count their frames from a header estimate.
    bool length_is_exact() const override {
        const int major = info_.format & SF_FORMAT_TYPEMASK;
#ifdef SF_FORMAT_MPEG
        if (major == SF_FORMAT_MPEG) return false;
#endif
        return major != SF_FORMAT_OGG;
    }

private:
    int fd_;
    SNDFILE* file_;
    SF_INFO info_;
    std::uint64_t cursor_ = 0;
    std::vector<float> scratch_;
};

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    // Opened by descriptor so libsndfile never sees a name it could read as
    // standard input.
    Result failure = Result::Success;
    const int fd = open_local_media_file(path, failure);
    if (fd < 0) return failure;
    SF_INFO info{};
    // The descriptor stays ours, so every path below closes it exactly once.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        ::close(fd);
        return Result::InvalidFile;
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        ::close(fd);
        return Result::InvalidFile;
    }
    // Ownership of both handles passes only if this allocation succeeds; the source's destructor
    // then releases them.
    auto* s = new (std::nothrow) SndfileSource(fd, file, info);
    if (s == nullptr) {
        sf_close(file);
        ::close(fd);
        return Result::OutOfMemory;
    }
    source.reset(s);
    return Result::Success;
}

constexpr DecodingBackend kBackend{"sndfile", &open_file};

}  // namespace

const DecodingBackend& sndfile_backend() { return kBackend; }

}  // namespace tavrosen::audio
