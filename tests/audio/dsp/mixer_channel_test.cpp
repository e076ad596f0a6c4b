/*
 * Steps a MixerChannel by hand, on one thread, to check its fades, direct gain changes and stereo
 * meters. A fade is begun or a gain set first; each render_block() then advances the channel by
 * 256 frames and reads the gain now in force. Reading without advancing shows what a call changes
 * at once. Expected block counts follow from the fade length at 48 kHz, so they depend on the
 * values in make_channel().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/dsp/mixer_channel.h"

namespace tavrosen::audio {
namespace {

float lin(float db) { return std::pow(10.0f, db * 0.05f); }

std::unique_ptr<MixerChannel> make_channel() {
    auto channel = std::make_unique<MixerChannel>(MixerChannelId("mix"), "Main");
    channel->configure(48000, 256);
    return channel;
}

// The render thread's per-block step: advance, then read the gain.
float render_block(MixerChannel& channel) {
    channel.advance(channel.block_frames);
    return channel.peek_gain_linear();
}

// 100 ms at 48 kHz is 4800 frames: 18 blocks of 256 give raised-cosine
// intermediate values, the 19th block reaches the target.
TEST(MixerFade, HundredMillisecondFadeReachesTargetOnNineteenthBlock) {
    auto channel = make_channel();
    channel->begin_fade(-20.0f, 100.0f);
    EXPECT_FLOAT_EQ(channel->peek_gain_linear(), 1.0f);  // nothing has moved yet
    const float to = lin(-20.0f);
    float previous = 1.0f;
    for (int block = 1; block <= 18; ++block) {
        const float g = render_block(*channel);
        // Phase runs from 0 to pi over the 4800 frames. After block 9 it is 2304 / 4800 = 0.48 of
        // the way, the curve gives about 0.469, and the gain is 1 - 0.9 * 0.469 = 0.578.
        const float phase = 3.1415927f * static_cast<float>(256 * block) / 4800.0f;
        EXPECT_NEAR(g, 1.0f + (to - 1.0f) * (0.5f - 0.5f * std::cos(phase)), 1e-6) << block;
        EXPECT_LT(g, previous) << block;
        EXPECT_GT(g, to) << block;
        previous = g;
    }
    // Block 19 reaches frame 4864, past the end, and must give the exact target; the next block
    // must hold it.
    EXPECT_EQ(render_block(*channel), to);
    EXPECT_EQ(render_block(*channel), to);
}

TEST(MixerFade, TooShortFadesApplyTheTargetAtOnce) {
    struct Case {
        const char* name;
        float duration_ms;
    };
    // At 48 frames per millisecond, 0.02 ms is 0.96 of a frame. No block is rendered before the
    // gain is read.
    const Case cases[] = {{"zero", 0.0f}, {"under one frame", 0.02f}, {"negative", -5.0f}};
    for (const Case& c : cases) {
        auto channel = make_channel();
        channel->begin_fade(-6.0f, c.duration_ms);
        EXPECT_FLOAT_EQ(channel->peek_gain_linear(), lin(-6.0f)) << c.name;
    }
}

TEST(MixerFade, SilenceFloorOfFadesButNotOfDirectGain) {
    auto channel = make_channel();
    channel->begin_fade(-120.0f, 10.0f);
    for (int i = 0; i < 3; ++i) render_block(*channel);
    // 10 ms is 480 frames, so the fade is over after two blocks. A fade to -120 dB ends at true
    // zero, while setting -120 dB directly gives 1e-6.
    EXPECT_EQ(channel->peek_gain_linear(), 0.0f);
    channel->set_gain_db(-120.0f);
    EXPECT_FLOAT_EQ(channel->peek_gain_linear(), 1e-6f);
}

TEST(MixerFade, NewFadeDuringAFadeStartsFromTheCurrentValue) {
    auto channel = make_channel();
    channel->begin_fade(-40.0f, 1000.0f);
    // 60 blocks are 15360 of 48000 frames, 32 % of the fade, which puts the gain near 0.77,
    // clearly between both ends.
    for (int i = 0; i < 60; ++i) render_block(*channel);
    const float reached = channel->peek_gain_linear();
    ASSERT_LT(reached, 0.9f);
    ASSERT_GT(reached, lin(-40.0f));
    channel->begin_fade(0.0f, 500.0f);
    EXPECT_FLOAT_EQ(channel->peek_gain_linear(), reached);
    const float next = render_block(*channel);
    EXPECT_GT(next, reached);
    EXPECT_LT(next - reached, 0.01f);  // one block into a slow fade, no jump
}

TEST(MixerFade, DirectGainStopsAFadeAtOnce) {
    auto channel = make_channel();
    channel->begin_fade(-40.0f, 1000.0f);
    for (int i = 0; i < 5; ++i) render_block(*channel);
    channel->set_gain_db(-3.0f);
    EXPECT_FLOAT_EQ(channel->peek_gain_linear(), lin(-3.0f));
    // 300 blocks are 76800 frames, beyond the 48000 of the cancelled fade, so a late end of that
    // fade would show here.
    for (int i = 0; i < 300; ++i) EXPECT_FLOAT_EQ(render_block(*channel), lin(-3.0f));
}

// The block that ends a fade must not put the fade's target back over a gain
// set just before it.
TEST(MixerFade, EndOfFadeKeepsAGainSetJustBeforeIt) {
    auto channel = make_channel();
    channel->begin_fade(-20.0f, 10.0f);  // 480 frames: ends on the second block
    render_block(*channel);
    channel->set_gain_db(-3.0f);
    EXPECT_FLOAT_EQ(render_block(*channel), lin(-3.0f));
    EXPECT_FLOAT_EQ(render_block(*channel), lin(-3.0f));
}

TEST(MixerFade, FadeBegunAfterAGainChangeStartsFromThatGain) {
    auto channel = make_channel();
    channel->begin_fade(-40.0f, 1000.0f);
    render_block(*channel);
    // Both before the render thread looks again.
    channel->set_gain_db(-10.0f);
    channel->begin_fade(0.0f, 100.0f);
    // The start must be the new gain, about 0.316, not the value near 1 that the replaced fade had
    // reached.
    EXPECT_FLOAT_EQ(channel->peek_gain_linear(), lin(-10.0f));
    for (int i = 0; i < 19; ++i) render_block(*channel);
    EXPECT_EQ(channel->peek_gain_linear(), 1.0f);
}

TEST(MixerMeters, LanesAndStereoCombination) {
    auto channel = make_channel();
    for (Meter& meter : channel->meters) meter.set_loudness_enabled(true);
    const std::vector<float> left(4800, 0.5f), right(4800, 0.7079458f), loud(256, 1.0f);
    channel->update_meter(0, left.data(), left.size());
    channel->update_meter(1, right.data(), right.size());
    channel->update_meter(2, loud.data(), loud.size());  // ignored
    EXPECT_NEAR(channel->meter_snapshot(0).peak_max_db, -6.02f, 0.01f);
    EXPECT_NEAR(channel->meter_snapshot(1).peak_max_db, -3.0f, 0.01f);
    // Lane 2 is outside the stereo pair: feeding it is ignored and reading it gives the floor
    // values.
    const MeterSnapshot floor = channel->meter_snapshot(2);
    EXPECT_EQ(floor.peak_db, -120.0f);
    EXPECT_EQ(floor.true_peak_max_db, -120.0f);
    EXPECT_EQ(floor.kw_ms, 0.0f);

    const MeterSnapshot stereo = channel->meter_snapshot();
    EXPECT_NEAR(stereo.peak_max_db, -3.0f, 0.01f);
    // The combined reading takes the louder lane's peak but adds the kw_ms of both. Equality can
    // be exact because no samples arrive between the reads.
    EXPECT_EQ(stereo.kw_ms, channel->meter_snapshot(0).kw_ms + channel->meter_snapshot(1).kw_ms);
    EXPECT_GT(stereo.kw_ms, 0.0f);

    const MeterSnapshot taken = channel->meter_snapshot_consume();
    EXPECT_NEAR(taken.peak_max_db, -3.0f, 0.01f);
    // Consuming returns the combined values and puts both lanes' peak maxima back to the floor.
    EXPECT_EQ(channel->meter_snapshot(0).peak_max_db, -120.0f);
    EXPECT_EQ(channel->meter_snapshot(1).peak_max_db, -120.0f);
}

}  // namespace
}  // namespace tavrosen::audio
