// Control threads (loading, priming) and the decode thread (service_read_ahead).
// PlaybackItem: construction, loading, the read-ahead ring and the lock-free
// reads. Transport is in playback_item_transport.cpp, the render thread's
// side in playback_item_render.cpp.
#include "audio/engine/playback_item.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/futex.h"
#include "base/logger.h"
#include "base/shutdown_flag.h"
#include "audio/decode/background_work.h"
#include "audio/decode/read_deferral.h"
#include "audio/engine/playback_item_detail.h"

namespace tavrosen::audio {

namespace {

bool sounding(TransportState s) {
    return s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A second decoder of the file, opened and positioned at the loop start by
// a background job (chip music re-emulates up to it, the open may wait on
// a slow share), so that the wrap there is a swap. The decoder it replaces
// goes to a background job that positions it for the next wrap. Its
// descriptor counts against the media files' part, as every decoder's.
struct PlaybackItem::LoopStart {
    explicit LoopStart(std::uint64_t at) : target(at) {}
    const std::uint64_t target;
    CancelFlag cancel = make_cancel_flag();
    descriptors::MediaFileSlot slot;  // the second decoder's descriptor
    std::mutex mutex;  // the fields below; never held for long
    bool ready = false;
    Result result = Result::Success;   // of the preparation; a failure is the wrap's
    std::unique_ptr<Decoder> decoder;  // at target when ready and result is Success
};


PlaybackItem::PlaybackItem(PlaybackItemDesc desc)
    : desc_(std::move(desc)),
      fade_in_ms_(desc_.fade_in_ms),
      fade_out_ms_(desc_.fade_out_ms),
      ltc_enabled_(desc_.ltc_enabled),
      ltc_rate_(desc_.ltc_rate),
      ltc_offset_ns_(desc_.ltc_offset_ns) {
    if (desc_.ltc_enabled) {
        ltc_ = std::make_unique<LTCGenerator>();
        ltc_->configure(desc_.sample_rate, desc_.ltc_rate, std::chrono::nanoseconds(desc_.ltc_offset_ns),
                        detail::kLtcAmplitude);
    }
}

PlaybackItem::~PlaybackItem() { unload(); }

PlaybackItemDesc PlaybackItem::desc() const {
    PlaybackItemDesc d = desc_;
    d.fade_in_ms = fade_in_ms();
    d.fade_out_ms = fade_out_ms();
    d.ltc_enabled = ltc_enabled();
    d.ltc_rate = ltc_rate_.load(std::memory_order_relaxed);
    d.ltc_offset_ns = ltc_offset_ns_.load(std::memory_order_relaxed);
    return d;
}

// --- Render exclusion ---

void PlaybackItem::begin_render_exclusion() {
    while (render_exclusion_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void PlaybackItem::end_render_exclusion() { render_exclusion_.store(false, std::memory_order_release); }

// --- Conversions ---

std::int64_t PlaybackItem::ms_to_frames(std::int64_t ms) const {
    return detail::ms_to_frames(ms, desc_.sample_rate);
}

std::uint64_t PlaybackItem::seconds_to_frames(double seconds) const {
    return detail::seconds_to_frames(seconds, desc_.sample_rate);
}

std::uint64_t PlaybackItem::clamp_to_length_locked(std::uint64_t frame) const {
    return length_frames_ != 0 ? std::min(frame, length_frames_) : frame;
}

// --- Loading ---

bool PlaybackItem::load() {
    std::unique_lock lock(mutex_);
    // The decoder is replaced: no point rewinding it.
    stop_now_locked();
    drop_loop_start_locked();
    drop_reopen_locked();
    loaded_.store(false, std::memory_order_release);
    record_failure(Result::Success);
    decode_error_pending_.store(false, std::memory_order_relaxed);
    decode_error_code_.store(0, std::memory_order_relaxed);
    decode_error_.store(false, std::memory_order_relaxed);
    decoder_.reset();
    media_file_.release();
    parked_.store(false, std::memory_order_release);

    const std::string path = desc_.path.string();
    std::error_code ec;
    const auto status = std::filesystem::status(desc_.path, ec);
    if (ec || !std::filesystem::exists(status)) {
        Logger::error("PlaybackItem[{}] file not found at '{}' (fs::exists=false, ec={})", desc_.id.str(), path,
                      ec.message());
        return false;
    }
    // The last descriptors stay for the clients: past them the item fails
    // to load, the server still answers.
    if (!media_file_.acquire()) {
        Logger::error("PlaybackItem[{}] not opened: '{}' would pass the {} media files this server keeps open at "
                      "the most, so that its clients always find a descriptor",
                      desc_.id.str(), path, descriptors::media_limit());
        return false;
    }
    auto decoder = std::make_unique<Decoder>();
    const std::int64_t open_start = steady_ns();
    const Result r = decoder->init_file(desc_.path, item_decoder_config());
    open_ns_.store(steady_ns() - open_start, std::memory_order_relaxed);
    if (r != Result::Success) {
        media_file_.release();
        Logger::error("PlaybackItem[{}] decoder init failed for '{}': {}", desc_.id.str(), path, result_description(r));
        return false;
    }
    const std::uint32_t decoded = decoder->format().channels;
    const std::uint32_t channels = decoded != 0 ? decoded : desc_.fallback_channels;
    std::uint64_t length = 0;
    length_frames_ = decoder->length(length) == Result::Success && decoder->length_is_exact() ? length : 0;
    decoder_channels_ = decoded;

    MeterList meters = prepare_meters(channels + (ltc_enabled() ? 1 : 0));
    std::vector<ReadAheadBlock> ring(kReadAheadBlocks);
    for (ReadAheadBlock& block : ring)
        block.samples.assign(static_cast<std::size_t>(std::max<std::uint32_t>(channels, 1)) * desc_.block_frames, 0.0f);
    {
        RenderExclusion exclusion(*this);
        channels_.store(channels, std::memory_order_release);
        install_meters(meters);
        read_ahead_.swap(ring);
        reset_read_ahead_locked(0);
    }
    decoder_ = std::move(decoder);
    loaded_.store(true, std::memory_order_release);
    // A show of thousands of idle cues must not hold a decoder and a
    // descriptor each: closed at once, opened again at frame 0 (no seek)
    // by whatever primes or plays it. How long this open took says little:
    // a show's loads compete with each other for the machine.
    reopenable_ = true;
    if (decoder_->backend() != nullptr && decoder_->backend()->slow_to_open)
        reopens_slowly_.store(true, std::memory_order_release);
    if (!holds_decoder_while_idle(true) && closable_locked()) {
        decoder_.reset();
        media_file_.release();
        parked_.store(true, std::memory_order_release);
    }
    Logger::info("PlaybackItem[{}] loaded '{}' ({} ch, {} Hz mix-rate, LTC={}, opened in {:.2f} ms{})", desc_.id.str(),
                 path, channels, desc_.sample_rate, ltc_enabled() ? "on" : "off",
                 static_cast<double>(open_ns_.load(std::memory_order_relaxed)) / 1e6,
                 parked_.load(std::memory_order_relaxed) ? ", closed until played" : "");
    refresh_loop_start_locked();
    return true;
}

DecoderConfig PlaybackItem::item_decoder_config() const {
    DecoderConfig config = decoder_config(0, desc_.sample_rate);
    if (!desc_.decoding_backends.empty()) {
        config.backends = desc_.decoding_backends;
        config.last_resort = nullptr;
    }
    return config;
}

void PlaybackItem::unload() {
    std::vector<ReadAheadBlock> old;
    std::unique_lock lock(mutex_);
    // The decoder is closed: no point rewinding it.
    stop_now_locked();
    drop_loop_start_locked();
    drop_reopen_locked();
    RenderExclusion exclusion(*this);
    decoder_.reset();
    media_file_.release();
    parked_.store(false, std::memory_order_release);
    loaded_.store(false, std::memory_order_release);
    old.swap(read_ahead_);
    read_index_.store(0, std::memory_order_relaxed);
    write_index_.store(0, std::memory_order_relaxed);
    source_drained_.store(false, std::memory_order_relaxed);
}

// --- Read-ahead ---

void PlaybackItem::reset_read_ahead_locked(std::uint64_t start_frame) {
    read_index_.store(0, std::memory_order_relaxed);
    write_index_.store(0, std::memory_order_relaxed);
    decode_cursor_ = start_frame;
    ring_start_frame_ = start_frame;
    fill_failed_ = false;
    out_point_reached_ = false;
    source_drained_.store(false, std::memory_order_relaxed);
    end_rendered_.store(false, std::memory_order_relaxed);
    fill_resuming_ = false;
    fill_wrap_pending_ = false;
    fill_empty_passes_ = 0;
    at_loop_start_ = false;
    last_fill_ns_ = 0;
}

std::int64_t PlaybackItem::reopen_budget_ns() const {
    const double head_seconds = static_cast<double>(kReadAheadBlocks * desc_.block_frames) /
                                static_cast<double>(std::max<std::uint32_t>(desc_.sample_rate, 1));
    return static_cast<std::int64_t>(head_seconds * 1e9 / 4.0);
}

bool PlaybackItem::closable_locked() const {
    if (!desc_.close_decoder_when_idle || !reopenable_ || fill_failed_) return false;
    if (!decoder_ || !loaded_.load(std::memory_order_acquire) || read_ahead_.empty()) return false;
    if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) return false;
    // An idle loop has dropped its second decoder first (close_when_idle).
    return !loop_start_ && !reopen_;
}

bool PlaybackItem::holds_decoder_while_idle(bool may_hold) const {
    if (!may_hold) return false;
    if (keep_open_.load(std::memory_order_acquire)) return true;
    if (!reopens_slowly_.load(std::memory_order_acquire)) return false;
    // Once media files hold half of their descriptors a slow one closes all
    // the same: a late first block after its GO is better than the show's
    // last items failing to load.
    const std::uint64_t limit = descriptors::media_limit();
    return limit == 0 || descriptors::media_files_open() * 2 < limit;
}

void PlaybackItem::park_if_idle_locked() {
    // A fill half done goes on from the decoder's own state.
    if (!closable_locked() || fill_resuming_ || fill_wrap_pending_) return;
    const std::uint64_t buffered =
        write_index_.load(std::memory_order_relaxed) - read_index_.load(std::memory_order_acquire);
    if (buffered < read_ahead_.size() && !source_drained_.load(std::memory_order_relaxed)) return;
    // It must go on from where the head ends: a decoder that cannot seek
    // there keeps its file open.
    if (decode_cursor_ != 0 && !source_drained_.load(std::memory_order_relaxed) &&
        decoder_->seek(decode_cursor_) != Result::Success) {
        reopenable_ = false;
        return;
    }
    decoder_.reset();
    media_file_.release();
    parked_.store(true, std::memory_order_release);
}

Result PlaybackItem::start_reopen_locked(std::uint64_t at, bool decode_side) {
    if (!media_file_.acquire()) {
        Logger::error("PlaybackItem[{}] cannot reopen '{}': the {} media files this server keeps open at the most "
                      "are in use",
                      desc_.id.str(), desc_.path.string(), descriptors::media_limit());
        record_failure(Result::TooBig);
        return Result::TooBig;
    }
    auto job = std::make_shared<Reopen>(at, decode_side);
    record_failure(Result::Success);  // what this one does is what counts now
    reopen_ = job;
    reopening_.store(true, std::memory_order_release);
    idle_work_.store(true, std::memory_order_release);
    run_in_background(
        [job, path = desc_.path, config = item_decoder_config(), channels = decoder_channels_] {
            const std::int64_t start = steady_ns();
            auto decoder = std::make_unique<Decoder>();
            Result r = decoder->init_file(path, config);
            // The read-ahead is sized for the channels it had: a file changed
            // on disk to another layout must not be read into it.
            if (r == Result::Success && decoder->format().channels != channels) r = Result::InvalidFile;
            if (r == Result::Success && job->target != 0) r = decoder->seek(job->target);
            {
                std::lock_guard lock(job->mutex);
                job->result = r;
                job->took_ns = steady_ns() - start;
                if (r == Result::Success) job->decoder = std::move(decoder);
                job->ready = true;
            }
            util::futex_bump(job->done);
        },
        job->cancel);
    return Result::Busy;
}

Result PlaybackItem::take_reopen_locked() {
    if (!reopen_) return decoder_ ? Result::Success : Result::InvalidOperation;
    std::unique_lock lock(reopen_->mutex, std::try_to_lock);
    if (!lock.owns_lock() || !reopen_->ready) return Result::Busy;
    const std::shared_ptr<Reopen> job = std::move(reopen_);
    reopening_.store(false, std::memory_order_release);
    Result r = job->result;
    std::unique_ptr<Decoder> decoder = std::move(job->decoder);
    lock.unlock();
    if (r == Result::Success && job->target != decode_cursor_) {
        // The position moved while it opened.
        if (reads_are_deferrable()) {
            destroy_in_background(std::move(decoder));
            return start_reopen_locked(decode_cursor_, job->decode_side);
        }
        r = decoder->seek(decode_cursor_);
    }
    if (r != Result::Success) {
        media_file_.release();
        record_failure(r);
        Logger::error("PlaybackItem[{}] reopen of '{}' at frame {} failed: {}", desc_.id.str(), desc_.path.string(),
                      job->target, result_description(r));
        return r;
    }
    decoder_ = std::move(decoder);
    parked_.store(false, std::memory_order_release);
    // Only the decode side's reopens say what a GO costs: elsewhere (a prime,
    // a seek) the caller may wait as long as it takes.
    if (job->decode_side) {
        const std::int64_t took = job->took_ns;
        if (took > slowest_reopen_ns_.load(std::memory_order_relaxed))
            slowest_reopen_ns_.store(took, std::memory_order_relaxed);
        if (took > reopen_budget_ns() && !reopens_slowly_.exchange(true, std::memory_order_acq_rel))
            Logger::info("PlaybackItem[{}] reopened '{}' in {:.1f} ms, more than the {:.1f} ms its head allows: "
                         "it keeps its file open while idle from now on",
                         desc_.id.str(), desc_.path.string(), static_cast<double>(took) / 1e6,
                         static_cast<double>(reopen_budget_ns()) / 1e6);
    }
    return Result::Success;
}

void PlaybackItem::drop_reopen_locked() {
    if (!reopen_) return;
    reopen_->cancel->store(true, std::memory_order_release);
    const std::shared_ptr<Reopen> job = std::move(reopen_);
    reopening_.store(false, std::memory_order_release);
    if (!decoder_) media_file_.release();
    // A waiter wakes; the job may still finish into the orphan.
    const auto orphan = [](Reopen& r) {
        std::unique_ptr<Decoder> unused = std::move(r.decoder);
        r.ready = true;
        r.result = Result::InvalidOperation;
        return unused;
    };
    std::unique_lock guard(job->mutex, std::defer_lock);
    if (!reads_are_deferrable()) {
        guard.lock();
    } else if (!guard.try_lock()) {
        // The decode thread never waits for a background job's lock (it
        // runs at an ordinary priority): the job's own thread finishes it.
        run_in_background([job, orphan] {
            std::unique_ptr<Decoder> unused;
            {
                std::lock_guard lock(job->mutex);
                unused = orphan(*job);
            }
            util::futex_bump(job->done);
        });
        return;
    }
    std::unique_ptr<Decoder> unused = orphan(*job);
    guard.unlock();
    util::futex_bump(job->done);
    if (reads_are_deferrable()) destroy_in_background(std::move(unused));
}

void PlaybackItem::wait_for_reopen(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Reopen>& pending) {
    if (!pending) return;
    lock.unlock();
    {
        const auto deadline = std::chrono::steady_clock::now() + kFileWait;
        std::unique_lock guard(pending->mutex);
        // A stop of the server ends the wait: the job may never return.
        while (!pending->ready && !shutdown_requested() && std::chrono::steady_clock::now() < deadline) {
            const std::uint32_t seen = pending->done.load(std::memory_order_acquire);
            guard.unlock();
            util::futex_wait(pending->done, seen, 50'000'000);
            guard.lock();
        }
    }
    lock.lock();
}

void PlaybackItem::reset_at_locked(std::uint64_t start) {
    // The render thread never touches the decoder: it may go on with its
    // blocks while the decoder seeks.
    if (decoder_) {
        decoder_->seek(start);
        std::uint64_t cursor = 0;
        if (decoder_->cursor(cursor) == Result::Success) start = cursor;
    }
    RenderExclusion exclusion(*this);
    position_frames_.store(start, std::memory_order_relaxed);
    natural_end_.store(false, std::memory_order_relaxed);
    natural_end_pending_.store(false, std::memory_order_relaxed);
    loop_released_.store(false, std::memory_order_relaxed);
    reset_read_ahead_locked(start);
}

Result PlaybackItem::open_outcome() {
    std::unique_lock lock(mutex_);
    if (decoder_ || !reopen_) return Result::Success;
    // A copy: the decode side may take reopen_ while the lock is let go.
    const std::shared_ptr<Reopen> pending = reopen_;
    wait_for_reopen(lock, pending);
    if (decoder_) return Result::Success;
    if (reopen_ != pending) return reopen_ ? Result::Busy : last_open_failure();
    return take_reopen_locked();
}

bool PlaybackItem::head_primed_at_locked(std::uint64_t start) const {
    if ((!decoder_ && !parked_.load(std::memory_order_relaxed)) || end_rendered_.load(std::memory_order_acquire) ||
        fill_failed_ || fill_resuming_)
        return false;
    if (read_index_.load(std::memory_order_acquire) != 0 || ring_start_frame_ != start ||
        position_frames_.load(std::memory_order_relaxed) != start)
        return false;
    return write_index_.load(std::memory_order_relaxed) >= read_ahead_.size() ||
           source_drained_.load(std::memory_order_relaxed);
}

PlaybackItem::Fill PlaybackItem::fill_read_ahead_block_locked() {
    if ((!decoder_ && !parked_.load(std::memory_order_relaxed)) || !loaded_.load(std::memory_order_acquire) ||
        read_ahead_.empty() || source_drained_.load(std::memory_order_relaxed))
        return Fill::Nothing;
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    if (w - read_index_.load(std::memory_order_acquire) >= read_ahead_.size()) return Fill::Nothing;

    ReadAheadBlock& slot = read_ahead_[w % read_ahead_.size()];
    if (!decoder_) {
        // Opened again in the background; the item waits for it, no one else.
        Result r = reopen_ ? take_reopen_locked() : start_reopen_locked(decode_cursor_, reads_are_deferrable());
        if (r == Result::Busy) return Fill::Deferred;
        if (r != Result::Success) {
            // The item fails as for a read error: the render thread stops it
            // with the code once it reaches this block.
            slot.frames = 0;
            slot.end_frame = decode_cursor_;
            slot.end = false;
            slot.error = result_code(r);
            fill_failed_ = true;
            slot.wrapped = false;
            source_drained_.store(true, std::memory_order_release);
            write_index_.store(w + 1, std::memory_order_release);
            return Fill::Published;
        }
    }
    if (!fill_resuming_) {
        slot.frames = 0;
        slot.end_frame = decode_cursor_;
        slot.end = false;
        slot.error = 0;
        slot.wrapped = false;
        fill_empty_passes_ = 0;
    }
    fill_resuming_ = false;
    const std::uint64_t block = desc_.block_frames;
    const std::uint32_t stride = decoder_channels_;

    while (slot.frames < block) {
        if (!fill_wrap_pending_) {
            std::uint64_t want = block - slot.frames;
            const bool out_point_in_force = out_point_frames_ != 0 && !out_point_reached_;
            if (out_point_in_force)
                want = decode_cursor_ >= out_point_frames_ ? 0 : std::min(want, out_point_frames_ - decode_cursor_);

            std::uint64_t got = 0;
            Result r = Result::Success;
            if (want > 0) {
                // A source without channels is read for its length only.
                float* dst =
                    stride != 0 ? slot.samples.data() + static_cast<std::size_t>(slot.frames) * stride : nullptr;
                r = decoder_->read(dst, want, got);
                if (r == Result::Busy) {
                    // Work elsewhere holds the source: keep what came and
                    // come back for the rest of the block.
                    slot.frames += static_cast<std::uint32_t>(got);
                    decode_cursor_ += got;
                    if (got > 0) {
                        fill_empty_passes_ = 0;
                        at_loop_start_ = false;
                    }
                    fill_resuming_ = true;
                    return Fill::Deferred;
                }
                if (r != Result::Success && r != Result::AtEnd) {
                    slot.error = result_code(r);
                    fill_failed_ = true;
                    source_drained_.store(true, std::memory_order_release);
                    break;
                }
                slot.frames += static_cast<std::uint32_t>(got);
                decode_cursor_ += got;
                if (got > 0) {
                    fill_empty_passes_ = 0;
                    at_loop_start_ = false;
                }
            }

            if (r != Result::AtEnd) {
                const bool at_out_point = out_point_in_force && decode_cursor_ >= out_point_frames_;
                const bool short_read = want > 0 && got < want;
                if (!at_out_point && !short_read) continue;
                if (!loop_enabled_) {
                    slot.end = true;
                    if (short_read) source_drained_.store(true, std::memory_order_release);
                    if (at_out_point) out_point_reached_ = true;
                    break;
                }
            } else if (!loop_enabled_) {
                slot.end = true;
                source_drained_.store(true, std::memory_order_release);
                break;
            }
            // A loop region that delivers nothing twice in a row ends the item.
            if (got == 0 && ++fill_empty_passes_ >= 2) {
                slot.end = true;
                source_drained_.store(true, std::memory_order_release);
                break;
            }
            fill_wrap_pending_ = true;
        }

        // Loop: back to the loop start within the same block.
        const std::uint64_t target = loop_target_locked();
        const Result sr = wrap_to_loop_start_locked(target);
        if (sr == Result::Busy) {
            fill_resuming_ = true;
            return Fill::Deferred;
        }
        fill_wrap_pending_ = false;
        if (sr != Result::Success) {
            slot.error = result_code(sr);
            fill_failed_ = true;
            source_drained_.store(true, std::memory_order_release);
            break;
        }
        if (!slot.wrapped) {
            slot.wrapped = true;
            slot.wrap_frames = slot.frames;
            slot.wrap_end_frame = decode_cursor_;
        }
        decode_cursor_ = target;
        at_loop_start_ = true;
    }
    slot.end_frame = decode_cursor_;
    write_index_.store(w + 1, std::memory_order_release);
    return Fill::Published;
}

std::uint64_t PlaybackItem::loop_target_locked() const {
    const bool in_force = out_point_frames_ != 0 && !out_point_reached_;
    return !in_force ? loop_start_frames_ : (loop_start_frames_ < out_point_frames_ ? loop_start_frames_ : 0);
}

Result PlaybackItem::wrap_to_loop_start_locked(std::uint64_t target) {
    // Already there with nothing read since: an empty region, no seek.
    if (at_loop_start_ && decode_cursor_ == target) return Result::Success;
    // Off the decode thread (a prime's pre-roll) the seek is the caller's.
    if (!reads_are_deferrable() || !loop_start_ || loop_start_->target != target) return decoder_->seek(target);

    std::unique_lock lock(loop_start_->mutex, std::try_to_lock);
    if (!lock.owns_lock() || !loop_start_->ready) return Result::Busy;
    loop_start_->ready = false;
    if (loop_start_->result != Result::Success) {
        // Failed once, fails every time: the wrap reports it (no new job).
        loop_start_->ready = true;
        return loop_start_->result;
    }
    std::unique_ptr<Decoder> used = std::move(decoder_);
    decoder_ = std::move(loop_start_->decoder);
    lock.unlock();
    run_in_background(
        [prepared = loop_start_, decoder = std::move(used)]() mutable {
            const Result r = decoder->seek(prepared->target);
            std::lock_guard guard(prepared->mutex);
            prepared->result = r;
            prepared->decoder = std::move(decoder);
            prepared->ready = true;
        },
        loop_start_->cancel);
    return Result::Success;
}

void PlaybackItem::refresh_loop_start_locked() {
    // Only a sounding cue keeps a second decoder: an idle loop holds what
    // any idle cue holds, and gets its loop start again when it plays.
    if (!loop_enabled_ || !loaded_.load(std::memory_order_acquire) ||
        transport_.load(std::memory_order_acquire) == TransportState::Stopped) {
        drop_loop_start_locked();
        return;
    }
    const std::uint64_t target = loop_target_locked();
    if (loop_start_ && loop_start_->target == target) {
        std::lock_guard guard(loop_start_->mutex);
        // Prepared, or being prepared, for this target; a failed one is tried again.
        if (!loop_start_->ready || loop_start_->result == Result::Success) return;
    }
    drop_loop_start_locked();
    auto prepared = std::make_shared<LoopStart>(target);
    // Past the media files' part the wrap seeks the one decoder instead.
    if (!prepared->slot.acquire()) return;
    loop_start_ = prepared;
    idle_work_.store(true, std::memory_order_release);
    run_in_background(
        [prepared, path = desc_.path, config = item_decoder_config()] {
            auto decoder = std::make_unique<Decoder>();
            Result r = decoder->init_file(path, config);
            if (r == Result::Success) r = decoder->seek(prepared->target);
            std::lock_guard guard(prepared->mutex);
            prepared->result = r;
            if (r == Result::Success) prepared->decoder = std::move(decoder);
            else prepared->slot.release();
            prepared->ready = true;
        },
        prepared->cancel);
}

void PlaybackItem::drop_loop_start_locked() {
    if (!loop_start_) return;
    loop_start_->cancel->store(true, std::memory_order_release);
    const std::shared_ptr<LoopStart> prepared = std::move(loop_start_);
    // The descriptor goes with the decoder (a job that still runs drops its
    // own when it ends: the slot is the shared record's).
    const auto take = [](LoopStart& p) {
        std::unique_ptr<Decoder> unused = std::move(p.decoder);
        if (unused) p.slot.release();
        return unused;
    };
    std::unique_lock guard(prepared->mutex, std::defer_lock);
    if (!reads_are_deferrable()) {
        guard.lock();
    } else if (!guard.try_lock()) {
        // Held by its background job: the decode thread never waits for it.
        run_in_background([prepared, take] {
            std::unique_ptr<Decoder> unused;
            {
                std::lock_guard lock(prepared->mutex);
                unused = take(*prepared);
            }
        });
        return;
    }
    std::unique_ptr<Decoder> unused = take(*prepared);
    guard.unlock();
    // Closing may free megabytes or wait for a synth's lock.
    destroy_in_background(std::move(unused));
}

bool PlaybackItem::service_read_ahead(std::uint64_t max_blocks) {
    if (max_blocks == 0 || !loaded_.load(std::memory_order_acquire)) return false;
    // The decode thread serves every cue in turn: a control operation that
    // holds this item (a slow seek, a reload) costs it one turn, not a stall.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const ReadDeferral deferral;
    std::uint64_t published = 0;
    while (published < max_blocks && fill_read_ahead_block_locked() == Fill::Published) {
        ++published;
        if (!sounding(transport_.load(std::memory_order_acquire))) {
            last_fill_ns_ = 0;
            continue;
        }
        const std::int64_t now = steady_ns();
        if (last_fill_ns_ != 0) {
            const std::int64_t gap = now - last_fill_ns_;
            std::int64_t longest = longest_fill_gap_ns_.load(std::memory_order_relaxed);
            while (gap > longest && !longest_fill_gap_ns_.compare_exchange_weak(longest, gap, std::memory_order_relaxed)) {
            }
        }
        last_fill_ns_ = now;
    }
    if (!sounding(transport_.load(std::memory_order_acquire)) && !holds_decoder_while_idle(true))
        park_if_idle_locked();
    return published > 0;
}

bool PlaybackItem::close_when_idle(bool may_hold) {
    // Only a cue kept open for its GO is opened ahead of it, by a background
    // job; an idle loop gives up its second decoder.
    const bool hinted = may_hold && keep_open_.load(std::memory_order_acquire);
    const bool parked = parked_.load(std::memory_order_acquire);
    // Thousands of idle cues pass here every turn: most of them cheaply.
    if ((parked && !hinted && !idle_work_.load(std::memory_order_acquire)) || !loaded_.load(std::memory_order_acquire) ||
        transport_.load(std::memory_order_acquire) != TransportState::Stopped)
        return false;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) return false;
    const ReadDeferral deferral;
    if (loop_start_) drop_loop_start_locked();
    if (parked) {
        // Opened again in the background: for its GO (kept open), or for a
        // head a stop or a seek emptied. Once open it reads its head below.
        Result r = Result::Success;
        if (reopen_ && reopen_->decode_side && !hinted) {
            // Opened for a GO no longer due (or past the bound): it goes.
            drop_reopen_locked();
            idle_work_.store(false, std::memory_order_release);
            return false;
        }
        if (reopen_) {
            r = take_reopen_locked();
        } else if (hinted) {
            r = start_reopen_locked(decode_cursor_, true);
        } else {
            idle_work_.store(false, std::memory_order_release);
            return false;
        }
        if (r != Result::Success) {
            // Once, if that fails.
            if (r != Result::Busy) keep_open_.store(false, std::memory_order_release);
            return false;
        }
    }
    // Held open, it reads its head and no more, as a closed one does.
    if (holds_decoder_while_idle(may_hold)) return fill_read_ahead_block_locked() == Fill::Published;
    if (!closable_locked()) return false;
    const bool published = fill_read_ahead_block_locked() == Fill::Published;
    park_if_idle_locked();
    return published;
}

std::int64_t PlaybackItem::take_longest_fill_gap_ns() {
    return longest_fill_gap_ns_.exchange(0, std::memory_order_relaxed);
}

bool PlaybackItem::prime(double preroll_seconds, double start_seconds, FileWait wait) {
    if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) return true;
    std::uint64_t start = seconds_to_frames(start_seconds);
    {
        std::unique_lock lock(mutex_);
        if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) return true;
        if ((!decoder_ && !parked_.load(std::memory_order_relaxed)) || !loaded_.load(std::memory_order_acquire))
            return false;
        start = clamp_to_length_locked(start);
        if (head_primed_at_locked(start)) return true;
        // Reset first: a decoder opened for the start lands where the ring starts.
        reset_at_locked(start);
        if (!decoder_) {
            if (!reopen_ || reopen_->target != start) {
                drop_reopen_locked();
                if (start_reopen_locked(start, false) != Result::Busy) return false;
            }
            if (wait == FileWait::Never) return true;
            const std::shared_ptr<Reopen> pending = reopen_;
            wait_for_reopen(lock, pending);
            if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) return true;
            if (!decoder_ && reopen_ == pending) {
                const Result r = take_reopen_locked();
                if (r != Result::Success && r != Result::Busy) return false;
            }
            // Another start or reset came meanwhile: what it did stands.
            if (ring_start_frame_ != start || read_index_.load(std::memory_order_acquire) != 0) return true;
        }
    }
    if (!(preroll_seconds > 0.0)) return true;
    const std::uint64_t block = std::max<std::uint64_t>(desc_.block_frames, 1);
    const std::uint64_t preroll = seconds_to_frames(preroll_seconds);
    const std::uint64_t blocks = std::clamp<std::uint64_t>(preroll / block + (preroll % block != 0 ? 1 : 0), 1,
                                                           kReadAheadBlocks);
    if (loaded_.load(std::memory_order_acquire)) {
        std::unique_lock lock(mutex_);
        // Without a decoder yet (Never) the decode side reads it.
        while (write_index_.load(std::memory_order_relaxed) < blocks && decoder_)
            if (fill_read_ahead_block_locked() != Fill::Published) break;
    }
    return true;
}

