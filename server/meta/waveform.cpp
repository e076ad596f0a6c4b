/*
 * Decodes a file once, piece by piece, and sends the samples two ways: all frames go to the bucket
 * collector, whose frame count is also the read position, and those inside the window go to one
 * meter per channel. The meters are sampled at 100 ms steps into blocks, which are gated into a
 * single loudness after the last read. A file that cannot be opened, one without frames and an
 * exception all end in a result whose ok is false.
 */
#include "meta/waveform.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

#include "base/logger.h"
#include "audio/decode/channel_map.h"
#include "audio/decode/decoder.h"
#include "audio/decode/soundfont.h"
#include "audio/dsp/level_meter.h"
#include "meta/loudness_gating.h"
#include "meta/waveform_buckets.h"

namespace tavrosen::meta {

namespace {

constexpr std::uint64_t kPieceFrames = 4096;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// ceil(max(0, ms) × rate / 1000) without overflow; beyond 64 bits: no limit.
std::uint64_t window_frame(std::int64_t ms, std::uint32_t rate) {
    const unsigned __int128 product = static_cast<unsigned __int128>(std::max<std::int64_t>(0, ms)) * rate;
    // Adding 999 rounds up: 1 ms at 44100 Hz is 45 frames, not 44. The product needs at most 95
    // bits, so the sum cannot overflow either.
    const unsigned __int128 frame = (product + 999) / 1000;
    return frame > kNoLimit ? kNoLimit : static_cast<std::uint64_t>(frame);
}

// Meters the window's frames, one gating block at every 100 ms of metered
// audio from the fourth on (each covering the last 400 ms).
class LoudnessAnalysis {
public:
    LoudnessAnalysis(std::uint32_t channels, std::uint32_t rate) : rate_(rate), meters_(channels) {
        std::vector<audio::Channel> map(channels, audio::Channel::None);
        audio::standard_channel_map(channels, map);
        for (std::uint32_t c = 0; c < channels; ++c) {
            meters_[c] = std::make_unique<audio::Meter>();
            meters_[c]->configure(rate, 1.0f, 300.0f, 300.0f);
            meters_[c]->true_peak_enabled = true;
            meters_[c]->set_loudness_enabled(true);
            weights_.push_back(loudness_channel_weight(map[c]));
        }
        // Set here rather than in the member initialiser, since push() needs a boundary ahead of
        // metered_ from its first call.
        next_boundary_ = boundary(1);
    }

    // Interleaved frames that lie inside the window.
    void push(const float* frames, std::uint64_t count) {
        const auto channels = static_cast<std::uint32_t>(meters_.size());
        while (count > 0) {
            // Stops at the boundary so that a block is read exactly there. At 48000 Hz the first
            // boundary is 4800: after a piece of 4096 frames, the next is split into 704 and 3392.
            const std::uint64_t take = std::min(count, next_boundary_ - metered_);
            for (std::uint32_t c = 0; c < channels; ++c) meters_[c]->push_interleaved(frames, take, channels, c);
            frames += take * channels;
            count -= take;
            metered_ += take;
            if (metered_ == next_boundary_) {
                if (boundary_index_ >= 4) record_block();
                next_boundary_ = boundary(++boundary_index_);
            }
        }
    }

    std::uint64_t metered() const { return metered_; }

    // A window shorter than 400 ms has recorded no block, so it has a true peak but no loudness.
    std::optional<double> integrated_lufs() const { return gated_loudness_lufs(blocks_); }

    // Flushes the interpolator so the last samples count, then the highest
    // true peak of any channel.
    double true_peak_dbtp() {
        // These zeros bypass push(), so they neither advance metered_ nor add a block, but they
        // stay in the meters: call this only after the last real frames.
        const float zeros[audio::TruePeakDetector::kHistoryLength] = {};
        double peak = -120.0;
        for (auto& meter : meters_) {
            meter->push_block(zeros, audio::TruePeakDetector::kHistoryLength);
            peak = std::max(peak, static_cast<double>(meter->snapshot().true_peak_max_db));
        }
        return peak;
    }

private:
    // Rounds up, and works from n each time so that rounding does not add up: at 11025 Hz the
    // boundaries are 1103, 2205, 3308.
    std::uint64_t boundary(std::uint64_t n) const { return (n * rate_ + 9) / 10; }

