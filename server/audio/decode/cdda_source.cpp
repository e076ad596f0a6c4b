#include "audio/decode/cdda_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/regular_file.h"
#include "base/util.h"
#include "audio/decode/backend_guard.h"
#include "audio/decode/background_work.h"
#include "audio/decode/cue_sheet.h"
#include "audio/decode/read_deferral.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint64_t kReadFrames = 16384;
constexpr std::uint64_t kBytesPerFrame = 4;  // two 16-bit little-endian samples

// The data file of a later segment, opened by a background job so that
// crossing into it on the decode thread is a swap (its open may wait on a
// slow disk or share; a FIFO under its name is refused without waiting).
struct SegmentAhead {
    std::mutex mutex;
    bool done = false;
    std::size_t index = 0;  // the segment it was opened for
    core::UniqueFd fd;      // not open: the file did not open as a regular file
    CancelFlag cancel = make_cancel_flag();
};

// The audio tracks of a CUE sheet, back to back, as 44100 Hz stereo float.
// Each data file is opened and checked once (util::open_regular_file) and
// read by offset.
class CddaSource final : public DataSource {
public:
    explicit CddaSource(std::vector<CddaSegment> segments) : segments_(std::move(segments)) {}
    ~CddaSource() override { drop_ahead(); }

    bool init() {
        for (const CddaSegment& s : segments_) {
            if (s.frame_count > UINT64_MAX - length_frames_) return false;
            length_frames_ += s.frame_count;
        }
        return true;
    }

    // Opens the current segment's data file (the one open already when the
    // segment shares it). False when it does not open, or on the decode
    // thread while its background open still runs (pending() then says so).
    bool open_segment() {
        pending_ = false;
        if (segment_index_ >= segments_.size()) return false;
        const CddaSegment& s = segments_[segment_index_];
        const std::uint64_t frame = segment_offset_ + s.start_frame;
        if (frame < segment_offset_ || frame > UINT64_MAX / kBytesPerFrame ||
            frame * kBytesPerFrame > static_cast<std::uint64_t>(INT64_MAX)) {
            return false;
        }
        if (!fd_ || fd_path_ != s.path) {
            core::UniqueFd opened;
            if (!take_ahead(opened)) {
                if (reads_are_deferrable()) {
                    // Never opened here: a job opens it (unless one already does).
                    if (!ahead_ || ahead_->index != segment_index_) open_ahead(segment_index_);
                    pending_ = true;
                    return false;
                }
                std::error_code ec;
                opened = util::open_regular_file(s.path, ec);
            }
            fd_ = std::move(opened);
            fd_path_ = s.path;
            if (fd_) open_next_ahead();
        }
        return static_cast<bool>(fd_);
    }

    bool pending() const { return pending_; }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        while (frames_read < frame_count && segment_index_ < segments_.size()) {
            const CddaSegment& s = segments_[segment_index_];
            if (pending_ || segment_offset_ >= s.frame_count) {
                if (!pending_) {
                    ++segment_index_;
                    segment_offset_ = 0;
                }
                // A data file that went away since the sheet was read is passed over.
                if (segment_index_ < segments_.size() && !open_segment()) {
                    if (pending_) return Result::Busy;
                    segment_offset_ = segments_[segment_index_].frame_count;
                }
                continue;
            }
            const std::uint64_t want = std::min({s.frame_count - segment_offset_, frame_count - frames_read, kReadFrames});
            raw_.resize(kReadFrames * kBytesPerFrame);
            const auto offset = static_cast<off_t>((segment_offset_ + s.start_frame) * kBytesPerFrame);
            const std::uint64_t got = read_frames(offset, want);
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
        // On the decode thread the file may still be opening: the reads
        // are Busy until it is.
        if (segment_index_ < segments_.size() && !open_segment() && !pending_) return Result::BadSeek;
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

    // Whole frames read at offset into raw_ (fewer at the file's end or on an error).
    std::uint64_t read_frames(off_t offset, std::uint64_t frames) {
        std::size_t done = 0;
        const std::size_t wanted = static_cast<std::size_t>(frames * kBytesPerFrame);
        while (done < wanted) {
            const ssize_t n = ::pread(fd_.get(), raw_.data() + done, wanted - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done / kBytesPerFrame;
    }

    // The next segment on another data file, opened in the background.
    void open_next_ahead() {
        std::size_t next = segment_index_ + 1;
        while (next < segments_.size() && segments_[next].path == fd_path_) ++next;
        if (next < segments_.size()) open_ahead(next);
        else drop_ahead();
    }

    void open_ahead(std::size_t next) {
        drop_ahead();
        auto ahead = std::make_shared<SegmentAhead>();
        ahead->index = next;
        ahead_ = ahead;
        run_in_background(
            [ahead, path = segments_[next].path] {
                std::error_code ec;
                core::UniqueFd fd = util::open_regular_file(path, ec);
                std::lock_guard lock(ahead->mutex);
                ahead->fd = std::move(fd);
                ahead->done = true;
            },
            ahead->cancel);
    }

    // The background open of the current segment's file, once it is done.
    // False when there is none for it, or (on the decode thread) while it runs.
    bool take_ahead(core::UniqueFd& fd) {
        if (!ahead_ || ahead_->index != segment_index_) return false;
        std::unique_lock lock(ahead_->mutex);
        if (!ahead_->done) return false;
        fd = std::move(ahead_->fd);
        lock.unlock();
        ahead_.reset();
        return true;
    }

    void drop_ahead() {
        if (!ahead_) return;
        ahead_->cancel->store(true, std::memory_order_release);
        ahead_.reset();
    }

    std::vector<CddaSegment> segments_;
    std::size_t segment_index_ = 0;
    std::uint64_t segment_offset_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_frames_ = 0;
    core::UniqueFd fd_;
    std::filesystem::path fd_path_;
    std::shared_ptr<SegmentAhead> ahead_;
    bool pending_ = false;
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
