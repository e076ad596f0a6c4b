#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tavrosen::audio {

// LTC frame rates by their stored codes; any other code behaves as Fps30.
enum class LTCFrameRate : std::int32_t {
    Fps24 = 0,
    Fps25 = 1,
    Fps2997 = 2,      // 30000/1001, labelled at 30 per second, no drop frame
    Fps2997Drop = 3,  // 30000/1001 with drop-frame labels
    Fps30 = 4,
};

// Frames per second of a rate (30000/1001 for both 29.97 rates).
double frame_rate_value(LTCFrameRate rate) noexcept;

// A frame label.
struct LTCTimecode {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
    std::uint32_t seconds = 0;
    std::uint32_t frames = 0;
};

// Renders SMPTE linear timecode (80-bit frames, biphase mark) for a play
// position plus an offset, block by block. It runs freely between blocks
// and resynchronises only on a real discontinuity: a jump of the position to
// another frame, a new offset, or a reset.
class LTCGenerator {
public:
    static constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};

    LTCGenerator();

    // Sample rate, frame rate, offset and amplitude (clamped to 0..1); then
    // as reset with the offset.
    void configure(std::uint32_t sample_rate_hz, LTCFrameRate rate, std::chrono::nanoseconds offset,
                   float amplitude);
    // Forgets the running frame; the next block resynchronises.
    void reset(std::chrono::nanoseconds offset) noexcept;
    void reset(std::int64_t offset_ns) noexcept { reset(std::chrono::nanoseconds(offset_ns)); }

    // Fills out with the code for the time position_ns + offset_ns (silence
    // while that is negative). Render thread: no allocation, no locks.
    void render_block(float* out, std::uint64_t count, std::int64_t position_ns) noexcept;

    // The 80 bits of a real frame number (counted from timecode zero).
    void build_frame_bits(std::uint64_t frame_number) noexcept;
    // Bit i (0 is sent first) of the current frame.
    bool get_bit(std::uint64_t index) const noexcept;
    // The label of a real frame number, as build_frame_bits writes it.
    LTCTimecode timecode_for_frame(std::uint64_t frame_number) const noexcept;

    double samples_per_bit() const noexcept { return samples_per_bit_; }
    std::uint64_t frame_number() const noexcept { return frame_number_; }
    const std::array<std::uint8_t, 10>& bits() const noexcept { return bits_; }

    // Added to the position; the owning cue writes it before every block.
    std::int64_t offset_ns = 0;

private:
    void resync(std::int64_t time_ns) noexcept;

    std::uint32_t sample_rate_ = 48000;
    LTCFrameRate rate_ = LTCFrameRate::Fps30;
    double frame_seconds_ = 1.0 / 30.0;
    double samples_per_bit_ = 20.0;
    float amplitude_ = 0.5f;
    std::uint64_t frame_number_ = kNoFrame;
    std::array<std::uint8_t, 10> bits_{};
    double frame_pos_ = 0.0;
    double bit_pos_ = 0.0;
    std::uint64_t bit_index_ = 0;
    float level_ = 1.0f;
    bool mid_done_ = true;
    // Where the next block is expected to start, and the offset last used.
    double expected_position_ns_ = 0.0;
    std::int64_t last_offset_ns_ = 0;
};

}  // namespace tavrosen::audio
