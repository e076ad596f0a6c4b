// PlaybackItem: the render thread's side. Everything here runs on the render
// thread: no allocation, no locks, no logging, no waiting.
#include <algorithm>

#include "audio/engine/playback_item.h"
#include "audio/engine/playback_item_detail.h"
#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {

namespace {

// Copies channel i of each frame to destination i. Render thread: no
// allocation, no locks.
void deinterleave_to(const float* src, std::uint64_t frames, std::uint32_t src_channels, float* const* dst,
                     std::uint32_t dst_count) {
    for (std::uint32_t c = 0; c < dst_count; ++c) {
        float* out = dst[c];
        if (c >= src_channels) {
            std::fill_n(out, frames, 0.0f);
            continue;
        }
        const float* in = src + c;
        for (std::uint64_t f = 0; f < frames; ++f) out[f] = in[f * src_channels];
    }
}

// A linear ramp from start to end over n samples (end reached at sample n).
// Render thread: no allocation, no locks.
void apply_ramp(float* samples, std::uint64_t n, float start, float end) {
    if (start == 1.0f && end == 1.0f) return;
    if (start == end) {
        for (std::uint64_t j = 0; j < n; ++j) samples[j] *= start;
        return;
    }
    const float step = (end - start) / static_cast<float>(n);
    for (std::uint64_t j = 0; j < n; ++j) samples[j] *= start + static_cast<float>(j) * step;
}

float lerp_at(float from, float to, std::int64_t pos, std::int64_t len) {
    return from + (to - from) * (static_cast<float>(pos) / static_cast<float>(len));
}

// A duck level as a cap on the gain: a level of 1 (not ducked) caps nothing,
// so a gain above unity plays in full.
float cap_of(float level, float gain) { return level >= 1.0f ? std::max(gain, 1.0f) : level; }

}  // namespace

