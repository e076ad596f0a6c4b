#include "audio/decode/rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

namespace tavrosen::audio {

namespace {

// High quality (20-bit precision), linear phase: 44.1 kHz material keeps
// its band to 21.0 kHz (-3 dB) with images below -130 dB. Very high quality
// sounds no different there but holds 343 KiB of state per stereo converter
// against 219 KiB, which a show of a thousand primed 44.1 kHz cues pays.
constexpr unsigned long kQuality = SOXR_HQ;
constexpr std::uint64_t kInputFrames = 1024;
constexpr std::uint64_t kScratchFrames = 1024;
// Source frames decoded before a seek target so that the filter starts from
// real history: beyond the filter's half length at every rate pair up to
// the factor applied below.
constexpr std::uint64_t kSeekRunUpFrames = 1024;

soxr_t make_converter(const DataFormat& f, std::uint32_t out_rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(kQuality, 0);
    // One thread: a cue's decoding has its own worker.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t state = soxr_create(static_cast<double>(f.sample_rate), static_cast<double>(out_rate), f.channels, &error,
                               &io, &quality, &runtime);
    if (error != nullptr && state != nullptr) {
        soxr_delete(state);
        return nullptr;
    }
    return state;
}

using u128 = unsigned __int128;

}  // namespace

std::unique_ptr<RateConverter> RateConverter::create(std::unique_ptr<DataSource> source, std::uint32_t out_rate,
                                                     Result& result) {
    const DataFormat f = source ? source->format() : DataFormat{};
    if (!source || f.channels == 0 || f.sample_rate == 0 || out_rate == 0) {
        result = Result::InvalidArgs;
        return nullptr;
    }
    soxr_t state = make_converter(f, out_rate);
    if (state == nullptr) {
        result = Result::OutOfMemory;
        return nullptr;
    }
    std::unique_ptr<RateConverter> converter(new (std::nothrow) RateConverter(std::move(source), out_rate, state));
    if (!converter) {
        soxr_delete(state);
        result = Result::OutOfMemory;
        return nullptr;
    }
    result = Result::Success;
    return converter;
}

RateConverter::RateConverter(std::unique_ptr<DataSource> source, std::uint32_t out_rate, soxr* state)
    : source_(std::move(source)),
      state_(state),
      channels_(source_->format().channels),
      in_rate_(source_->format().sample_rate),
      out_rate_(out_rate) {
    const std::uint64_t g = std::gcd<std::uint64_t>(in_rate_, out_rate_);
    grid_in_ = in_rate_ / g;
    grid_out_ = out_rate_ / g;
    input_.resize(kInputFrames * channels_);
    scratch_.resize(kScratchFrames * channels_);
}

RateConverter::~RateConverter() { soxr_delete(state_); }

DataFormat RateConverter::format() const { return DataFormat{channels_, out_rate_}; }

std::uint64_t RateConverter::out_frames_for(std::uint64_t in_frames) const {
    const u128 scaled = static_cast<u128>(in_frames) * out_rate_;
    const u128 frames = (scaled + in_rate_ - 1) / in_rate_;
    return frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(frames);
}

Result RateConverter::cursor(std::uint64_t& frame) const {
    frame = out_next_ + skip_;
    return Result::Success;
}

Result RateConverter::length(std::uint64_t& frames) const {
    std::uint64_t in_frames = 0;
    const Result r = source_->length(in_frames);
    if (r != Result::Success) return r;
    frames = out_frames_for(in_frames);
    return Result::Success;
}

