#include "audio/dsp/ltc_generator.h"

#include <algorithm>
#include <cmath>

namespace tavrosen::audio {

namespace {

struct RateInfo {
    std::uint64_t numerator;    // frames per second = numerator / denominator
    std::uint64_t denominator;
    std::uint32_t labels;       // frame labels per second
    bool drop;
};

RateInfo rate_info(LTCFrameRate rate) noexcept {
    switch (rate) {
        case LTCFrameRate::Fps24: return {24, 1, 24, false};
        case LTCFrameRate::Fps25: return {25, 1, 25, false};
        case LTCFrameRate::Fps2997: return {30000, 1001, 30, false};
        case LTCFrameRate::Fps2997Drop: return {30000, 1001, 30, true};
        default: return {30, 1, 30, false};
    }
}

void set_bit(std::array<std::uint8_t, 10>& bits, unsigned index, bool on) noexcept {
    if (on) bits[index / 8] = static_cast<std::uint8_t>(bits[index / 8] | (1u << (index % 8)));
}

void put_bcd(std::array<std::uint8_t, 10>& bits, unsigned first, unsigned width, unsigned value) noexcept {
    for (unsigned i = 0; i < width; ++i) set_bit(bits, first + i, (value >> i) & 1u);
}

}  // namespace

double frame_rate_value(LTCFrameRate rate) noexcept {
    const RateInfo info = rate_info(rate);
    return static_cast<double>(info.numerator) / static_cast<double>(info.denominator);
}

LTCGenerator::LTCGenerator() = default;

void LTCGenerator::configure(std::uint32_t sample_rate_hz, LTCFrameRate rate,
                             std::chrono::nanoseconds offset, float amplitude) {
    sample_rate_ = sample_rate_hz;
    rate_ = rate;
    frame_seconds_ = 1.0 / frame_rate_value(rate);
    samples_per_bit_ = static_cast<double>(sample_rate_hz) * frame_seconds_ / 80.0;
    amplitude_ = std::clamp(amplitude, 0.0f, 1.0f);
    reset(offset);
}

void LTCGenerator::reset(std::chrono::nanoseconds offset) noexcept {
    offset_ns = offset.count();
    last_offset_ns_ = offset_ns;
    frame_number_ = kNoFrame;
    bits_.fill(0);
    frame_pos_ = 0.0;
    bit_pos_ = 0.0;
    bit_index_ = 0;
    level_ = 1.0f;
    mid_done_ = true;
}

LTCTimecode LTCGenerator::timecode_for_frame(std::uint64_t frame_number) const noexcept {
    const RateInfo info = rate_info(rate_);
    std::uint64_t n = frame_number;
    if (info.drop) {
        // Labels 0 and 1 of every minute are skipped, except each tenth minute.
        const std::uint64_t d = n / 17982;
        const std::uint64_t m = n % 17982;
        n += 18 * d;
        if (m >= 2) n += 2 * ((m - 2) / 1798);
    }
    const std::uint64_t s = n / info.labels;
    LTCTimecode tc;
    tc.frames = static_cast<std::uint32_t>(n % info.labels);
    tc.seconds = static_cast<std::uint32_t>(s % 60);
    tc.minutes = static_cast<std::uint32_t>((s / 60) % 60);
    tc.hours = static_cast<std::uint32_t>((s / 3600) % 24);
    return tc;
}

// Render thread: no allocation, no locks.
void LTCGenerator::build_frame_bits(std::uint64_t frame_number) noexcept {
    const LTCTimecode tc = timecode_for_frame(frame_number);
    bits_.fill(0);
    put_bcd(bits_, 0, 4, tc.frames % 10);
    put_bcd(bits_, 8, 2, tc.frames / 10);
    set_bit(bits_, 10, rate_ == LTCFrameRate::Fps2997Drop);
    put_bcd(bits_, 16, 4, tc.seconds % 10);
    put_bcd(bits_, 24, 3, tc.seconds / 10);
    put_bcd(bits_, 32, 4, tc.minutes % 10);
    put_bcd(bits_, 40, 3, tc.minutes / 10);
    put_bcd(bits_, 48, 4, tc.hours % 10);
    put_bcd(bits_, 56, 2, tc.hours / 10);
    bits_[8] = 0xFC;  // sync word, bits 64..79: 0011 1111 1111 1101
    bits_[9] = 0xBF;
    // An even number of zeros in the frame makes every frame start on the
    // same level.
    unsigned ones = 0;
    for (std::uint8_t byte : bits_) ones += static_cast<unsigned>(__builtin_popcount(byte));
    if (ones % 2 != 0) set_bit(bits_, rate_ == LTCFrameRate::Fps25 ? 59 : 27, true);
}

bool LTCGenerator::get_bit(std::uint64_t index) const noexcept {
    if (index >= 80) return false;
    return ((bits_[index / 8] >> (index % 8)) & 1u) != 0;
}

namespace {

// The frame a time falls into and the time since that frame began, in exact
// integer arithmetic with the rational rate. Positions arrive truncated to
// whole nanoseconds; the instant they stand for lies up to 1 ns later, so a
// block starting exactly on a frame boundary lands in the frame that begins
// there (a float division would put it at the end of the previous one).
struct FramePosition {
    std::uint64_t frame;
    double samples_into_frame;
};

FramePosition frame_position(std::int64_t time_ns, const RateInfo& info,
                             std::uint32_t sample_rate_hz) noexcept {
    const auto t = static_cast<unsigned __int128>(time_ns) + 1;
    const unsigned __int128 scaled = t * info.numerator;
    const unsigned __int128 frame_ns = static_cast<unsigned __int128>(info.denominator) * 1000000000u;
    const auto remainder = static_cast<double>(scaled % frame_ns);
    return {static_cast<std::uint64_t>(scaled / frame_ns),
            remainder * sample_rate_hz / (static_cast<double>(info.numerator) * 1e9)};
}

}  // namespace

// Render thread: no allocation, no locks.
void LTCGenerator::resync(std::int64_t time_ns) noexcept {
    const FramePosition at = frame_position(time_ns, rate_info(rate_), sample_rate_);
    frame_number_ = at.frame;
    build_frame_bits(at.frame);
    frame_pos_ = at.samples_into_frame;
    bit_index_ = std::min<std::uint64_t>(79, static_cast<std::uint64_t>(frame_pos_ / samples_per_bit_));
    bit_pos_ = frame_pos_ - static_cast<double>(bit_index_) * samples_per_bit_;
    mid_done_ = bit_pos_ >= samples_per_bit_ / 2.0;
    level_ = 1.0f;
}

// Render thread: no allocation, no locks.
void LTCGenerator::render_block(float* out, std::uint64_t count, std::int64_t position_ns) noexcept {
    if (out == nullptr || count == 0) return;
    const std::int64_t time_ns = position_ns + offset_ns;
    if (samples_per_bit_ <= 0.0 || time_ns < 0) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    const double half_sample_ns = 0.5e9 / sample_rate_;
    const bool continuous =
        std::fabs(static_cast<double>(position_ns) - expected_position_ns_) <= half_sample_ns;
    if (frame_number_ == kNoFrame || offset_ns != last_offset_ns_) {
        resync(time_ns);
    } else if (!continuous) {
        // A jump: resynchronise when it left the frame being produced.
        if (frame_position(time_ns, rate_info(rate_), sample_rate_).frame != frame_number_) {
            resync(time_ns);
        }
    }
    last_offset_ns_ = offset_ns;
    expected_position_ns_ = static_cast<double>(position_ns) + static_cast<double>(count) * 1e9 / sample_rate_;

    const double spb = samples_per_bit_;
    const double half = spb / 2.0;
    const float amplitude = amplitude_;
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = level_ * amplitude;
        frame_pos_ += 1.0;
        bit_pos_ += 1.0;
        if (!mid_done_ && bit_pos_ >= half) {
            if (get_bit(bit_index_)) level_ = -level_;
            mid_done_ = true;
        }
        if (bit_pos_ >= spb) {
            bit_pos_ -= spb;
            level_ = -level_;
            mid_done_ = false;
            if (++bit_index_ == 80) {
                bit_index_ = 0;
                ++frame_number_;
                build_frame_bits(frame_number_);
                frame_pos_ = 0.0;
            }
        }
    }
}

}  // namespace tavrosen::audio
