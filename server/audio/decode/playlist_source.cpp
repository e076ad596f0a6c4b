#include "audio/decode/playlist_source.h"

#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/util.h"
#include "audio/decode/backend_guard.h"
#include "audio/decode/background_work.h"
#include "audio/decode/decoder.h"
#include "audio/decode/playlist_parser.h"
#include "audio/decode/read_deferral.h"
#include "audio/decode/soundfont.h"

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

// The entry that follows the current one, opened by a background job so
// that crossing a boundary on the decode thread is a swap.
struct EntryAhead {
    std::mutex mutex;
    bool done = false;
    std::size_t index = 0;             // the entry that opened (when decoder is set)
    std::unique_ptr<Decoder> decoder;  // null: no later entry opens
    CancelFlag cancel = make_cancel_flag();
};

// The entries of a playlist, each through the whole decoder chain, back to
// back as 48000 Hz stereo float.
class PlaylistSource final : public DataSource {
public:
    explicit PlaylistSource(std::vector<std::filesystem::path> entries)
        : entries_(std::make_shared<const std::vector<std::filesystem::path>>(std::move(entries))) {}

    ~PlaylistSource() override {
        drop_ahead();
        retire(std::move(decoder_));
    }

    // Each entry's length, opened once. An entry that does not open is
    // skipped while playing and counts as empty; one that opens without
    // telling its length leaves the total unknown.
    void measure() {
        NestingGuard guard;
        const auto& entries = *entries_;
        entry_frames_.assign(entries.size(), 0);
        bool all_known = true;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Decoder probe;
            if (probe.init_file(entries[i], config()) != Result::Success) continue;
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

    // The first entry from `from` on that opens becomes current, and the one
    // after it starts opening in the background. False when none opens.
    bool open_entry(std::size_t from) {
        drop_ahead();
        retire(std::move(decoder_));
        std::unique_ptr<Decoder> opened;
        const std::size_t index = open_first(*entries_, from, opened);
        if (!opened) {
            entry_index_ = entries_->size();
            return false;
        }
        install(index, std::move(opened));
        return true;
    }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        try {
            while (frames_read < frame_count && decoder_) {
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
                const Result r = decoder_->read(dst, want, got);
                frames_read += got;
                cursor_ += got;
                // A failed read is the cue's error, even an entry's first.
                if (r != Result::Success && r != Result::AtEnd) return r;
                if (r == Result::AtEnd || got == 0) {
                    if (!next_entry()) return Result::Busy;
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
        while (index + 1 < entries_->size() && rest >= entry_frames_[index]) {
            rest -= entry_frames_[index];
            ++index;
        }
        try {
            if (!decoder_ || entry_index_ != index) {
                if (!open_entry(index)) return Result::BadSeek;
            }
        } catch (const std::bad_alloc&) {
            return Result::BadSeek;
        }
        if (decoder_->seek(rest) != Result::Success) return Result::BadSeek;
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

    // Opens the first entry from `from` on that opens; its index (or the
    // entry count) with the decoder in `opened`.
    static std::size_t open_first(const std::vector<std::filesystem::path>& entries, std::size_t from,
                                  std::unique_ptr<Decoder>& opened) {
        NestingGuard guard;
        for (std::size_t i = from; i < entries.size(); ++i) {
            if (background_job_cancelled()) break;
            auto decoder = std::make_unique<Decoder>();
            if (decoder->init_file(entries[i], config()) == Result::Success) {
                opened = std::move(decoder);
                return i;
            }
        }
        return entries.size();
    }

    void install(std::size_t index, std::unique_ptr<Decoder> decoder) {
        entry_index_ = index;
        decoder_ = std::move(decoder);
        if (entry_index_ + 1 >= entries_->size()) return;
        auto ahead = std::make_shared<EntryAhead>();
        ahead_ = ahead;
        // The job shares the list: the source may go first.
        run_in_background(
            [ahead, entries = entries_, from = entry_index_ + 1, own_font = private_font_] {
                std::optional<PrivateSoundFontScope> scope;
                if (own_font) scope.emplace();
                std::unique_ptr<Decoder> opened;
                const std::size_t index = open_first(*entries, from, opened);
                std::lock_guard lock(ahead->mutex);
                ahead->index = index;
                ahead->decoder = std::move(opened);
                ahead->done = true;
            },
            ahead->cancel);
    }

    // Past the current entry's end: the next entry that opens becomes
    // current. On the decode thread it must already be open; false (Busy)
    // while its job still runs. Elsewhere it is opened here if need be.
    bool next_entry() {
        std::unique_ptr<Decoder> next;
        std::size_t index = entries_->size();
        if (ahead_) {
            std::unique_lock lock(ahead_->mutex);
            if (ahead_->done) {
                next = std::move(ahead_->decoder);
                index = ahead_->index;
                lock.unlock();
                ahead_.reset();
            } else if (reads_are_deferrable()) {
                return false;
            } else {
                lock.unlock();
                drop_ahead();
                retire(std::move(decoder_));
                index = open_first(*entries_, entry_index_ + 1, next);
            }
        }
        retire(std::move(decoder_));
        if (!next) {
            entry_index_ = entries_->size();
            return true;  // the playlist has ended
        }
        install(index, std::move(next));
        return true;
    }

    void drop_ahead() {
        if (!ahead_) return;
        ahead_->cancel->store(true, std::memory_order_release);
        std::unique_ptr<Decoder> unused;
        {
            std::lock_guard lock(ahead_->mutex);
            unused = std::move(ahead_->decoder);
        }
        retire(std::move(unused));
        ahead_.reset();
    }

    // A decoder no longer needed: closed here, or on a background thread
    // when this is the decode thread.
    static void retire(std::unique_ptr<Decoder> decoder) {
        if (!decoder) return;
        if (reads_are_deferrable()) destroy_in_background(std::move(decoder));
        else decoder.reset();
    }

    std::shared_ptr<const std::vector<std::filesystem::path>> entries_;
    std::vector<std::uint64_t> entry_frames_;
    std::size_t entry_index_ = 0;
    std::unique_ptr<Decoder> decoder_;  // the current entry; null past the last
    std::shared_ptr<EntryAhead> ahead_;
    // Opened for an analysis: entries opened ahead get fonts of their own too.
    const bool private_font_ = private_soundfont_requested();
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
    if (!playlist->open_entry(0)) return Result::InvalidFile;
    source = std::move(playlist);
    return Result::Success;
}

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    return open_guarded([&] { return open_playlist(path, source); });
}

constexpr DecodingBackend kBackend{"playlist", &open_file, true};

}  // namespace

const DecodingBackend& playlist_backend() { return kBackend; }

}  // namespace tavrosen::audio
