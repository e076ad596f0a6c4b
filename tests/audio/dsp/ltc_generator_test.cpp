/*
 * Checks the LTC generator at three levels: the bits of a frame, the label given to a frame
 * number, and the rendered square wave. Rendering is driven by a position in nanoseconds; the
 * generator adds its offset, finds the frame and either carries on with its waveform or
 * resynchronises. Tests of continuity therefore pass positions that follow on from the block
 * before, while tests of jumps break that order on purpose. Bits and labels are also checked
 * directly, without rendering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/dsp/ltc_generator.h"

namespace tavrosen::audio {
namespace {

using std::chrono::nanoseconds;
constexpr std::uint32_t kRate = 48000;
constexpr LTCFrameRate kAllRates[] = {LTCFrameRate::Fps24, LTCFrameRate::Fps25,
                                      LTCFrameRate::Fps2997, LTCFrameRate::Fps2997Drop,
                                      LTCFrameRate::Fps30};

LTCGenerator make(LTCFrameRate rate, std::int64_t offset_ns = 0) {
    LTCGenerator g;
    g.configure(kRate, rate, nanoseconds(offset_ns), 0.5f);
    return g;
}

// Renders frames in blocks the way a cue does: the position of each block
// in nanoseconds by truncating division of its first frame.
std::vector<float> render(LTCGenerator& g, std::uint64_t start_frame, std::uint64_t frames,
                          const std::vector<std::uint64_t>& block_pattern) {
    std::vector<float> out(frames);
    std::uint64_t done = 0;
    for (std::size_t b = 0; done < frames; ++b) {
        const std::uint64_t n = std::min(block_pattern[b % block_pattern.size()], frames - done);
        const std::uint64_t position = start_frame + done;
        // Truncation makes the position slightly early: frame 257 is 5354166.67 ns and is passed
        // as 5354166. The generator has to absorb this without taking it for a jump.
        g.render_block(out.data() + done, n,
                       static_cast<std::int64_t>(position * 1000000000ull / kRate));
        done += n;
    }
    return out;
}

std::string label(const LTCTimecode& tc) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", tc.hours, tc.minutes, tc.seconds, tc.frames);
    return text;
}

TEST(LTCRates, BitLengthsAtFortyEightKilohertz) {
    struct Case {
        LTCFrameRate rate;
        double samples_per_bit;
        double fps;
    };
    // A bit lasts rate / (fps * 80) samples: 48000 / (30 * 80) = 20, and 20.02 at 30000/1001 fps.
    // A value outside the enum is treated as 30 fps.
    const Case cases[] = {
        {LTCFrameRate::Fps30, 20.0, 30.0},         {LTCFrameRate::Fps25, 24.0, 25.0},
        {LTCFrameRate::Fps24, 25.0, 24.0},         {LTCFrameRate::Fps2997, 20.02, 30000.0 / 1001},
        {LTCFrameRate::Fps2997Drop, 20.02, 30000.0 / 1001},
        {static_cast<LTCFrameRate>(9), 20.0, 30.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(make(c.rate).samples_per_bit(), c.samples_per_bit, 1e-9) << static_cast<int>(c.rate);
        EXPECT_DOUBLE_EQ(frame_rate_value(c.rate), c.fps) << static_cast<int>(c.rate);
    }
}

TEST(LTCFrames, FirstFrameLayoutAtThirtyFps) {
    LTCGenerator g = make(LTCFrameRate::Fps30);
    std::vector<float> out(100);
    g.render_block(out.data(), out.size(), 0);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(g.frame_number(), 0u);
    // Frame 0 has zero in every time digit, so bits 0 to 63 would all be clear. With the 3 zeros
    // of the sync word that makes 67, an odd count; setting bit 27 brings it to 66.
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(g.get_bit(i), i == 27) << "bit " << i;
    EXPECT_EQ(g.bits()[8], 0xFC);
    EXPECT_EQ(g.bits()[9], 0xBF);
}

// Every frame holds an even number of zeros (phase correction), so the level
// at the start of each frame is the same.
TEST(LTCFrames, PhaseCorrectionKeepsZeroCountEven) {
    for (LTCFrameRate rate : kAllRates) {
        LTCGenerator g = make(rate);
        for (std::uint64_t n : {0ull, 1ull, 7ull, 1799ull, 17982ull, 123456ull, 2589407ull}) {
            g.build_frame_bits(n);
            unsigned zeros = 0;
            // The level flips at the start of every bit and once more inside a one. With 80 bits,
            // an even number of zeros means an even number of flips, so the next frame starts at
            // the same level.
            for (unsigned i = 0; i < 80; ++i) zeros += g.get_bit(i) ? 0 : 1;
            EXPECT_EQ(zeros % 2, 0u) << static_cast<int>(rate) << " frame " << n;
            // The correction bit is 59 at 25 fps and 27 at the other rates; the one not used as
            // such must stay clear.
            const unsigned other = rate == LTCFrameRate::Fps25 ? 27 : 59;
            EXPECT_FALSE(g.get_bit(other)) << static_cast<int>(rate);
            EXPECT_EQ(g.get_bit(10), rate == LTCFrameRate::Fps2997Drop) << static_cast<int>(rate);
        }
    }
}

TEST(LTCFrames, LabelsDropFrameAndWrap) {
    struct Case {
        LTCFrameRate rate;
        std::uint64_t frame;
        const char* want;
    };
    // Drop-frame skips labels 00 and 01 at each minute except every tenth, so frame 1800 is
    // 00:01:00:02. Ten minutes hold 18000 - 18 = 17982 frames and a day 144 * 17982 = 2589408,
    // where the label wraps to zero.
    const Case cases[] = {
        {LTCFrameRate::Fps2997Drop, 1799, "00:00:59:29"},
        {LTCFrameRate::Fps2997Drop, 1800, "00:01:00:02"},
        {LTCFrameRate::Fps2997Drop, 17981, "00:09:59:29"},
        {LTCFrameRate::Fps2997Drop, 17982, "00:10:00:00"},
        {LTCFrameRate::Fps2997Drop, 17983, "00:10:00:01"},
        {LTCFrameRate::Fps2997Drop, 2589407, "23:59:59:29"},
        {LTCFrameRate::Fps2997Drop, 2589408, "00:00:00:00"},
        {LTCFrameRate::Fps2997, 1800, "00:01:00:00"},
        {LTCFrameRate::Fps30, 2591999, "23:59:59:29"},
        {LTCFrameRate::Fps30, 2592000, "00:00:00:00"},
        {LTCFrameRate::Fps25, 90000, "01:00:00:00"},
        {LTCFrameRate::Fps24, 86399, "00:59:59:23"},
    };
    for (const Case& c : cases) {
        const LTCGenerator g = make(c.rate);
        EXPECT_EQ(label(g.timecode_for_frame(c.frame)), c.want) << static_cast<int>(c.rate) << " " << c.frame;
    }
}

TEST(LTCPosition, NegativeTimeIsSilenceAndOffsetShiftsLabels) {
    LTCGenerator early = make(LTCFrameRate::Fps30, -1000000000);
    // Filled with 1.0 so that silence has to be written, not just left. The time is 0.5 s - 1 s =
    // -0.5 s.
    std::vector<float> out(256, 1.0f);
    early.render_block(out.data(), out.size(), 500000000);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(early.frame_number(), LTCGenerator::kNoFrame);

    LTCGenerator hour = make(LTCFrameRate::Fps30, 3600ll * 1000000000);
    hour.render_block(out.data(), out.size(), 0);
    EXPECT_EQ(label(hour.timecode_for_frame(hour.frame_number())), "01:00:00:00");
}

TEST(LTCPosition, JumpsWithinAFrameContinueAndOthersResync) {
    LTCGenerator g = make(LTCFrameRate::Fps30);
    std::vector<float> out(256);
    g.render_block(out.data(), out.size(), 0);
    // 256 samples in; jump back to 100 samples: still frame 0, no resync.
    std::vector<float> expected(256);
    LTCGenerator reference = make(LTCFrameRate::Fps30);
    std::vector<float> skip(256);
    reference.render_block(skip.data(), skip.size(), 0);
    reference.render_block(expected.data(), expected.size(), 256ll * 1000000000 / kRate);
    // Sample 100 and sample 256 both lie in frame 0, which is 1600 samples long, so the waveform
    // goes on from where it was and equals the uninterrupted reference.
    g.render_block(out.data(), out.size(), 100ll * 1000000000 / kRate);
    EXPECT_EQ(out, expected);

    // A jump to frame 300 resynchronises at once, starting high.
    g.render_block(out.data(), out.size(), 10ll * 1000000000 + 1000);
    EXPECT_EQ(g.frame_number(), 300u);
    EXPECT_EQ(out[0], 0.5f);

    // A new offset resynchronises as well.
    g.offset_ns += 1000000000;
    // The position follows on normally, so the changed offset alone causes the move: 11 s at 30
    // fps is frame 330.
    g.render_block(out.data(), out.size(), 10ll * 1000000000 + 1000 + 256ll * 1000000000 / kRate);
    EXPECT_EQ(g.frame_number(), 330u);
}

// An uninterrupted run does not depend on how it is cut into blocks, even
// with block positions truncated to whole nanoseconds, and holds no pulse
// shorter than half a bit.
TEST(LTCContinuity, OutputIndependentOfBlockSizeAtEveryRate) {
    const std::vector<std::uint64_t> patterns[] = {{256}, {1}, {257, 31, 1000}, {4800}};
    for (LTCFrameRate rate : kAllRates) {
        SCOPED_TRACE(static_cast<int>(rate));
        LTCGenerator whole = make(rate);
        const std::uint64_t frames = 3 * kRate;
        const std::vector<float> reference = render(whole, 0, frames, {frames});
        for (const auto& pattern : patterns) {
            LTCGenerator g = make(rate);
            ASSERT_EQ(render(g, 0, frames, pattern), reference) << "blocks of " << pattern[0];
        }
        const double half_bit = make(rate).samples_per_bit() / 2.0;
        std::uint64_t run = 1;
        for (std::uint64_t i = 1; i < reference.size(); ++i) {
            if (reference[i] == reference[i - 1]) {
                ++run;
                continue;
            }
            // A one gives pulses of half a bit and a zero a pulse of a whole bit. At 20.02 samples
            // per bit, whole-sample edges allow 10 to 21 samples. The last run has no closing edge
            // and is not checked.
            ASSERT_GE(static_cast<double>(run), std::floor(half_bit)) << "short pulse ending at " << i;
            ASSERT_LE(static_cast<double>(run), std::ceil(2 * half_bit)) << "long pulse ending at " << i;
            run = 1;
        }
    }
}

}  // namespace
}  // namespace tavrosen::audio
