#include "audio/dsp/mixer_channel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>

#include "audio/dsp/gain.h"

namespace tavrosen::audio {

namespace {

constexpr float kPi = 3.1415927f;

MeterSnapshot combine(const MeterSnapshot& left, const MeterSnapshot& right) {
    auto level = [](float a, float b) { return std::max({a, b, -120.0f}); };
    MeterSnapshot s;
    s.peak_db = level(left.peak_db, right.peak_db);
    s.rms_db = level(left.rms_db, right.rms_db);
    s.peak_max_db = level(left.peak_max_db, right.peak_max_db);
    s.true_peak_db = level(left.true_peak_db, right.true_peak_db);
    s.true_peak_max_db = level(left.true_peak_max_db, right.true_peak_max_db);
    // Channel powers add, as for a stereo programme.
    s.kw_ms = left.kw_ms + right.kw_ms;
    s.kw_ms_s = left.kw_ms_s + right.kw_ms_s;
    return s;
}

}  // namespace

MixerChannel::MixerChannel(MixerChannelId channel_id, std::string channel_name)
    : id(std::move(channel_id)), name(std::move(channel_name)), gain_word_(pack(1.0f, 0)) {
    seen_word_ = gain_word_.load(std::memory_order_relaxed);
}

void MixerChannel::configure(std::uint32_t rate_hz, std::uint64_t frames_per_block) {
    sample_rate.store(rate_hz, std::memory_order_relaxed);
    block_frames.store(frames_per_block, std::memory_order_relaxed);
    for (Meter& meter : meters) meter.configure(rate_hz, 1.0f, 300.0f, 300.0f);
}

std::uint64_t MixerChannel::pack(float gain, std::uint32_t generation) noexcept {
    return (static_cast<std::uint64_t>(generation) << 32) | std::bit_cast<std::uint32_t>(gain);
}

float MixerChannel::gain_of(std::uint64_t word) noexcept {
    return std::bit_cast<float>(static_cast<std::uint32_t>(word & 0xFFFFFFFFu));
}

std::uint32_t MixerChannel::generation_of(std::uint64_t word) noexcept {
    return static_cast<std::uint32_t>(word >> 32);
}

// ---- control side ----------------------------------------------------------

void MixerChannel::lock_writers() noexcept {
    // Control threads only; held for a handful of stores.
    while (writer_busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void MixerChannel::unlock_writers() noexcept { writer_busy_.clear(std::memory_order_release); }

void MixerChannel::store_gain_locked(float gain) noexcept {
    const std::uint32_t generation = generation_of(gain_word_.load(std::memory_order_relaxed)) + 1;
    last_set_generation_ = generation;
    // Sequentially consistent, as every access to the word: a release store
    // may still sit in this core's store buffer while the caller goes on and
    // sees blocks being rendered, and the render thread would meanwhile end
    // the fade this set cancels and apply its target.
    gain_word_.store(pack(gain, generation), std::memory_order_seq_cst);
}

void MixerChannel::set_gain_db(float gain_db) noexcept {
    if (!bounded_gain_db(gain_db, gain_db)) return;
    lock_writers();
    store_gain_locked(std::pow(10.0f, gain_db * 0.05f));
    unlock_writers();
}

void MixerChannel::begin_fade(float target_db, float duration_ms) noexcept {
    if (!bounded_gain_db(target_db, target_db)) return;
    const float target = target_db <= kSilenceDb ? 0.0f : std::pow(10.0f, target_db * 0.05f);
    // A fade beyond a day is a day: the frame count stays far from overflow.
    const double span =
        std::min(static_cast<double>(duration_ms), 86400000.0) * sample_rate.load(std::memory_order_relaxed);
    lock_writers();
    if (!(span >= 1000.0)) {
        // Shorter than one frame (or not a number): the target at once.
        store_gain_locked(target);
        unlock_writers();
        return;
    }
    std::uint64_t word = gain_word_.load(std::memory_order_relaxed);
    const std::uint32_t generation = generation_of(word) + 1;
    fade_request_.write(FadeRequest{generation, last_set_generation_, target,
                                    static_cast<std::int64_t>(span / 1000.0)});
    // Only the generation moves; the render thread may be publishing the end
    // of the previous fade into the gain half at the same time.
    while (!gain_word_.compare_exchange_weak(word, pack(gain_of(word), generation),
                                             std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    unlock_writers();
}

// ---- render side -----------------------------------------------------------

// Render thread: no allocation, no locks.
void MixerChannel::take_control_changes() noexcept {
    const std::uint64_t word = gain_word_.load(std::memory_order_seq_cst);
    const std::uint32_t generation = generation_of(word);
    const std::uint32_t seen = generation_of(seen_word_);
    if (generation == seen) return;
    FadeRequest request;
    std::uint64_t seq = 0;
    // A record being written, or one newer than the word, is taken later.
    if (!fade_request_.try_read(request, seq) || request.generation > generation) return;
    if (request.generation == generation) {
        // A gain set after everything taken so far is where the fade starts;
        // otherwise it starts from the value in effect, without a jump.
        if (request.last_set > seen) {
            fade_from_ = gain_of(word);
        } else {
            fade_from_ = fading_ ? fade_value() : resting_gain_;
        }
        fade_to_ = request.to;
        fade_frames_ = request.frames;
        fade_pos_ = 0;
        fading_ = true;
    } else {
        // The newest operation set the gain directly: any fade is cancelled.
        fading_ = false;
        resting_gain_ = gain_of(word);
    }
    seen_word_ = word;
}

float MixerChannel::fade_value() const noexcept {
    if (fade_frames_ > 0 && fade_pos_ < fade_frames_) {
        const float phase = kPi * static_cast<float>(fade_pos_) / static_cast<float>(fade_frames_);
        return fade_from_ + (fade_to_ - fade_from_) * (0.5f - 0.5f * std::cos(phase));
    }
    return fade_to_;
}

// Render thread: no allocation, no locks.
float MixerChannel::peek_gain_linear() noexcept {
    take_control_changes();
    return fading_ ? fade_value() : resting_gain_;
}

// Render thread: no allocation, no locks.
void MixerChannel::advance(std::uint64_t frames) noexcept {
    take_control_changes();
    if (!fading_) return;
    const auto step = static_cast<std::int64_t>(frames);
    if (fade_frames_ > 0 && fade_pos_ + step < fade_frames_) {
        fade_pos_ += step;
        return;
    }
    if (fade_frames_ > 0) fade_pos_ = fade_frames_;
    fading_ = false;
    resting_gain_ = fade_to_;
    // Publish the resting gain only if no control operation came in since the
    // fade was taken; one that did wins and is taken at the next call.
    const std::uint64_t ended = pack(fade_to_, generation_of(seen_word_));
    std::uint64_t expected = seen_word_;
    if (gain_word_.compare_exchange_strong(expected, ended, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
        seen_word_ = ended;
    }
}

// Render thread: no allocation, no locks.
void MixerChannel::update_meter(std::uint32_t lane, const float* samples,
                                std::uint64_t count) noexcept {
    if (lane > 1) return;
    meters[lane].push_block(samples, count);
}

// Render thread: no allocation, no locks.
void MixerChannel::update_meter(std::uint32_t lane, const float* samples, std::uint64_t count,
                                MeterBatch& batch) noexcept {
    if (lane > 1) return;
    batch.add(meters[lane], samples, count);
}

// ---- meter reads -----------------------------------------------------------

MeterSnapshot MixerChannel::meter_snapshot(std::uint32_t lane) const noexcept {
    if (lane > 1) return MeterSnapshot{};
    return meters[lane].snapshot();
}

MeterSnapshot MixerChannel::meter_snapshot() const noexcept {
    return combine(meters[0].snapshot(), meters[1].snapshot());
}

MeterSnapshot MixerChannel::meter_snapshot_consume() noexcept {
    const MeterSnapshot left = meters[0].snapshot_consume_max();
    const MeterSnapshot right = meters[1].snapshot_consume_max();
    return combine(left, right);
}

}  // namespace tavrosen::audio