// Moves the unconsumed input to the front and reads more behind it.
Result RateConverter::refill() {
    const std::uint64_t kept = input_frames_ - input_offset_;
    if (kept > 0 && input_offset_ > 0)
        std::memmove(input_.data(), input_.data() + input_offset_ * channels_, kept * channels_ * sizeof(float));
    input_offset_ = 0;
    input_frames_ = kept;
    if (kept == kInputFrames) return Result::Error;  // the converter takes nothing: never expected

    std::uint64_t got = 0;
    const Result r = source_->read(input_.data() + kept * channels_, kInputFrames - kept, got);
    input_frames_ += got;
    source_next_ += got;
    if (r == Result::AtEnd || (r == Result::Success && got == 0)) {
        input_ended_ = true;
        end_out_ = out_frames_for(source_next_);
        return Result::Success;
    }
    return r;
}

Result RateConverter::read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) {
    frames_read = 0;
    while (frames_read < frame_count) {
        if (input_ended_ && out_next_ >= end_out_) break;
        if (input_offset_ == input_frames_ && !input_ended_) {
            const Result r = refill();
            if (r != Result::Success) return r;
            continue;
        }

        float* dst = nullptr;
        std::uint64_t room = 0;
        if (skip_ > 0) {
            dst = scratch_.data();
            room = std::min(skip_, kScratchFrames);
        } else if (out == nullptr) {
            dst = scratch_.data();
            room = std::min(frame_count - frames_read, kScratchFrames);
        } else {
            dst = out + frames_read * channels_;
            room = frame_count - frames_read;
        }
        if (input_ended_) room = std::min(room, end_out_ - out_next_);

        // Once the source has ended and its last frames are in, a null input
        // asks the converter for its tail.
        const std::uint64_t pending = input_frames_ - input_offset_;
        std::size_t used = 0, made = 0;
        const soxr_error_t error =
            pending > 0 ? soxr_process(state_, input_.data() + input_offset_ * channels_, pending, &used, dst, room, &made)
                        : soxr_process(state_, nullptr, 0, nullptr, dst, room, &made);
        if (error != nullptr) return Result::Error;
        input_offset_ += used;
        std::uint64_t produced = made;

        if (produced == 0 && used == 0) {
            if (!input_ended_) {
                const Result r = refill();
                if (r != Result::Success) return r;
                continue;
            }
            // The converter's tail is out; the exact length may want one
            // frame more than it gives.
            produced = std::min(room, end_out_ - out_next_);
            if (produced == 0) break;
            std::fill_n(dst, produced * channels_, 0.0f);
        }
        out_next_ += produced;
        if (skip_ > 0)
            skip_ -= produced;
        else
            frames_read += produced;
    }
    return frames_read > 0 ? Result::Success : Result::AtEnd;
}

Result RateConverter::seek(std::uint64_t frame) {
    // Start on the rate grid, where an output frame falls exactly on a source
    // frame, far enough before the target for the filter to have history.
    const std::uint64_t run_up = kSeekRunUpFrames * std::max<std::uint64_t>(1, (in_rate_ + out_rate_ - 1) / out_rate_);
    const std::uint64_t run_up_steps = (run_up + grid_in_ - 1) / grid_in_;
    std::uint64_t step = frame / grid_out_;
    step = step > run_up_steps ? step - run_up_steps : 0;
    const u128 start = static_cast<u128>(step) * grid_in_;
    if (start > std::numeric_limits<std::uint64_t>::max()) return Result::BadSeek;

    if (soxr_clear(state_) != nullptr) return Result::Error;
    input_offset_ = 0;
    input_frames_ = 0;
    input_ended_ = false;
    end_out_ = 0;
    const Result r = source_->seek(static_cast<std::uint64_t>(start));
    if (r != Result::Success) {
        // Carry on from wherever the source stands now.
        std::uint64_t at = 0;
        if (source_->cursor(at) != Result::Success) at = 0;
        source_next_ = at;
        out_next_ = static_cast<std::uint64_t>(static_cast<u128>(at) * out_rate_ / in_rate_);
        skip_ = 0;
        return r;
    }
    source_next_ = static_cast<std::uint64_t>(start);
    out_next_ = step * grid_out_;
    skip_ = frame - out_next_;
    return Result::Success;
}

}  // namespace tavrosen::audio
