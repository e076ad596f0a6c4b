// Control threads.
// PlaybackItem: transport, gain, ducking, LTC and meter settings. Control
// threads only. A change to a sounding item is handed to the render thread
// (fade requests, the duck record); a stopped or paused item is changed while
// the render thread is kept out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "base/logger.h"
#include "audio/dsp/gain.h"
#include "audio/engine/playback_item.h"
#include "audio/engine/playback_item_detail.h"

namespace tavrosen::audio {

namespace {

bool sounding(TransportState s) {
    return s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut;
}

// Spins on a writer flag; writers hold it for a few stores only.
class WriterFlag {
public:
    explicit WriterFlag(std::atomic<bool>& flag) : flag_(flag) {
        while (flag_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    ~WriterFlag() { flag_.store(false, std::memory_order_release); }
    WriterFlag(const WriterFlag&) = delete;
    WriterFlag& operator=(const WriterFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

void PlaybackItem::publish_fade_request(const FadeRequest& request) {
    WriterFlag writer(fade_write_flag_);
    fade_request_.write(request);
}

void PlaybackItem::start_fade_excluded(float from, float to, std::int64_t ms) {
    fade_from_ = from;
    fade_to_ = to;
    fade_len_ = std::max<std::int64_t>(ms_to_frames(ms), 1);
    fade_pos_ = 0;
    current_gain_.store(from, std::memory_order_relaxed);
    // Whatever was handed over for the sounding item is superseded.
    fade_seen_seq_ = fade_request_.sequence();
}

// --- play ---

bool PlaybackItem::play() { return play_with_fade(fade_in_ms()); }

bool PlaybackItem::play(std::int64_t fade_in_ms) { return play_with_fade(fade_in_ms); }

bool PlaybackItem::play_paused() { return play_with_fade(fade_in_ms(), true); }

bool PlaybackItem::play_paused(std::int64_t fade_in_ms) { return play_with_fade(fade_in_ms, true); }

bool PlaybackItem::play_with_fade(std::int64_t fade_in_ms, bool paused) {
    if (!loaded_.load(std::memory_order_acquire)) {
        Logger::warn("PlaybackItem[{}] play() ignored — decoder not ready", desc_.id.str());
        return false;
    }
    if (paused && transport_.load(std::memory_order_acquire) != TransportState::Stopped) {
        const bool played = play_with_fade(fade_in_ms);
        pause();
        return played;
    }
    for (;;) {
        TransportState s = transport_.load(std::memory_order_acquire);
        if (s == TransportState::Playing || s == TransportState::FadingIn) return true;
        if (s == TransportState::Paused) {
            if (transport_.compare_exchange_strong(s, TransportState::Playing, std::memory_order_acq_rel)) return true;
            continue;
        }
        if (s == TransportState::FadingOut) {
            FadeRequest request;
            if (fade_in_ms > 0) {
                request.end_gain = target_gain_.load(std::memory_order_relaxed);
                request.frames = std::max<std::int64_t>(ms_to_frames(fade_in_ms), 1);
                request.state = static_cast<std::uint32_t>(TransportState::FadingIn);
            } else {
                request.jump = 1;
                request.state = static_cast<std::uint32_t>(TransportState::Playing);
            }
            decode_error_pending_.store(false, std::memory_order_relaxed);
            decode_error_code_.store(0, std::memory_order_relaxed);
            decode_error_.store(false, std::memory_order_relaxed);
            natural_end_.store(false, std::memory_order_relaxed);
            natural_end_pending_.store(false, std::memory_order_relaxed);
            publish_fade_request(request);
            if (transport_.compare_exchange_strong(s, static_cast<TransportState>(request.state),
                                                   std::memory_order_acq_rel))
                return true;
            continue;
        }

        // Stopped. Only play leaves Stopped, and only under the item mutex.
        std::unique_lock lock(mutex_);
        if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) continue;
        mark_sounded();
        // After a decode error, retry where it stopped; after the end, start
        // again. An item primed near its end has not ended: it plays from
        // where it was primed.
        const bool retry = decode_error_.load(std::memory_order_relaxed);
        const bool restart = !retry && end_rendered_.load(std::memory_order_acquire);
        if (retry || restart) {
            const std::uint64_t frame = retry ? position_frames_.load(std::memory_order_relaxed) : 0;
            // A closed decoder opens again there in the background (below).
            const Result r = decoder_ ? decoder_->seek(frame)
                                      : (parked_.load(std::memory_order_relaxed) ? Result::Success
                                                                                 : Result::InvalidOperation);
            if (r != Result::Success) {
                Logger::warn("PlaybackItem[{}] retry ignored — decoder seek failed: {}", desc_.id.str(),
                             result_description(r));
                record_failure(r);
                return false;
            }
            RenderExclusion exclusion(*this);
            position_frames_.store(frame, std::memory_order_relaxed);
            reset_read_ahead_locked(frame);
        }
        decode_error_pending_.store(false, std::memory_order_relaxed);
        decode_error_code_.store(0, std::memory_order_relaxed);
        decode_error_.store(false, std::memory_order_relaxed);
        natural_end_.store(false, std::memory_order_relaxed);
        natural_end_pending_.store(false, std::memory_order_relaxed);
        if (retry || restart) loop_released_.store(false, std::memory_order_relaxed);

        // Paused within the exclusion: the render never sees it playing.
        RenderExclusion exclusion(*this);
        const float target = target_gain_.load(std::memory_order_relaxed);
        if (fade_in_ms > 0) {
            start_fade_excluded(0.0f, target, fade_in_ms);
            transport_.store(paused ? TransportState::Paused : TransportState::FadingIn, std::memory_order_release);
        } else {
            current_gain_.store(target, std::memory_order_relaxed);
            fade_len_ = 0;
            fade_pos_ = 0;
            fade_seen_seq_ = fade_request_.sequence();
            transport_.store(paused ? TransportState::Paused : TransportState::Playing, std::memory_order_release);
        }
        // A closed decoder opens again behind the head now, not once the
        // head has played; a loop gets its second decoder.
        if (!decoder_ && parked_.load(std::memory_order_relaxed) && !reopen_)
            start_reopen_locked(decode_cursor_, true);
        refresh_loop_start_locked();
        return true;
    }
}

void PlaybackItem::pause() {
    TransportState s = transport_.load(std::memory_order_acquire);
    while (s == TransportState::Playing || s == TransportState::FadingIn)
        if (transport_.compare_exchange_weak(s, TransportState::Paused, std::memory_order_acq_rel)) return;
}

void PlaybackItem::resume() {
    TransportState s = TransportState::Paused;
    transport_.compare_exchange_strong(s, TransportState::Playing, std::memory_order_acq_rel);
}

// --- stop ---

void PlaybackItem::stop() { stop_with(fade_out_ms(), true); }

void PlaybackItem::stop(std::int64_t fade_out_ms) { stop_with(fade_out_ms, true); }

void PlaybackItem::stop_with_fade(std::int64_t duration_ms) { stop_with(duration_ms, false); }

// stop_when_fading: an item already fading out stops at once (stop) or is
// left alone (stop_with_fade).
void PlaybackItem::stop_with(std::int64_t fade_out_ms, bool stop_when_fading) {
    for (;;) {
        TransportState s = transport_.load(std::memory_order_acquire);
        if (s == TransportState::Stopped) return;
        if (s == TransportState::FadingOut) {
            if (stop_when_fading) stop_now();
            return;
        }
        if (fade_out_ms <= 0) {
            stop_now();
            return;
        }
        natural_end_pending_.store(false, std::memory_order_relaxed);
        if (sounding(s)) {
            FadeRequest request;
            request.end_gain = 0.0f;
            request.frames = std::max<std::int64_t>(ms_to_frames(fade_out_ms), 1);
            request.state = static_cast<std::uint32_t>(TransportState::FadingOut);
            publish_fade_request(request);
            if (transport_.compare_exchange_strong(s, TransportState::FadingOut, std::memory_order_acq_rel)) return;
            continue;
        }
        // Paused: silent, so the fade is set up with the render thread kept
        // out; it becomes audible again and fades from the paused position.
        RenderExclusion exclusion(*this);
        if (transport_.load(std::memory_order_acquire) != TransportState::Paused) continue;
        start_fade_excluded(current_gain_.load(std::memory_order_relaxed), 0.0f, fade_out_ms);
        transport_.store(TransportState::FadingOut, std::memory_order_release);
        return;
    }
}

void PlaybackItem::stop_now() {
    std::unique_lock lock(mutex_);
    // An idle item already holding its head from the start keeps it: a stop
    // of everything must not reopen every parked file.
    if (transport_.load(std::memory_order_acquire) == TransportState::Stopped && head_primed_at_locked(0)) return;
    if (decoder_) decoder_->seek(0);
    stop_now_locked();
    // A closed decoder opens again in the background for the head from the
    // start, which the decode side reads (and closes it again).
    if (!decoder_ && parked_.load(std::memory_order_relaxed) && (!reopen_ || reopen_->target != 0)) {
        drop_reopen_locked();
        start_reopen_locked(0, false);
    }
}

void PlaybackItem::stop_now_locked() {
    RenderExclusion exclusion(*this);
    natural_end_.store(false, std::memory_order_relaxed);
    natural_end_pending_.store(false, std::memory_order_relaxed);
    transport_.store(TransportState::Stopped, std::memory_order_release);
    current_gain_.store(target_gain_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    fade_len_ = 0;
    fade_pos_ = 0;
    fade_seen_seq_ = fade_request_.sequence();
    position_frames_.store(0, std::memory_order_relaxed);
    reset_read_ahead_locked(0);
    if (ltc_) ltc_->reset(ltc_offset_ns_.load(std::memory_order_relaxed));
}

// --- position, out point, loop ---

void PlaybackItem::seek_seconds(double seconds) {
    std::unique_lock lock(mutex_);
    std::uint64_t frame = clamp_to_length_locked(seconds_to_frames(seconds));
    // Kept out before the decoder moves: meanwhile the render thread would
    // play the old read-ahead on, and reaching its end there would raise a
    // natural end (an auto-follow) that the operator's seek never asked for.
    RenderExclusion exclusion(*this);
    if (decoder_ && decoder_->seek(frame) != Result::Success) {
        std::uint64_t cursor = 0;
        if (decoder_->cursor(cursor) == Result::Success) frame = cursor;
    }
    position_frames_.store(frame, std::memory_order_relaxed);
    reset_read_ahead_locked(frame);
    if (ltc_) ltc_->reset(ltc_offset_ns_.load(std::memory_order_relaxed));
    // A closed decoder is never opened here: a background job opens it at
    // the new position, and the decode side reads from there.
    if (!decoder_ && parked_.load(std::memory_order_relaxed) && (!reopen_ || reopen_->target != frame)) {
        drop_reopen_locked();
        start_reopen_locked(frame, false);
    }
}

// Decodes everything not yet played again, from the play position (which
// stands still meanwhile: the render thread is kept out).
void PlaybackItem::reseek_and_reset_locked() {
    RenderExclusion exclusion(*this);
    std::uint64_t position = position_frames_.load(std::memory_order_relaxed);
    if (decoder_) {
        decoder_->seek(position);
        std::uint64_t cursor = 0;
        if (decoder_->cursor(cursor) == Result::Success) position = cursor;
    }
    position_frames_.store(position, std::memory_order_relaxed);
    reset_read_ahead_locked(position);
}

void PlaybackItem::refill_if_sounding_locked() {
    if (!sounding(transport_.load(std::memory_order_acquire))) return;
    for (std::size_t i = 0; i < kReadAheadBlocks; ++i)
        if (fill_read_ahead_block_locked() != Fill::Published) break;
}

bool PlaybackItem::end_read_ahead_locked() const {
    if (source_drained_.load(std::memory_order_relaxed) || read_ahead_.empty()) return true;
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    for (std::uint64_t i = read_index_.load(std::memory_order_acquire); i < w; ++i)
        if (read_ahead_[i % read_ahead_.size()].end) return true;
    return false;
}

void PlaybackItem::end_at_first_wrap_locked() {
    if (read_ahead_.empty()) return;
    const std::size_t size = read_ahead_.size();
    // The wrap flags are the fill's, which this thread stands in for: they
    // are read without keeping the render thread out, which is kept out
    // (a silent block, should it come now) only when a block must change.
    const auto first_wrap = [&](std::uint64_t from, std::uint64_t to) -> std::optional<std::uint64_t> {
        for (std::uint64_t i = from; i < to; ++i) {
            const ReadAheadBlock& block = read_ahead_[i % size];
            if (block.end || block.error != 0) return std::nullopt;  // it ends before any wrap
            if (block.wrapped) return i;
        }
        return std::nullopt;
    };
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    ReadAheadBlock& filling = read_ahead_[w % size];
    const bool filling_wraps = fill_resuming_ && (filling.wrapped || fill_wrap_pending_);
    if (!first_wrap(read_index_.load(std::memory_order_acquire), w) && !filling_wraps) return;

    RenderExclusion exclusion(*this);
    const std::uint64_t r = read_index_.load(std::memory_order_relaxed);
    std::uint64_t end_index = 0;
    if (const std::optional<std::uint64_t> wrap = first_wrap(r, w)) {
        end_index = *wrap;
    } else if (filling_wraps && w - r < size) {
        end_index = w;
        if (!filling.wrapped) {
            // At the loop's end with the wrap still to come.
            filling.wrapped = true;
            filling.wrap_frames = filling.frames;
            filling.wrap_end_frame = decode_cursor_;
        }
    } else {
        return;  // played past it meanwhile
    }
    ReadAheadBlock& block = read_ahead_[end_index % size];
    block.frames = block.wrap_frames;
    block.end_frame = block.wrap_end_frame;
    block.end = true;
    write_index_.store(end_index + 1, std::memory_order_release);
    fill_resuming_ = false;
    fill_wrap_pending_ = false;
    out_point_reached_ = true;
    source_drained_.store(true, std::memory_order_release);
}

// Each of these drops what the item has read ahead only when the sound
// changes: a playing cue whose read-ahead is thrown away is silent until the
// decode side catches up, a gap on a real device.
void PlaybackItem::set_out_point_seconds(double seconds) {
    std::unique_lock lock(mutex_);
    const std::uint64_t frames = seconds_to_frames(seconds);
    if (frames == out_point_frames_) return;
    out_point_frames_ = frames;
    reseek_and_reset_locked();
    refill_if_sounding_locked();
    refresh_loop_start_locked();  // the out point may move where a loop resumes
}

void PlaybackItem::set_loop(bool on, double loop_start_seconds) {
    std::unique_lock lock(mutex_);
    std::uint64_t start = seconds_to_frames(loop_start_seconds);
    if (out_point_frames_ != 0 && start >= out_point_frames_) start = 0;
    const bool was_on = loop_enabled_;
    const bool start_moves = start != loop_start_frames_;
    loop_start_frames_ = start;
    loop_enabled_ = on;
    if (on) loop_released_.store(false, std::memory_order_release);
    // Off stays off whatever the start: no loop, no wrap to move.
    if (on == was_on && (!on || !start_moves)) return;
    if (transport_.load(std::memory_order_acquire) != TransportState::Stopped) {
        if (!on) {
            loop_released_.store(true, std::memory_order_release);
            end_at_first_wrap_locked();
            refresh_loop_start_locked();  // drops the prepared loop start
            return;
        }
        if (!was_on && !end_read_ahead_locked()) {
            // The fill wraps once it gets to the end.
            refresh_loop_start_locked();
            return;
        }
    }
    reseek_and_reset_locked();
    refill_if_sounding_locked();
    refresh_loop_start_locked();
}

// --- gain and ducking ---

void PlaybackItem::set_gain_db(float db) {
    if (!bounded_gain_db(db, db)) return;
    const float linear = gain_db_to_linear(db);
    target_gain_.store(linear, std::memory_order_relaxed);
    if (transport_.load(std::memory_order_acquire) == TransportState::Stopped)
        current_gain_.store(linear, std::memory_order_relaxed);
}

float PlaybackItem::gain_db() const { return gain_linear_to_db(target_gain_.load(std::memory_order_relaxed)); }

void PlaybackItem::set_duck_gain_linear(float level, std::int64_t duration_ms) {
    if (std::isnan(level)) return;
    DuckRecord record;
    record.target = level > 0.0f ? std::min(level, 1.0f) : 0.0f;
    record.ramp_frames = ms_to_frames(duration_ms);
    WriterFlag writer(duck_write_flag_);
    duck_record_.write(record);
}

// --- LTC ---

void PlaybackItem::set_ltc_enabled(bool on) {
    if (ltc_enabled() == on) return;
    std::unique_lock lock(mutex_);
    // Allocated before the render thread is kept out, so it skips no block for them.
    std::unique_ptr<LTCGenerator> generator = on && !ltc_ ? std::make_unique<LTCGenerator>() : nullptr;
    MeterList meters = prepare_meters(channels_.load(std::memory_order_relaxed) + (on ? 1 : 0));
    RenderExclusion exclusion(*this);
    if (on) {
        if (generator) ltc_ = std::move(generator);
        ltc_->configure(desc_.sample_rate, ltc_rate_.load(std::memory_order_relaxed),
                        std::chrono::nanoseconds(ltc_offset_ns_.load(std::memory_order_relaxed)),
                        detail::kLtcAmplitude);
    }
    ltc_enabled_.store(on, std::memory_order_release);
    install_meters(meters);
}

void PlaybackItem::set_ltc_frame_rate(LTCFrameRate rate) {
    std::unique_lock lock(mutex_);
    RenderExclusion exclusion(*this);
    ltc_rate_.store(rate, std::memory_order_relaxed);
    if (ltc_)
        ltc_->configure(desc_.sample_rate, rate,
                        std::chrono::nanoseconds(ltc_offset_ns_.load(std::memory_order_relaxed)),
                        detail::kLtcAmplitude);
}

void PlaybackItem::set_ltc_offset(std::int64_t offset_ns) { ltc_offset_ns_.store(offset_ns, std::memory_order_relaxed); }

// --- meters ---

// The caller holds the item mutex, under which alone the list changes.
PlaybackItem::MeterList PlaybackItem::prepare_meters(std::uint32_t count) const {
    MeterList next(count);
    bool loudness = false;
    {
        std::lock_guard lock(meters_mutex_);
        loudness = loudness_metering_ && sounded_;
    }
    for (std::size_t i = meters_.size(); i < next.size(); ++i) {
        next[i] = std::make_unique<Meter>();
        // Its windows are made here, not while the render thread is kept out.
        next[i]->set_loudness_enabled(loudness);
    }
    return next;
}

// The caller keeps the render thread out: the list itself changes.
void PlaybackItem::install_meters(MeterList& next) {
    std::lock_guard lock(meters_mutex_);
    for (std::size_t i = 0; i < next.size() && i < meters_.size(); ++i)
        if (!next[i]) next[i] = std::move(meters_[i]);
    meters_.swap(next);
    for (auto& meter : meters_) {
        if (!meter) continue;
        meter->configure(desc_.sample_rate, ballistics_.attack_ms, ballistics_.release_ms, ballistics_.rms_window_ms);
        meter->true_peak_enabled.store(true_peak_metering_, std::memory_order_relaxed);
        meter->set_loudness_enabled(loudness_metering_ && sounded_);
    }
}

void PlaybackItem::mark_sounded() {
    std::lock_guard lock(meters_mutex_);
    if (sounded_) return;
    sounded_ = true;
    // Made here, on the GO's thread: the render thread only reads the switch.
    if (loudness_metering_)
        for (auto& meter : meters_)
            if (meter) meter->set_loudness_enabled(true);
}

// Meters take new settings while they are fed, so these leave the render
// thread alone: an operator's meter change never costs a block of sound.
void PlaybackItem::set_meter_ballistics(const MeterBallistics& ballistics) {
    std::lock_guard lock(meters_mutex_);
    ballistics_ = ballistics;
    for (auto& meter : meters_)
        meter->configure(desc_.sample_rate, ballistics.attack_ms, ballistics.release_ms, ballistics.rms_window_ms);
}

void PlaybackItem::set_true_peak_metering(bool on) {
    std::lock_guard lock(meters_mutex_);
    true_peak_metering_ = on;
    for (auto& meter : meters_) meter->true_peak_enabled.store(on, std::memory_order_relaxed);
}

void PlaybackItem::set_loudness_metering(bool on) {
    std::lock_guard lock(meters_mutex_);
    loudness_metering_ = on;
    for (auto& meter : meters_) meter->set_loudness_enabled(on && sounded_);
}

MeterSnapshot PlaybackItem::source_meter(std::uint32_t channel) const {
    std::lock_guard lock(meters_mutex_);
    if (channel < meters_.size() && meters_[channel]) return meters_[channel]->snapshot();
    return MeterSnapshot{};
}

MeterSnapshot PlaybackItem::source_meter_consume(std::uint32_t channel) {
    std::lock_guard lock(meters_mutex_);
    if (channel < meters_.size() && meters_[channel]) return meters_[channel]->snapshot_consume_max();
    return MeterSnapshot{};
}

}  // namespace tavrosen::audio