    void record_block() {
        double z = 0.0;
        for (std::size_t c = 0; c < meters_.size(); ++c) z += weights_[c] * meters_[c]->snapshot().kw_ms;
        blocks_.push_back(z);
    }

    std::uint32_t rate_;
    std::vector<std::unique_ptr<audio::Meter>> meters_;
    std::vector<double> weights_;
    std::vector<double> blocks_;
    std::uint64_t metered_ = 0;
    std::uint64_t boundary_index_ = 1;
    std::uint64_t next_boundary_ = 0;
};

Waveform analyse(const std::filesystem::path& path, std::uint32_t requested_buckets,
                 std::optional<std::int64_t> window_start_ms, std::optional<std::int64_t> window_end_ms) {
    Waveform result;
    const std::uint32_t buckets = waveform_bucket_count(requested_buckets);

    // A MIDI file renders here at full speed: on a font of its own, so it
    // never takes turns with the cues that play on the shared one.
    const audio::PrivateSoundFontScope own_font;
    audio::Decoder decoder;
    if (decoder.init_file(path, audio::decoder_config(0, 0)) != audio::Result::Success) {
        Logger::warn("compute_waveform: cannot decode '{}'", path.string());
        return result;
    }
    const audio::DataFormat format = decoder.format();
    // The fallbacks keep the channel count and the rate above zero; they size the buffer and
    // divide the frame count below.
    const std::uint32_t channels = format.channels == 0 ? 2 : format.channels;
    const std::uint32_t rate = format.sample_rate == 0 ? 48000 : format.sample_rate;
    const std::uint64_t start = window_start_ms ? window_frame(*window_start_ms, rate) : 0;
    const std::uint64_t end = window_end_ms ? window_frame(*window_end_ms, rate) : kNoLimit;

    LoudnessAnalysis loudness(channels, rate);
    // The total length is not asked for beforehand: fine takes frames as they come and is reduced
    // to the wanted bucket count after the loop.
    FineBuckets fine(channels, waveform_fine_bucket_count(requested_buckets));
    std::vector<float> piece(kPieceFrames * channels);
    for (;;) {
        std::uint64_t got = 0;
        const audio::Result r = decoder.read(piece.data(), kPieceFrames, got);
        got = std::min(got, kPieceFrames);
        if (got > 0) {
            const std::uint64_t first = fine.frames();
            // Cuts the window to this piece. With start 5000, end 6000 and a piece covering 4096
            // to 8192, lo is 5000 and hi 6000, so 1000 frames are metered from offset 904. An end
            // before the start gives hi equal to lo, and nothing is metered.
            const std::uint64_t lo = std::clamp(start, first, first + got);
            const std::uint64_t hi = std::clamp(end, lo, first + got);
            if (hi > lo) loudness.push(piece.data() + (lo - first) * channels, hi - lo);
            fine.add(piece.data(), got);
        }
        // Checked after the frames are used, because a read may deliver its last frames together
        // with a result other than Success.
        if (r != audio::Result::Success || got == 0) break;
    }
    decoder.uninit();

    const std::uint64_t frames = fine.frames();
    if (frames == 0) {
        Logger::warn("compute_waveform: zero-length file '{}'", path.string());
        return result;
    }
    // Without metered frames the -120 starting value could pass for a measurement, so the field
    // stays absent.
    if (loudness.metered() > 0) result.true_peak_dbtp = loudness.true_peak_dbtp();
    result.integrated_lufs = loudness.integrated_lufs();
    result.channels = fine.output(buckets);
    result.bucket_count = buckets;
    result.sample_rate = rate;
    result.source_channels = channels;
    result.duration_ms = static_cast<std::int64_t>(frames * 1000 / rate);
    result.ok = true;
    return result;
}

}  // namespace

Waveform compute_waveform(const std::filesystem::path& path, std::uint32_t requested_buckets,
                          std::optional<std::int64_t> window_start_ms, std::optional<std::int64_t> window_end_ms) {
    try {
        return analyse(path, requested_buckets, window_start_ms, window_end_ms);
    } catch (const std::exception& e) {
        Logger::error("compute_waveform: '{}' failed: {}", path.string(), e.what());
    } catch (...) {
        Logger::error("compute_waveform: '{}' failed", path.string());
    }
    // A fresh result, so nothing half filled gets out.
    return Waveform{};
}

}  // namespace tavrosen::meta