// Render thread: no allocation, no locks.
bool PlaybackItem::take_fade_request(TransportState state) {
    if (fade_request_.sequence() == fade_seen_seq_) return true;
    FadeRequest request;
    std::uint64_t seq = 0;
    if (!fade_request_.try_read(request, seq)) return false;
    // A request applies once the transport is in its state; until then (or
    // forever, when the control thread's exchange lost) it waits.
    if (seq == fade_seen_seq_ || request.state != static_cast<std::uint32_t>(state)) return true;
    fade_seen_seq_ = seq;
    if (request.jump != 0) {
        current_gain_.store(target_gain_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        fade_len_ = 0;
        fade_pos_ = 0;
    } else {
        fade_from_ = current_gain_.load(std::memory_order_relaxed);
        fade_to_ = request.end_gain;
        fade_len_ = std::max<std::int64_t>(request.frames, 1);
        fade_pos_ = 0;
    }
    return true;
}

// Render thread: no allocation, no locks.
void PlaybackItem::finish_fade(TransportState state) {
    TransportState expected = state;
    if (state == TransportState::FadingIn) {
        // A pause or stop made meanwhile wins.
        transport_.compare_exchange_strong(expected, TransportState::Playing, std::memory_order_acq_rel);
    } else if (state == TransportState::FadingOut) {
        if (transport_.compare_exchange_strong(expected, TransportState::Stopped, std::memory_order_acq_rel) &&
            natural_end_pending_.exchange(false, std::memory_order_acq_rel))
            natural_end_.store(true, std::memory_order_release);
    }
}

// Render thread: no allocation, no locks.
void PlaybackItem::stop_for_decode_error(std::int32_t code) {
    read_index_.fetch_add(1, std::memory_order_release);
    decode_error_code_.store(code, std::memory_order_relaxed);
    decode_error_.store(true, std::memory_order_release);
    decode_error_pending_.store(true, std::memory_order_release);
    natural_end_pending_.store(false, std::memory_order_relaxed);
    natural_end_.store(false, std::memory_order_relaxed);
    fade_len_ = 0;
    fade_pos_ = 0;
    transport_.store(TransportState::Stopped, std::memory_order_release);
}

// Render thread: no allocation, no locks.
void PlaybackItem::handle_natural_end() {
    const std::int64_t fade_out =
        loop_released_.load(std::memory_order_acquire) ? 0 : fade_out_ms_.load(std::memory_order_relaxed);
    TransportState s = transport_.load(std::memory_order_acquire);
    while (s == TransportState::Playing || s == TransportState::FadingIn) {
        if (fade_out <= 0) {
            if (transport_.compare_exchange_weak(s, TransportState::Stopped, std::memory_order_acq_rel)) {
                natural_end_pending_.store(false, std::memory_order_relaxed);
                natural_end_.store(true, std::memory_order_release);
                return;
            }
        } else {
            fade_from_ = current_gain_.load(std::memory_order_relaxed);
            fade_to_ = 0.0f;
            fade_len_ = std::max<std::int64_t>(ms_to_frames(fade_out), 1);
            fade_pos_ = 0;
            if (transport_.compare_exchange_weak(s, TransportState::FadingOut, std::memory_order_acq_rel)) {
                natural_end_pending_.store(true, std::memory_order_release);
                return;
            }
        }
    }
}

// Render thread: no allocation, no locks.
void PlaybackItem::prefetch_next_block() const noexcept {
    __builtin_prefetch(next_slot_hint_.load(std::memory_order_relaxed));
    const char* samples = static_cast<const char*>(next_samples_hint_.load(std::memory_order_relaxed));
    if (samples == nullptr) return;
    // At most 4 KiB: the hardware's own prefetch follows a longer block.
    const std::uint32_t bytes = std::min<std::uint32_t>(next_samples_bytes_.load(std::memory_order_relaxed), 4096);
    for (std::uint32_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(samples + offset);
}

// Render thread: no allocation, no locks.
std::uint64_t PlaybackItem::render_block(float* const* outputs, std::uint32_t output_count, std::uint64_t frames,
                                         MeterBatch* batch) {
    const realtime::RealtimeScope rt;
    for (std::uint32_t i = 0; i < output_count; ++i) std::fill_n(outputs[i], frames, 0.0f);
    if (frames == 0) return 0;
    const TransportState before = transport_.load(std::memory_order_acquire);
    if (before == TransportState::Stopped || before == TransportState::Paused ||
        !loaded_.load(std::memory_order_acquire))
        return 0;
    // A control operation holds the item: silent for this block.
    if (render_exclusion_.exchange(true, std::memory_order_acquire)) return 0;
    struct Release {
        std::atomic<bool>& flag;
        bool handed_over = false;
        ~Release() {
            if (!handed_over) flag.store(false, std::memory_order_release);
        }
    } release{render_exclusion_};

    const TransportState s = transport_.load(std::memory_order_acquire);
    if (s == TransportState::Stopped || s == TransportState::Paused) return 0;
    const bool request_settled = take_fade_request(s);

    const std::uint32_t ch = channels_.load(std::memory_order_relaxed);
    const std::uint32_t dec = std::min(ch, output_count);
    const std::uint64_t position = position_frames_.load(std::memory_order_relaxed);
    std::uint64_t new_position = position;
    std::uint64_t copied = 0;
    bool played = false;
    bool end = false;

    const std::uint64_t r = read_index_.load(std::memory_order_relaxed);
    if (read_ahead_.empty() || write_index_.load(std::memory_order_acquire) == r) {
        const bool drained = source_drained_.load(std::memory_order_acquire);
        if (!drained) underruns_.fetch_add(1, std::memory_order_relaxed);
        // Resumed after its end was rendered: nothing will come, so it ends.
        if (drained && end_rendered_.load(std::memory_order_relaxed) &&
            (s == TransportState::Playing || s == TransportState::FadingIn)) {
            handle_natural_end();
            return 0;
        }
        // A fade-out goes on over silence; anything else stands still.
        if (s != TransportState::FadingOut) return 0;
    } else {
        const ReadAheadBlock& slot = read_ahead_[r % read_ahead_.size()];
        if (slot.error != 0) {
            stop_for_decode_error(slot.error);
            return 0;
        }
        copied = std::min<std::uint64_t>(slot.frames, frames);
        deinterleave_to(slot.samples.data(), copied, ch, outputs, dec);
        new_position = slot.end_frame;
        end = slot.end;
        played = true;
        read_index_.store(r + 1, std::memory_order_release);
    }

    // Where the next block will come from, for the render to ask for ahead.
    if (!read_ahead_.empty()) {
        const ReadAheadBlock& next = read_ahead_[read_index_.load(std::memory_order_relaxed) % read_ahead_.size()];
        next_slot_hint_.store(&next, std::memory_order_relaxed);
        next_samples_hint_.store(next.samples.data(), std::memory_order_relaxed);
        next_samples_bytes_.store(static_cast<std::uint32_t>(next.samples.size() * sizeof(float)),
                                  std::memory_order_relaxed);
    }

    // LTC for the position before this block.
    const bool ltc_flag = ltc_enabled_.load(std::memory_order_acquire);
    const bool ltc_rendered = ltc_flag && ltc_ && ch < output_count;
    if (ltc_rendered) {
        ltc_->offset_ns = ltc_offset_ns_.load(std::memory_order_relaxed);
        const std::uint64_t rate = std::max<std::uint32_t>(desc_.sample_rate, 1);
        const auto ns = static_cast<std::int64_t>((position / rate) * 1000000000ull +
                                                  (position % rate) * 1000000000ull / rate);
        ltc_->render_block(outputs[ch], frames, ns);
    }

    // Gain: the fade when fading, else a glide towards the target gain.
    float gain_start = current_gain_.load(std::memory_order_relaxed);
    float gain_end = gain_start;
    const bool fading = s == TransportState::FadingIn || s == TransportState::FadingOut;
    if (fading && !request_settled) {
        // A newer fade is being handed over: hold the gain for this block.
    } else if (fading && fade_len_ >= 1) {
        gain_start = lerp_at(fade_from_, fade_to_, fade_pos_, fade_len_);
        const std::int64_t next = std::min<std::int64_t>(fade_pos_ + static_cast<std::int64_t>(frames), fade_len_);
        const bool completes = fade_len_ <= fade_pos_ + static_cast<std::int64_t>(frames);
        gain_end = completes ? fade_to_ : lerp_at(fade_from_, fade_to_, next, fade_len_);
        fade_pos_ = next;
        current_gain_.store(gain_end, std::memory_order_relaxed);
        if (completes) finish_fade(s);
    } else {
        const float target = target_gain_.load(std::memory_order_relaxed);
        if (target != gain_start) {
            std::uint64_t k = desc_.sample_rate / 20;
            if (k < 2) k = 1;
            gain_end = frames >= k ? target
                                   : gain_start + (target - gain_start) *
                                                      (static_cast<float>(frames) / static_cast<float>(k));
            current_gain_.store(gain_end, std::memory_order_relaxed);
        }
    }

    // Duck: a new record starts a ramp from where the duck stands.
    DuckRecord duck;
    std::uint64_t duck_seq = 0;
    if (duck_record_.sequence() != duck_seen_seq_ && duck_record_.try_read(duck, duck_seq) &&
        duck_seq != duck_seen_seq_) {
        duck_from_ = duck_gain_;
        duck_to_ = duck.target;
        duck_ramp_len_ = duck.ramp_frames;
        duck_ramp_pos_ = 0;
        duck_seen_seq_ = duck_seq;
        if (duck_ramp_len_ < 1) duck_gain_ = duck_to_;
    }
    float duck_start = duck_gain_;
    float duck_end = duck_gain_;
    if (duck_ramp_len_ >= 1 && duck_ramp_pos_ < duck_ramp_len_) {
        duck_start = lerp_at(duck_from_, duck_to_, duck_ramp_pos_, duck_ramp_len_);
        duck_ramp_pos_ = std::min<std::int64_t>(duck_ramp_pos_ + static_cast<std::int64_t>(frames), duck_ramp_len_);
        duck_end = duck_ramp_pos_ == duck_ramp_len_ ? duck_to_ : lerp_at(duck_from_, duck_to_, duck_ramp_pos_, duck_ramp_len_);
        duck_gain_ = duck_end;
    }

    // The duck caps the gain; it does not multiply it. A ramp to or from the
    // unducked level moves the cap to or from the gain itself, so a cue above
    // unity leaves and regains its level without a step.
    auto duck_cap = [&](float level, float gain) {
        if (duck_ramp_len_ < 1 || duck_to_ == duck_from_) return cap_of(level, gain);
        const float t = (level - duck_from_) / (duck_to_ - duck_from_);
        return cap_of(duck_from_, gain) + (cap_of(duck_to_, gain) - cap_of(duck_from_, gain)) * t;
    };
    const float start = std::min(gain_start, duck_cap(duck_start, gain_start));
    const float finish = std::min(gain_end, duck_cap(duck_end, gain_end));
    if (copied > 0)
        for (std::uint32_t i = 0; i < dec; ++i) apply_ramp(outputs[i], copied, start, finish);
    if (ltc_rendered) apply_ramp(outputs[ch], frames, start, finish);

    // Source meters, after the gain. Through a batch, a meter is fed after
    // this returns: the exclusion goes with it, so that no control operation
    // replaces the meters before the batch has metered them.
    const std::uint32_t metered = std::min(ch + (ltc_flag ? 1u : 0u), output_count);
    for (std::uint32_t i = 0; i < metered && i < meters_.size(); ++i) {
        if (!meters_[i]) continue;
        if (batch != nullptr) batch->add(*meters_[i], outputs[i], frames);
        else meters_[i]->push_block(outputs[i], frames);
    }
    if (batch != nullptr) {
        batch->release_after_flush(render_exclusion_);
        release.handed_over = true;
    }

    if (played) position_frames_.store(new_position, std::memory_order_relaxed);
    if (end) {
        end_rendered_.store(true, std::memory_order_relaxed);
        const TransportState now = transport_.load(std::memory_order_acquire);
        if (now == TransportState::Playing || now == TransportState::FadingIn) handle_natural_end();
    }
    return copied;
}

}  // namespace tavrosen::audio
