/*
 * Measures one channel of audio block by block: smoothed peak and RMS, held maxima and, when
 * enabled, true peak and K-weighted loudness over two sliding windows. The feeder side keeps its
 * running state in plain members and publishes results through relaxed atomics, which snapshots
 * read from other threads. Settings travel the other way: configure stores the smoothing
 * coefficients as atomics and publishes the K-weighting setup as one unit, which the feeder picks
 * up at the start of a block.
 */
#include "audio/level_meter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "audio/gain.h"

namespace tavrosen::audio {

namespace {

// Share of the old value kept per sample, so that a step is about 63% closed after time_ms. At
// 48000 Hz and 1 ms this is exp(-1/48), about 0.979. A time of zero or less gives 0, and the
// envelope then follows its input at once.
float one_pole_coeff(std::uint32_t rate_hz, float time_ms) {
    if (time_ms <= 0.0f) return 0.0f;
    return std::exp(-1.0f / (static_cast<float>(rate_hz) * time_ms * 0.001f));
}

// Rounds to the nearest frame, because 0.4 has no exact binary form and plain truncation could
// land one frame short. 0.4 s at 44100 Hz gives 17640.
std::uint64_t window_length(double seconds, std::uint32_t rate_hz) {
    return static_cast<std::uint64_t>(std::floor(seconds * rate_hz + 0.5));
}

// Raises a held maximum; retries only while the new value is still higher.
void raise_max(std::atomic<float>& held, float value) noexcept {
    float seen = held.load(std::memory_order_relaxed);
    // A failed exchange reloads seen. If snapshot_consume_max clears the maximum in between, the
    // value is compared with the cleared level and still gets stored.
    while (value > seen && !held.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// A corrupt sample (NaN or infinity) counts as silence, so one bad block
// cannot leave an envelope stuck for the rest of the run.
inline float finite_or_zero(float x) noexcept { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

}  // namespace

// ---- LoudnessWindow --------------------------------------------------------

// Render thread: no allocation, no locks.
void Meter::LoudnessWindow::push(float block_sum, std::uint32_t frames) noexcept {
    if (frames == 0) return;
    // In a full ring head points at the oldest entry, which must leave the totals before it is
    // overwritten below.
    if (count == kCapacity) {
        sum -= block_sums[head];
        total_frames -= block_lengths[head];
    } else {
        ++count;
    }
    block_sums[head] = block_sum;
    block_lengths[head] = frames;
    head = (head + 1) % kCapacity;
    sum += block_sum;
    total_frames += frames;
    // Keep the fewest newest blocks that still cover the window.
    while (count >= 2 && total_frames > window_frames) {
        // Adding kCapacity first keeps the unsigned subtraction from wrapping below zero when the
        // entries run across the end of the arrays.
        const std::uint64_t oldest = (head + kCapacity - count) % kCapacity;
        // Dropping the oldest block must not uncover the window. With 19200 window frames and
        // blocks of 1024, 19 blocks (19456) stay, since 18 would cover only 18432.
        if (total_frames - block_lengths[oldest] < window_frames) break;
        sum -= block_sums[oldest];
        total_frames -= block_lengths[oldest];
        --count;
    }
}

float Meter::LoudnessWindow::mean() const noexcept {
    // An empty window reads as 0 instead of dividing by zero. The clamp below catches a sum that
    // repeated adding and subtracting has rounded to just under zero.
    if (total_frames == 0) return 0.0f;
    return static_cast<float>(std::max(sum, 0.0) / static_cast<double>(total_frames));
}

// Keeps window_frames, so the window goes on with the same length. Old array entries may stay, as
// count = 0 puts them out of use.
void Meter::LoudnessWindow::clear() noexcept {
    head = 0;
    count = 0;
    sum = 0.0;
    total_frames = 0;
}

// ---- Meter: control side ---------------------------------------------------

Meter::Meter()
    : attack_coeff_(one_pole_coeff(48000, 1.0f)),
      release_coeff_(one_pole_coeff(48000, 300.0f)),
      rms_alpha_(1.0f - one_pole_coeff(48000, 300.0f)),
      kw_setup_(KWeightingSetup{k_weighting_coefficients(48000), window_length(0.4, 48000),
                                window_length(3.0, 48000)}),
      k_filter_(48000) {
    // These match the setup published above and the rate of k_filter_, so the feeder's own state
    // is consistent before its first sync.
    momentary_.window_frames = window_length(0.4, 48000);
    short_term_.window_frames = window_length(3.0, 48000);
}

void Meter::configure(std::uint32_t rate_hz, float attack_ms, float release_ms,
                      float rms_window_ms) {
    attack_coeff_.store(one_pole_coeff(rate_hz, attack_ms), std::memory_order_relaxed);
    release_coeff_.store(one_pole_coeff(rate_hz, release_ms), std::memory_order_relaxed);
    rms_alpha_.store(1.0f - one_pole_coeff(rate_hz, rms_window_ms), std::memory_order_relaxed);
    // The K-weighting setup depends on the rate alone, so a change of times only ends here and
    // leaves the feeder nothing to reload.
    if (rate_hz == kw_rate_.load(std::memory_order_relaxed)) return;
    kw_rate_.store(rate_hz, std::memory_order_relaxed);
    // Coefficients and window lengths go out together, so the feeder cannot pair the filter of one
    // rate with the windows of another.
    kw_setup_.write(KWeightingSetup{k_weighting_coefficients(rate_hz), window_length(0.4, rate_hz),
                                    window_length(3.0, rate_hz)});
}

// The fields are loaded one by one and may stem from neighbouring blocks. With true peak off, the
// sample peak stands in for it; with loudness off, the loudness fields keep their defaults.
MeterSnapshot Meter::snapshot() const noexcept {
    MeterSnapshot s;
    s.peak_db = peak_db_.load(std::memory_order_relaxed);
    s.rms_db = rms_db_.load(std::memory_order_relaxed);
    s.peak_max_db = peak_max_db_.load(std::memory_order_relaxed);
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_db = true_peak_db_.load(std::memory_order_relaxed);
        s.true_peak_max_db = true_peak_max_db_.load(std::memory_order_relaxed);
    } else {
        s.true_peak_db = s.peak_db;
        s.true_peak_max_db = s.peak_max_db;
    }
    if (loudness_enabled.load(std::memory_order_relaxed)) {
        s.kw_ms = kw_ms_.load(std::memory_order_relaxed);
        s.kw_ms_s = kw_ms_s_.load(std::memory_order_relaxed);
    }
    return s;
}

MeterSnapshot Meter::snapshot_consume_max() noexcept {
    MeterSnapshot s = snapshot();
    // Reading and clearing in one exchange means a maximum raised after the snapshot above is
    // returned here, not lost.
    s.peak_max_db = peak_max_db_.exchange(kSilenceDb, std::memory_order_relaxed);
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_max_db = true_peak_max_db_.exchange(kSilenceDb, std::memory_order_relaxed);
    } else {
        // Takes the value just consumed, since the one snapshot() copied may already be out of
        // date.
        s.true_peak_max_db = s.peak_max_db;
    }
    return s;
}

// Writes the feeder's plain members, so it must not run while a block is being pushed.
// Coefficients and window lengths are kept.
void Meter::reset() noexcept {
    peak_env_ = 0.0f;
    mean_square_ = 0.0f;
    detector_.reset();
    true_peak_env_ = 0.0f;
    k_filter_.reset();
    momentary_.clear();
    short_term_.clear();
    peak_db_.store(kSilenceDb, std::memory_order_relaxed);
    rms_db_.store(kSilenceDb, std::memory_order_relaxed);
    peak_max_db_.store(kSilenceDb, std::memory_order_relaxed);
    true_peak_db_.store(kSilenceDb, std::memory_order_relaxed);
    true_peak_max_db_.store(kSilenceDb, std::memory_order_relaxed);
    kw_ms_.store(0.0f, std::memory_order_relaxed);
    kw_ms_s_.store(0.0f, std::memory_order_relaxed);
}

// ---- Meter: feeder side ----------------------------------------------------

// Render thread: no allocation, no locks.
void Meter::sync_k_weighting() noexcept {
    if (kw_setup_.sequence() == kw_setup_seen_) return;
    KWeightingSetup setup;
    std::uint64_t seq = 0;
    // A configure caught mid-write is taken at a later block.
    if (!kw_setup_.try_read(setup, seq)) return;
    // Blocks already in the windows stay and count with their old lengths; the next push trims
    // them to the new window.
    k_filter_.set_coefficients(setup.coefficients);
    momentary_.window_frames = setup.momentary_frames;
    short_term_.window_frames = setup.short_term_frames;
    kw_setup_seen_ = seq;
}

// Render thread: no allocation, no locks.
template <bool TruePeak, bool Loudness>
void Meter::push_strided(const float* samples, std::uint64_t count, std::uint64_t step) noexcept {
    // Loaded once, so a configure during the block takes effect from the next one.
    const float attack = attack_coeff_.load(std::memory_order_relaxed);
    const float release = release_coeff_.load(std::memory_order_relaxed);
    const float alpha = rms_alpha_.load(std::memory_order_relaxed);
    const float attack_in = 1.0f - attack;
    const float release_in = 1.0f - release;
    const float keep = 1.0f - alpha;

    float peak_env = peak_env_;
    float mean_square = mean_square_;
    float true_peak_env = true_peak_env_;
    float block_peak = 0.0f;
    float block_true_peak = 0.0f;
    float block_sum = 0.0f;

    for (std::uint64_t i = 0; i < count; ++i) {
        const float x = finite_or_zero(samples[i * step]);
        if constexpr (TruePeak) {
            const float t = detector_.process(x);
            block_true_peak = std::max(block_true_peak, t);
            // Attack applies while the input is above the envelope, release otherwise. With attack
            // 0.979, an envelope of 0.5 and an input of 1.0 give about 0.51.
            const bool rising = t > true_peak_env;
            true_peak_env = (rising ? attack : release) * true_peak_env +
                            (rising ? attack_in : release_in) * t;
        }
        if constexpr (Loudness) {
            const float y = k_filter_.process(x);
            block_sum += y * y;
        }
        const float a = std::fabs(x);
        block_peak = std::max(block_peak, a);
        const bool rising = a > peak_env;
        peak_env = (rising ? attack : release) * peak_env + (rising ? attack_in : release_in) * a;
        mean_square = keep * mean_square + alpha * (x * x);
    }

    peak_env_ = peak_env;
    mean_square_ = mean_square;
    peak_db_.store(meter_level_db(peak_env), std::memory_order_relaxed);
    rms_db_.store(meter_level_db(std::sqrt(mean_square)), std::memory_order_relaxed);
    // The maximum takes the raw block peak, not the envelope, so a click of one sample is held at
    // full height although the envelope barely moves.
    raise_max(peak_max_db_, meter_level_db(block_peak));
    if constexpr (TruePeak) {
        true_peak_env_ = true_peak_env;
        true_peak_db_.store(meter_level_db(true_peak_env), std::memory_order_relaxed);
        raise_max(true_peak_max_db_, meter_level_db(block_true_peak));
    }
    if constexpr (Loudness) {
        // Window entries hold u32 lengths; blocks are a few thousand frames.
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
        // Sums are pushed with their frame counts rather than as means, so blocks of different
        // lengths weigh in by duration.
        momentary_.push(block_sum, frames);
        short_term_.push(block_sum, frames);
        kw_ms_.store(momentary_.mean(), std::memory_order_relaxed);
        kw_ms_s_.store(short_term_.mean(), std::memory_order_relaxed);
    }
}

// Render thread: no allocation, no locks.
void Meter::push_block(const float* samples, std::uint64_t count) noexcept {
    push_interleaved(samples, count, 1, 0);
}

// Render thread: no allocation, no locks.
void Meter::push_interleaved(const float* samples, std::uint64_t count, std::uint32_t step,
                             std::uint32_t index) noexcept {
    // Returns before touching state, so an empty block leaves the last readings standing instead
    // of decaying them.
    if (samples == nullptr || count == 0 || step == 0) return;
    // Channel index of step interleaved ones: step 2, index 1 reads samples 1, 3, 5. The caller
    // keeps index below step and provides count whole frames.
    const float* first = samples + index;
    const bool true_peak = true_peak_enabled.load(std::memory_order_relaxed);
    const bool loudness = loudness_enabled.load(std::memory_order_relaxed);
    // Setups published while loudness is off are picked up by the first block after it is switched
    // on.
    if (loudness) sync_k_weighting();
    // Both flags were read once, so they hold for the whole block and the sample loop carries no
    // test for them. A measurement that is off keeps its state frozen and resumes from there.
    if (true_peak) {
        if (loudness) push_strided<true, true>(first, count, step);
        else push_strided<true, false>(first, count, step);
    } else {
        if (loudness) push_strided<false, true>(first, count, step);
        else push_strided<false, false>(first, count, step);
    }
}

}  // namespace tavrosen::audio
