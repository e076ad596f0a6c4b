#include "audio/decode/playlist_source.h"

#include <new>
#include <vector>

#include "app/util.h"
#include "audio/backend/backend_guard.h"
#include "audio/decode/decoder.h"
#include "audio/decode/playlist_parser.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint32_t kPlaylistRate = 48000;
constexpr std::uint32_t kPlaylistChannels = 2;
constexpr std::uint64_t kScratchFrames = 4096;

// Playlists opened by this thread right now: entries never open another
// playlist, so nesting stops at the first level whatever an entry is.
thread_local int g_playlist_depth = 0;

class NestingGuard {
public:
    NestingGuard() { ++g_playlist_depth; }
    ~NestingGuard() { --g_playlist_depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// The entries of a playlist, each through the whole decoder chain, back to
// back as 48000 Hz stereo float.
class PlaylistSource final : public DataSource {
public:
    explicit PlaylistSource(std::vector<std::filesystem::path> entries) : entries_(std::move(entries)) {}

    // Each entry's length, opened once. An entry that does not open is
    // skipped while playing and counts as empty; one that opens without
    // telling its length leaves the total unknown.
    void measure() {
        NestingGuard guard;
        entry_frames_.assign(entries_.size(), 0);
        bool all_known = true;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Decoder probe;
            if (probe.init_file(entries_[i], config()) != Result::Success) continue;
            std::uint64_t frames = 0;
            if (probe.length(frames) != Result::Success || frames > UINT64_MAX - total) {
                all_known = false;
                continue;
            }
            entry_frames_[i] = frames;
            total += frames;
        }
        length_frames_ = all_known ? total : 0;
    }

    // The first entry from entry_index_ on that opens becomes current.
    bool open_entry() {
        NestingGuard guard;
        decoder_.uninit();
        decoder_open_ = false;
        for (; entry_index_ < entries_.size(); ++entry_index_) {
            if (decoder_.init_file(entries_[entry_index_], config()) == Result::Success) {
                decoder_open_ = true;
                return true;
            }
        }
        return false;
    }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        try {
            while (frames_read < frame_count && decoder_open_) {
                float* dst = nullptr;
                std::uint64_t want = frame_count - frames_read;
                if (out) {
                    dst = out + frames_read * kPlaylistChannels;
                } else {
                    scratch_.resize(kScratchFrames * kPlaylistChannels);
                    dst = scratch_.data();
                    want = std::min(want, kScratchFrames);
                }
                std::uint64_t got = 0;
                const Result r = decoder_.read(dst, want, got);
                frames_read += got;
                cursor_ += got;
                if (r == Result::AtEnd || got == 0) {
                    ++entry_index_;
                    open_entry();
                } else if (r != Result::Success) {
                    return r;
                }
            }
        } catch (const std::bad_alloc&) {
            return Result::OutOfMemory;
        }
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    Result seek(std::uint64_t frame) override {
        if (length_frames_ == 0 || frame > length_frames_) return Result::BadSeek;
        std::uint64_t rest = frame;
        std::size_t index = 0;
        while (index + 1 < entries_.size() && rest >= entry_frames_[index]) {
            rest -= entry_frames_[index];
            ++index;
        }
        try {
            if (!decoder_open_ || entry_index_ != index) {
                entry_index_ = index;
                if (!open_entry()) return Result::BadSeek;
            }
        } catch (const std::bad_alloc&) {
            return Result::BadSeek;
        }
        if (decoder_.seek(rest) != Result::Success) return Result::BadSeek;
        cursor_ = frame;
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{kPlaylistChannels, kPlaylistRate}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    Result length(std::uint64_t& frames) const override {
        frames = length_frames_;
        return length_frames_ > 0 ? Result::Success : Result::NotImplemented;
    }

private:
    static const DecoderConfig& config() {
        static const DecoderConfig kConfig = decoder_config(kPlaylistChannels, kPlaylistRate);
        return kConfig;
    }

    std::vector<std::filesystem::path> entries_;
    std::vector<std::uint64_t> entry_frames_;
    std::size_t entry_index_ = 0;
    Decoder decoder_;
    bool decoder_open_ = false;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_frames_ = 0;
    std::vector<float> scratch_;
};

Result open_playlist(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    if (!is_playlist_extension(util::lower_extension(path))) return Result::NoBackend;
    // A playlist reached from another playlist's entry is never opened.
    if (g_playlist_depth > 0) return Result::NoBackend;
    std::unique_ptr<PlaylistSource> playlist(new (std::nothrow) PlaylistSource(parse_playlist(path)));
    if (!playlist) return Result::OutOfMemory;
    playlist->measure();
    if (!playlist->open_entry()) return Result::InvalidFile;
    source = std::move(playlist);
    return Result::Success;
}

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    return open_guarded([&] { return open_playlist(path, source); });
}

constexpr DecodingBackend kBackend{"playlist", &open_file};

}  // namespace

const DecodingBackend& playlist_backend() { return kBackend; }

}  // namespace tavrosen::audio