// --- Lock-free reads ---

PlaybackStats PlaybackItem::stats() const {
    PlaybackStats s;
    s.state = transport_.load(std::memory_order_acquire);
    s.position_frames = position_frames_.load(std::memory_order_relaxed);
    s.position_seconds = static_cast<double>(s.position_frames) / std::max<std::uint32_t>(desc_.sample_rate, 1);
    s.source_channels = source_channel_count();
    s.loaded = loaded_.load(std::memory_order_acquire);
    const std::uint64_t w = write_index_.load(std::memory_order_acquire);
    const std::uint64_t r = read_index_.load(std::memory_order_acquire);
    s.buffered_blocks = w > r ? static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, kReadAheadBlocks)) : 0;
    s.drained = s.buffered_blocks == 0 && source_drained_.load(std::memory_order_acquire);
    s.decode_error = decode_error_.load(std::memory_order_acquire);
    s.decode_error_code = decode_error_code_.load(std::memory_order_relaxed);
    s.underruns = underruns_.load(std::memory_order_relaxed);
    return s;
}

std::uint32_t PlaybackItem::source_channel_count() const {
    return decoded_channel_count() + (ltc_enabled() ? 1 : 0);
}

bool PlaybackItem::take_natural_end() { return natural_end_.exchange(false, std::memory_order_acq_rel); }

bool PlaybackItem::take_decode_error() { return decode_error_pending_.exchange(false, std::memory_order_acquire); }

std::int32_t PlaybackItem::decode_error_code() const { return decode_error_code_.load(std::memory_order_relaxed); }

}  // namespace tavrosen::audio
