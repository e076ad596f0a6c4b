// Long LTC runs checked frame by frame by an independent decoder (libltc).
#include <gtest/gtest.h>

#include <ltc.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "audio/dsp/ltc_generator.h"

namespace tavrosen::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

struct Label {
    unsigned h, m, s, f;
    bool operator==(const Label&) const = default;
};

std::string text(const Label& l) {
    char t[16];
    std::snprintf(t, sizeof t, "%02u:%02u:%02u:%02u", l.h, l.m, l.s, l.f);
    return t;
}

// The next label, counted independently of the generator's conversion.
Label next_label(Label l, unsigned labels_per_second, bool drop) {
    if (++l.f < labels_per_second) return l;
    l.f = 0;
    if (++l.s < 60) return l;
    l.s = 0;
    if (++l.m == 60) {
        l.m = 0;
        l.h = (l.h + 1) % 24;
    }
    if (drop && l.m % 10 != 0) l.f = 2;
    return l;
}

// Real frames from timecode zero to a label.
std::uint64_t frames_to(const Label& l, unsigned labels_per_second, bool drop) {
    const std::uint64_t minutes = 60ull * l.h + l.m;
    std::uint64_t n = ((minutes * 60) + l.s) * labels_per_second + l.f;
    if (drop) n -= 2 * (minutes - minutes / 10);
    return n;
}

struct LtcRun {
    const char* name;
    LTCFrameRate rate;
    Label start;
};

class LTCDecodedRun : public ::testing::TestWithParam<LtcRun> {};

// Ten minutes of LTC decode to every frame in order, with the right label
// and drop-frame flag, each starting where it should.
TEST_P(LTCDecodedRun, EveryFrameInOrder) {
    const LtcRun& run = GetParam();
    const double fps = frame_rate_value(run.rate);
    const bool drop = run.rate == LTCFrameRate::Fps2997Drop;
    const unsigned labels = static_cast<unsigned>(std::lround(fps));
    const std::uint64_t first = frames_to(run.start, labels, drop);
    // The start of the first frame in nanoseconds, truncated as a cue's is.
    const bool ntsc = run.rate == LTCFrameRate::Fps2997 || drop;
    const std::uint64_t num = ntsc ? 30000 : labels, den = ntsc ? 1001 : 1;
    const auto offset_ns = static_cast<std::int64_t>(first * den * 1000000000ull / num);

    LTCGenerator generator;
    generator.configure(kRate, run.rate, std::chrono::nanoseconds(offset_ns), 0.5f);
    const double samples_per_frame = kRate / fps;
    LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(samples_per_frame), 64);
    ASSERT_NE(decoder, nullptr);

    const std::uint64_t total = 600ull * kRate;
    std::vector<float> block(256);
    Label expected = run.start;
    std::uint64_t decoded = 0;
    std::int64_t last_start = -1;
    int bad = 0;
    for (std::uint64_t pos = 0; pos < total; pos += block.size()) {
        generator.render_block(block.data(), block.size(),
                               static_cast<std::int64_t>(pos * 1000000000ull / kRate));
        ltc_decoder_write_float(decoder, block.data(), block.size(), static_cast<ltc_off_t>(pos));
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame)) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            const Label got{tc.hours, tc.mins, tc.secs, tc.frame};
            const double want_start = static_cast<double>(decoded) * samples_per_frame;
            if (got != expected || frame.reverse != 0 || (frame.ltc.dfbit != 0) != drop ||
                std::fabs(static_cast<double>(frame.off_start) - want_start) > 3.0 ||
                frame.off_start <= last_start) {
                if (++bad <= 5) {
                    ADD_FAILURE() << "frame " << decoded << ": got " << text(got) << " want "
                                  << text(expected) << " dfbit " << frame.ltc.dfbit << " start "
                                  << frame.off_start << " want " << want_start;
                }
            }
            last_start = frame.off_start;
            expected = next_label(expected, labels, drop);
            ++decoded;
        }
    }
    ltc_decoder_free(decoder);
    EXPECT_EQ(bad, 0);
    // All but the frame still in the decoder at the end.
    const auto whole_frames = static_cast<std::uint64_t>(total / samples_per_frame);
    EXPECT_GE(decoded + 1, whole_frames);
    EXPECT_LE(decoded, whole_frames);
}

INSTANTIATE_TEST_SUITE_P(
    TenMinutes, LTCDecodedRun,
    ::testing::Values(LtcRun{"fps24_from_zero", LTCFrameRate::Fps24, {0, 0, 0, 0}},
                      LtcRun{"fps25_across_midnight", LTCFrameRate::Fps25, {23, 55, 0, 0}},
                      LtcRun{"fps2997_non_drop", LTCFrameRate::Fps2997, {10, 0, 0, 0}},
                      LtcRun{"fps2997_drop_across_the_hour", LTCFrameRate::Fps2997Drop, {0, 59, 59, 0}},
                      LtcRun{"fps2997_drop_across_midnight", LTCFrameRate::Fps2997Drop, {23, 55, 0, 2}},
                      LtcRun{"fps30_across_midnight", LTCFrameRate::Fps30, {23, 58, 0, 0}}),
    [](const ::testing::TestParamInfo<LtcRun>& info) { return std::string(info.param.name); });

// A seek to another time: the next whole frame after the jump already
// decodes with the new label, and the run goes on from there.
TEST(LTCDecodedJump, ResyncsWithinOneFrame) {
    LTCGenerator generator;
    generator.configure(kRate, LTCFrameRate::Fps25, std::chrono::nanoseconds(0), 0.5f);
    LTCDecoder* decoder = ltc_decoder_create(1920, 64);
    ASSERT_NE(decoder, nullptr);
    std::vector<float> block(256);
    const std::uint64_t jump_at = 5 * kRate + 100;           // output sample of the jump
    const std::uint64_t target = 3723ull * kRate + 960;      // 01:02:03, half a frame in
    std::vector<Label> after;
    std::vector<ltc_off_t> starts;
    for (std::uint64_t out = 0; out < 8 * kRate; out += block.size()) {
        const std::uint64_t pos = out < jump_at ? out : target + (out - jump_at);
        const std::uint64_t n = out < jump_at ? std::min<std::uint64_t>(block.size(), jump_at - out) : block.size();
        generator.render_block(block.data(), n, static_cast<std::int64_t>(pos * 1000000000ull / kRate));
        ltc_decoder_write_float(decoder, block.data(), n, static_cast<ltc_off_t>(out));
        if (n < block.size()) out -= block.size() - n;  // realign to the jump
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame)) {
            if (frame.off_start < static_cast<ltc_off_t>(jump_at)) continue;
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            after.push_back({tc.hours, tc.mins, tc.secs, tc.frame});
            starts.push_back(frame.off_start);
        }
    }
    ltc_decoder_free(decoder);
    ASSERT_GT(after.size(), 50u);
    // The jump lands half a frame into 01:02:03:00; 01:02:03:01 is the first
    // whole frame and must start within one frame of the jump.
    EXPECT_EQ(text(after[0]), "01:02:03:01");
    EXPECT_LE(starts[0] - static_cast<ltc_off_t>(jump_at), 1920 + 3);
    Label expected = after[0];
    for (std::size_t i = 1; i < after.size(); ++i) {
        expected = next_label(expected, 25, false);
        ASSERT_EQ(after[i], expected) << i;
    }
}

}  // namespace
}  // namespace tavrosen::audio
