// Transport, fades, gain, ducking, LTC and meters of PlaybackItem, checked to
// the sample over fake media, by hand (no threads, no device).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine/playback_item.h"
#include "support/audio_fake_media.h"
#include "support/audio_playback_rig.h"

namespace tavrosen::audio {
namespace {

using test::FakeMedia;
using test::fake_sample;
using test::PlaybackRig;

// Ten seconds of full scale: every output sample is the gain applied to it.
FakeMedia unity(std::uint64_t frames = 480000) {
    FakeMedia m;
    m.frames = frames;
    m.constant = 1.0f;
    return m;
}

// Durations are in milliseconds; the tests below count in frames at 48 per millisecond and in
// blocks of 256 frames, so 500 ms is 24000 frames or 93.75 blocks.
PlaybackItemDesc fades(std::int64_t in_ms, std::int64_t out_ms) {
    PlaybackItemDesc d;
    d.fade_in_ms = in_ms;
    d.fade_out_ms = out_ms;
    return d;
}

// Renders until the transport leaves `state`; returns the blocks rendered.
int blocks_while(PlaybackRig& rig, TransportState state, int limit = 10000) {
    // The state is read before each step, so the block in which it changes is counted too, and an
    // item already in another state gives 0. The limit turns a transport that never moves on into
    // a wrong count instead of a hang.
    int n = 0;
    while (rig.item().stats().state == state && n < limit) {
        rig.step();
        ++n;
    }
    return n;
}

TEST(PlaybackItemFades, FadeInRampsToTheSampleAndEndsAtTheTarget) {
    PlaybackRig rig(unity(), fades(500, 0));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    EXPECT_EQ(item.stats().state, TransportState::FadingIn);
    rig.step();
    EXPECT_EQ(rig.out(0, 0), 0.0f);
    // Sample n of the ramp carries gain n / 24000, so the first sample is exactly 0 and the last
    // one of this block, on either channel, is 255 / 24000.
    EXPECT_NEAR(rig.out(0, 1), 1.0f / 24000, 1e-7);
    EXPECT_NEAR(rig.out(1, 255), 255.0f / 24000, 1e-6);
    // After this loop 93 blocks are rendered and the buffer holds the last of them. It starts at
    // frame 92 * 256 = 23552, where the gain is about 0.981, and 192 frames of the fade are still
    // to come.
    for (int b = 1; b < 93; ++b) rig.step();
    EXPECT_NEAR(rig.out(0, 0), 92.0f * 256 / 24000, 1e-5);
    EXPECT_EQ(item.stats().state, TransportState::FadingIn);
    rig.step();  // the 94th block completes the 24000 frames
    EXPECT_EQ(item.stats().state, TransportState::Playing);
    // The block that completed the fade still holds ramp samples, so the exact comparison needs
    // one more block that lies wholly past the ramp.
    rig.step();
    EXPECT_TRUE(std::all_of(rig.output(0).begin(), rig.output(0).end(), [](float v) { return v == 1.0f; }))
        << "exactly at the target gain";
}

TEST(PlaybackItemFades, OneStartAndOneStopFormsKeepTheItemsOwnSettings) {
    PlaybackRig rig(unity(), fades(500, 2000));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play(200);  // 9600 frames
    // A partly used block counts as a whole one: 9600 / 256 = 37.5 gives 38 blocks here, and 4800
    // / 256 = 18.75 gives 19 for the stop below.
    EXPECT_EQ(blocks_while(rig, TransportState::FadingIn), 38);
    item.stop(100);  // 4800 frames
    EXPECT_EQ(item.stats().state, TransportState::FadingOut);
    EXPECT_EQ(blocks_while(rig, TransportState::FadingOut), 19);
    // The durations passed to play and stop hold for that one call; both the getters and the
    // descriptor must still show what the rig was built with.
    EXPECT_EQ(item.fade_in_ms(), 500);
    EXPECT_EQ(item.fade_out_ms(), 2000);
    EXPECT_EQ(item.desc().fade_in_ms, 500);
    EXPECT_EQ(item.desc().fade_out_ms, 2000);
    EXPECT_FALSE(item.take_natural_end()) << "an operator's stop is no natural end";

    // An explicit 0 differs from passing no argument: it overrides the item's own 500 ms and 2000
    // ms fades, where a plain call would use them.
    item.play(0);
    EXPECT_EQ(item.stats().state, TransportState::Playing) << "no fade-in for this start";
    item.stop(0);
    EXPECT_EQ(item.stats().state, TransportState::Stopped) << "no fade-out for this stop";
    EXPECT_EQ(item.stats().position_frames, 0u);
}

TEST(PlaybackItemFades, StopFromPauseFadesOutFromThePausedPosition) {
    FakeMedia m;
    m.frames = 480000;
    PlaybackRig rig(m, fades(0, 1000));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    // Ten blocks put the position at frame 2560, which the samples checked after the pause are
    // measured from.
    for (int b = 0; b < 10; ++b) rig.step();
    item.pause();
    EXPECT_EQ(rig.step(), 0u) << "paused items are silent";
    EXPECT_EQ(rig.out(0, 0), 0.0f);
    item.stop();
    EXPECT_EQ(item.stats().state, TransportState::FadingOut);
    rig.step();
    // The comparison can be exact because the first sample of a fade-out still has the full
    // starting gain, here 1.
    EXPECT_EQ(rig.out(0, 0), fake_sample(2560, 0)) << "audible again, from where it paused, at the paused gain";
    // Frame 128 of the 48000-frame fade has gain 1 - 128 / 48000, about 0.997, applied to source
    // frame 2560 + 128 = 2688.
    EXPECT_NEAR(rig.out(0, 128), fake_sample(2688, 0) * (1.0f - 128.0f / 48000), 1e-2);
    // The whole fade takes 48000 / 256 = 187.5, so 188 blocks. One was already rendered by the
    // step above, which leaves 187.
    EXPECT_EQ(blocks_while(rig, TransportState::FadingOut), 187) << "48000 frames in all";
    EXPECT_EQ(item.stats().state, TransportState::Stopped);
}

// A paused start: the item lands paused where it was primed in the same
// step as its start, renders nothing until its resume, and then plays from
// there, with the start's fade-in where it has one. A playing item asked
// the same is only paused.
TEST(PlaybackItemFades, APausedStartRendersNothingUntilItsResume) {
    struct Case {
        const char* name;
        std::int64_t fade_in_ms;
        bool playing_before;
        float first_gain;  // of the first sample after the resume
    };
    const Case cases[] = {
        {"no fade-in", 0, false, 1.0f},
        {"a fade-in", 500, false, 0.0f},
        {"already playing", 0, true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMedia m;
        m.frames = 480000;
        PlaybackRig rig(m, fades(c.fade_in_ms, 0));
        PlaybackItem& item = rig.item();
        item.prime(1.0, 1.0);
        // The second argument of prime is the start in seconds, so 1.0 puts the item at frame
        // 48000. The case that plays first has moved one block further by the time it is paused.
        std::uint64_t at = 48000;
        if (c.playing_before) {
            item.play();
            rig.step();
            at += 256;
        }
        item.play_paused();
        EXPECT_EQ(item.stats().state, TransportState::Paused);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(rig.step(), 0u) << "a paused start is silent";
        // Four silent blocks must not move the position, or the resume would skip the audio that
        // belonged to them.
        EXPECT_EQ(item.stats().position_frames, at);
        item.resume();
        rig.step();
        EXPECT_NEAR(rig.out(0, 0), fake_sample(at, 0) * c.first_gain, 1e-6);
        // The last sample of the block tells the cases apart: with the 24000-frame fade-in its
        // gain is only 255 / 24000, about 0.011, while without a fade it must equal the source
        // exactly.
        const float full = fake_sample(at + 255, 0);
        if (c.fade_in_ms > 0) {
            EXPECT_GT(rig.out(0, 255), 0.0f);
            EXPECT_LT(rig.out(0, 255), full * 0.5f) << "still fading in";
        } else {
            EXPECT_EQ(rig.out(0, 255), full);
        }
    }
}

// Each case acts on a fresh item that has played 1280 frames with a 1000 ms fade-out set. The
// position is therefore not 0 beforehand, and reading 0 afterwards can only come from a rewind.
TEST(PlaybackItemFades, StoppingTableOfCases) {
    struct Case {
        const char* name;
        void (*act)(PlaybackItem&);
        TransportState state;
        bool at_zero;  // position rewound
    };
    const Case cases[] = {
        {"stop during a fade-out stops at once",
         [](PlaybackItem& i) {
             i.stop();
             i.stop();
         },
         TransportState::Stopped, true},
        {"stop_with_fade of 0 stops at once", [](PlaybackItem& i) { i.stop_with_fade(0); }, TransportState::Stopped,
         true},
        {"stop_with_fade during a fade-out is left alone",
         [](PlaybackItem& i) {
             i.stop();
             i.stop_with_fade(5000);
         },
         TransportState::FadingOut, false},
        {"stop_with_fade of 300 ms fades", [](PlaybackItem& i) { i.stop_with_fade(300); }, TransportState::FadingOut,
         false},
        {"stop_now", [](PlaybackItem& i) { i.stop_now(); }, TransportState::Stopped, true},
    };
    for (const Case& c : cases) {
        PlaybackRig rig(unity(), fades(0, 1000));
        rig.item().prime(1.0, 0.0);
        rig.item().play();
        for (int b = 0; b < 5; ++b) rig.step();
        c.act(rig.item());
        EXPECT_EQ(rig.item().stats().state, c.state) << c.name;
        EXPECT_EQ(rig.item().stats().position_frames == 0, c.at_zero) << c.name;
    }
    // This item was never primed or played. A timed stop must not push it into a fade-out, which
    // would have nothing to fade.
    PlaybackRig stopped(unity(), fades(0, 1000));
    stopped.item().stop_with_fade(300);
    EXPECT_EQ(stopped.item().stats().state, TransportState::Stopped) << "a stopped item is left alone";
}

TEST(PlaybackItemFades, PlayAfterAFadedStopContinuesAfterAnImmediateStopStartsOver) {
    FakeMedia m;
    m.frames = 480000;
    PlaybackRig rig(m, fades(0, 100));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    for (int b = 0; b < 4; ++b) rig.step();
    item.stop();
    blocks_while(rig, TransportState::FadingOut);
    const std::uint64_t ended_at = item.stats().position_frames;
    // The 4800-frame fade ends inside its 19th block, but the position moves by whole blocks: 1024
    // + 19 * 256 = 5888, not 1024 + 4800 = 5824.
    EXPECT_EQ(ended_at, 1024u + 19 * 256);
    item.play();
    rig.step();
    EXPECT_EQ(rig.out(0, 0), fake_sample(ended_at, 0)) << "continues where the fade ended";

    item.stop_now();
    // No new prime is needed after the rewind, because step gives the decode side a turn before it
    // renders and the start of the media is buffered in time.
    item.play();
    rig.step();
    EXPECT_EQ(rig.out(0, 0), fake_sample(0, 0)) << "an immediate stop rewinds";
}

TEST(PlaybackItemFades, PlayDuringAFadeOut) {
    // Without a fade-in: back at the target gain at once.
    PlaybackRig a(unity(), fades(0, 1000));
    a.item().prime(1.0, 0.0);
    a.item().play();
    a.step();
    a.item().stop();
    // Fifty blocks are 12800 of 48000 frames, so the fade-out stands near 0.733. A play that went
    // on from there would fail the exact checks for 1.0 below.
    for (int b = 0; b < 50; ++b) a.step();
    a.item().play();
    EXPECT_EQ(a.item().stats().state, TransportState::Playing);
    a.step();
    EXPECT_EQ(a.out(0, 0), 1.0f);
    EXPECT_EQ(a.out(0, 255), 1.0f);

    // With a fade-in: from the gain the fade-out had reached.
    PlaybackRig b(unity(), fades(200, 1000));
    b.item().prime(1.0, 0.0);
    // The 0 skips this item's own 200 ms fade-in, so that the fade-out starts from full gain and
    // its level can be worked out by hand.
    b.item().play(0);
    b.step();
    b.item().stop();
    for (int i = 0; i < 50; ++i) b.step();
    const float reached = b.out(0, 255);
    // The last sample rendered is frame 12799 of the fade, one step of 1 / 48000 above the 0.7333
    // at which the next block begins. That is where the last term comes from.
    EXPECT_NEAR(reached, 1.0f - 50.0f * 256 / 48000 + 1.0f / 48000, 1e-4);
    b.item().play();
    EXPECT_EQ(b.item().stats().state, TransportState::FadingIn);
    b.step();
    EXPECT_NEAR(b.out(0, 0), 1.0f - 50.0f * 256 / 48000, 1e-4) << "the fade-in starts where the fade-out stood";
    EXPECT_GT(b.out(0, 255), b.out(0, 0));
    // The fade-in keeps its full 200 ms although it starts partway up: 9600 / 256 = 37.5 makes 38
    // blocks, and the step above already took one.
    EXPECT_EQ(blocks_while(b, TransportState::FadingIn), 37) << "9600 frames in all";
}

TEST(PlaybackItemFades, PauseDuringAFadeInThenResumeGlides) {
    PlaybackRig rig(unity(), fades(1000, 0));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    for (int b = 0; b < 20; ++b) rig.step();
    // 5120 of the 48000 fade-in frames have run, so the gain stands at about 0.107 when the pause
    // comes.
    const float stood = 20.0f * 256 / 48000;
    item.pause();
    rig.step();
    item.resume();
    EXPECT_EQ(item.stats().state, TransportState::Playing);
    rig.step();
    EXPECT_NEAR(rig.out(0, 0), stood, 1e-5) << "from where the fade-in stood";
    // A resume does not go on with the 1000 ms fade-in but glides to the target over 50 ms, which
    // is 2400 frames. The first block covers 256 / 2400 of the remaining distance, from 0.107 to
    // about 0.202.
    const float after = stood + (1.0f - stood) * 256.0f / 2400.0f;
    // The gain runs linearly inside the block, so its last sample is 255 / 256 of the way to the
    // value the block ends on.
    EXPECT_NEAR(rig.out(0, 255), stood + (after - stood) * 255.0f / 256.0f, 1e-5) << "a 50 ms glide";
    // 100 blocks are 25600 frames, more than ten times the length of the glide.
    for (int b = 0; b < 100; ++b) rig.step();
    EXPECT_NEAR(rig.out(0, 0), 1.0f, 1e-3);
}

TEST(PlaybackItemGain, DecibelsAndTheSilenceFloor) {
    PlaybackRig rig(unity());
    PlaybackItem& item = rig.item();
    item.set_gain_db(-130.0f);
    EXPECT_EQ(item.gain_db(), -120.0f);
    item.set_gain_db(-120.0f);
    EXPECT_EQ(item.gain_db(), -120.0f);
    item.set_gain_db(-6.0206f);
    // -6.0206 dB is a linear gain of 0.5, a round number for the sample checks here and in later
    // tests.
    EXPECT_NEAR(item.gain_db(), -6.0206f, 1e-4);
    item.prime(1.0, 0.0);
    item.play();
    rig.step();
    EXPECT_NEAR(rig.out(0, 0), 0.5f, 1e-4) << "a stopped item takes its gain at once";
    item.set_gain_db(0.0f);
    rig.step();
    // The glide starts from 0.5 and its first block covers 256 / 2400 of the way to 1.0, so the
    // last sample reads about 0.553 and not yet 1.0.
    EXPECT_NEAR(rig.out(0, 255), 0.5f + 0.5f * 256 / 2400 * 255 / 256, 1e-4) << "a playing item glides";
    item.set_gain_db(std::nanf(""));
    // The 0 dB comes from the set_gain_db call before the NaN; a rejected value leaves the earlier
    // one in force.
    EXPECT_EQ(item.gain_db(), 0.0f) << "a NaN gain is ignored";
}

// Every dB the item takes is finite and within -120..+24: a bad value is
// ignored, an extreme one clamped, and coming back to 0 dB plays at unity.
TEST(PlaybackItemGain, NonFiniteIgnoredExtremesClampedAndPositiveGainsPlay) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float db;
        float reads;  // gain_db afterwards, from 0 dB
    };
    const Case cases[] = {
        {"+800 dB is +24", 800.0f, 24.0f},   {"NaN is ignored", std::nanf(""), 0.0f},
        {"+inf is ignored", inf, 0.0f},      {"-inf is ignored", -inf, 0.0f},
        {"-800 dB is silence", -800.0f, -120.0f}, {"+6 dB stays", 6.0f, 6.0f},
    };
    for (const Case& c : cases) {
        PlaybackRig rig(unity());
        PlaybackItem& item = rig.item();
        item.prime(1.0, 0.0);
        item.play();
        rig.step();
        item.set_gain_db(c.db);
        // No block is rendered between the set and this read, so gain_db reports the value asked
        // for, after clamping, and not where the glide stands.
        EXPECT_NEAR(item.gain_db(), c.reads, 1e-4) << c.name;
        for (int b = 0; b < 150; ++b) rig.step();  // the 50 ms glide, settled
        // Decibels become a linear gain through 10^(dB / 20), so +6 dB plays at about 1.995. The
        // -120 dB floor counts as true silence, so 0 is expected there and not 10^-6.
        EXPECT_NEAR(rig.out(0, 100), std::pow(10.0f, c.reads / 20.0f) * (c.reads <= -120.0f ? 0.0f : 1.0f), 1e-3)
            << c.name << ": plays at its gain, above unity too";
        // Coming back to 0 dB shows that the value did no lasting harm: a NaN or infinity that got
        // into the running gain would stay in every later glide.
        item.set_gain_db(0.0f);
        for (int b = 0; b < 150; ++b) rig.step();  // the 50 ms glide, settled
        EXPECT_NEAR(rig.out(0, 100), 1.0f, 1e-4) << c.name << ": back at 0 dB";
        EXPECT_TRUE(std::isfinite(rig.out(0, 0))) << c.name;
    }
}

// The duck caps a positive gain only while it ducks: +6 dB ducked to 0.5
// plays at 0.5, and the release ramp climbs to the full +6 dB without a step.
TEST(PlaybackItemDuck, CapsAPositiveGainOnlyWhileDucked) {
    PlaybackRig rig(unity());
    PlaybackItem& item = rig.item();
    item.set_gain_db(6.0206f);
    item.prime(1.0, 0.0);
    item.play();
    rig.step();
    EXPECT_NEAR(rig.out(0, 10), 2.0f, 1e-3);
    // The duck is a ceiling on the gain and no factor: the gain of 2.0 ducked to 0.5 plays at 0.5,
    // where a product would give 1.0.
    item.set_duck_gain_linear(0.5f, 0);
    rig.step();
    EXPECT_NEAR(rig.out(0, 10), 0.5f, 1e-4);
    item.set_duck_gain_linear(1.0f, 100);  // 4800 frames
    std::vector<float> all;
    for (int b = 0; b < 30; ++b) {
        rig.step();
        all.insert(all.end(), rig.output(0).begin(), rig.output(0).end());
    }
    float worst_step = 0.0f;
    // The release climbs 1.5 over 4800 frames, about 0.0003 a sample, under the limit of 0.0005. A
    // ceiling that rose to 1.0 and was then lifted would jump from 1.0 to 2.0 and show up here.
    for (std::size_t i = 1; i < all.size(); ++i) worst_step = std::max(worst_step, std::fabs(all[i] - all[i - 1]));
    // Halfway through the ramp the level is (0.5 + 2.0) / 2 = 1.25, already above unity, so the
    // ramp aims at the item's own gain and not at 1.0.
    EXPECT_NEAR(all[2400], 1.25f, 1e-3) << "halfway from the duck to the gain";
    EXPECT_NEAR(all.back(), 2.0f, 1e-3);
    EXPECT_LT(worst_step, 2.0f / 4000) << "no step at the end of the release";
}

TEST(PlaybackItemDuck, RampsCapTheGainAndClampTheirLevel) {
    struct Case {
        const char* name;
        float gain_db;
        float level;
        std::int64_t ms;
        float at_12000;  // effective gain at frame 12000
        float at_end;    // after the ramp (it completes with the block holding frame 24000)
    };
    // In the first case the duck has covered half of its 24000 frames at frame 12000: 1 - 0.75 / 2
    // = 0.625. In the second it stands at 0.9 there and ends at 0.8, both above the gain of 0.5,
    // so the gain decides.
    const Case cases[] = {
        {"0.25 over 500 ms falls linearly", 0.0f, 0.25f, 500, 0.625f, 0.25f},
        {"a duck above the gain changes nothing", -6.0206f, 0.8f, 500, 0.5f, 0.5f},
        {"negative levels are 0", 0.0f, -1.0f, 0, 0.0f, 0.0f},
        {"levels above 1 are 1", 0.0f, 2.0f, 0, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        PlaybackRig rig(unity());
        PlaybackItem& item = rig.item();
        // The gain is set before the item plays, when it takes effect at once; set later, its 50
        // ms glide would mix with the duck ramp being measured.
        item.set_gain_db(c.gain_db);
        item.prime(1.0, 0.0);
        item.play();
        item.set_duck_gain_linear(c.level, c.ms);
        std::vector<float> all;
        for (int b = 0; b < 120; ++b) {
            rig.step();
            all.insert(all.end(), rig.output(0).begin(), rig.output(0).end());
        }
        EXPECT_NEAR(all[12000], c.at_12000, 1e-4) << c.name;
        // Frame 24064 is 94 * 256, the first sample after the block in which the 24000-frame ramp
        // ends.
        EXPECT_NEAR(all[24064], c.at_end, 1e-4) << c.name;
        EXPECT_NEAR(all[30000], c.at_end, 1e-4) << c.name;
    }
}

TEST(PlaybackItemDuck, ANewDuckStartsFromWhereTheLastStands) {
    PlaybackRig rig(unity());
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    item.set_duck_gain_linear(0.0f, 1000);  // 48000 frames
    for (int b = 0; b < 75; ++b) rig.step();  // 19200 frames: 0.6
    item.set_duck_gain_linear(1.0f, 100);    // back up over 4800 frames
    rig.step();
    EXPECT_NEAR(rig.out(0, 0), 0.6f, 1e-4);
    // The new ramp spreads the remaining 0.4 over its own 4800 frames, whatever was left of the
    // first one. Starting again from 1.0 or from 0.0 would be heard as a jump.
    EXPECT_NEAR(rig.out(0, 255), 0.6f + 0.4f * 255.0f / 4800, 1e-4);
    // With the step above this makes 21 blocks or 5376 frames, past the end of the 4800-frame
    // ramp, so the gain must be exactly 1.0.
    for (int b = 0; b < 20; ++b) rig.step();
    EXPECT_EQ(rig.out(0, 100), 1.0f);
}

TEST(PlaybackItemUnderrun, SilenceStandsStillButAFadeOutRunsOn) {
    PlaybackRig rig(unity(), fades(0, 100));
    PlaybackItem& item = rig.item();
    item.play();  // nothing primed, no decode turn yet
    // render runs only the render side, while step lets the decode side work first. With an empty
    // ring the block counts as an underrun and the position stays, so no audio is lost.
    EXPECT_EQ(rig.render(), 0u);
    EXPECT_EQ(rig.out(0, 0), 0.0f);
    EXPECT_EQ(item.stats().underruns, 1u);
    EXPECT_EQ(item.stats().position_frames, 0u);
    rig.step();
    rig.step();
    EXPECT_EQ(item.stats().position_frames, 512u);
    item.stop();
    // 19 blocks are what the 4800-frame fade needs. Its clock must run on without data, or a
    // stalled decoder could keep the item in its fade-out for good.
    for (int b = 0; b < 19; ++b) rig.render();  // no decode turns: the ring runs dry
    EXPECT_EQ(item.stats().state, TransportState::Stopped) << "the fade-out ran over silence";
    EXPECT_GT(item.stats().underruns, 1u);
}

TEST(PlaybackItemEnd, NaturalEndIsTakenOnceAfterItsFadeOut) {
    PlaybackRig rig(unity(48000), fades(0, 2000));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    // 48000 frames are 187.5 blocks, so the 188th holds the end of the media. The item's fade-out
    // starts there, and no natural end may be reported before that fade is over.
    for (int b = 0; b < 188; ++b) {
        rig.step();
        EXPECT_FALSE(item.take_natural_end());
    }
    EXPECT_EQ(item.stats().state, TransportState::FadingOut);
    const int fading = blocks_while(rig, TransportState::FadingOut);
    // 2000 ms are 96000 frames, exactly 375 blocks, so none of the fade was used up in the block
    // that held the end.
    EXPECT_EQ(fading, 375) << "two seconds, over silence";
    EXPECT_TRUE(item.take_natural_end());
    EXPECT_FALSE(item.take_natural_end());
    EXPECT_EQ(item.stats().state, TransportState::Stopped);
}

TEST(PlaybackItemEnd, ResumedAfterItsEndItEnds) {
    PlaybackRig rig(unity(1000));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    // Three blocks take 768 of the 1000 frames, so the pause comes just before the short last
    // block. The prime has already buffered it, which is why render alone is enough here.
    for (int b = 0; b < 3; ++b) rig.render();
    item.pause();
    rig.render();
    item.resume();
    rig.render();  // the end block
    EXPECT_TRUE(item.take_natural_end());
}

TEST(PlaybackItemSeek, WhilePlayingSilenceUntilTheDecodeSideCatchesUp) {
    FakeMedia m;
    m.frames = 480000;
    PlaybackRig rig(m);
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    rig.step();
    item.seek_seconds(2.0);
    EXPECT_EQ(item.stats().state, TransportState::Playing) << "the transport is unchanged";
    // The read-ahead from the old position must not be heard after the seek. Until the decode side
    // has had a turn there is nothing to play, which counts as an underrun and not as an end.
    EXPECT_EQ(rig.render(), 0u);
    EXPECT_EQ(item.stats().underruns, 1u);
    rig.step();
    EXPECT_EQ(rig.out(0, 0), fake_sample(96000, 0));
}

// The render thread is kept out while the decoder seeks: rendering the old
// read-ahead meanwhile would reach its end and raise a natural end (an
// auto-follow) for an operator's seek. The seek is held at a gate while the
// render side keeps calling, with the end block already in the read-ahead.
TEST(PlaybackItemSeek, AnOperatorsSeekOverTheEndNeverRaisesANaturalEnd) {
    FakeMedia m = unity(2048);
    auto gate = std::make_shared<test::FakeGate>();
    PlaybackRig rig(m);
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);  // all 8 blocks and the empty one marked end
    item.play();
    for (int b = 0; b < 6; ++b) rig.render();
    // The gate goes in only after the first item has been primed, as a seek that met it there
    // would wait with nobody to open it.
    m.seek_gate = gate;
    PlaybackRig gated(m);
    PlaybackItem& held = gated.item();
    held.play();  // no prime: nothing seeks before the test does
    for (int b = 0; b < 9; ++b) gated.pump();
    // The end block has to be in the read-ahead, or the test would pass without checking anything.
    // The assert also stands before the thread is started, so its early return cannot leave one
    // unjoined.
    ASSERT_TRUE(held.stats().drained || held.stats().buffered_blocks == 9);
    for (int b = 0; b < 6; ++b) gated.render();
    // The seek blocks at the gate until it is opened, so it needs a thread of its own while this
    // one goes on as the render side.
    std::thread seeker([&] { held.seek_seconds(0.0); });
    // Waiting here makes sure that the decoder is inside its seek; otherwise the renders below
    // could run before the seek had begun.
    gate->wait_until_entered();
    // Six of the eight blocks are gone, so four more renders of the old read-ahead would play the
    // last two and reach the end block.
    for (int b = 0; b < 4; ++b) EXPECT_EQ(gated.render(), 0u) << "silent while the decoder seeks";
    EXPECT_FALSE(held.take_natural_end());
    // The gate must open before the join, or both threads would wait for each other.
    gate->open();
    seeker.join();
    EXPECT_FALSE(held.take_natural_end());
    EXPECT_EQ(held.stats().state, TransportState::Playing);
    gated.step();
    EXPECT_EQ(gated.out(0, 0), 1.0f) << "plays on from the new position";
    // Without a seek the same item ends where it should.
    for (int b = 0; b < 3; ++b) rig.render();
    EXPECT_TRUE(item.take_natural_end());
}

TEST(PlaybackItemLtc, ExtraChannelFollowsTheGainAndNeedsABuffer) {
    FakeMedia m;
    m.frames = 480000;
    m.constant = 0.25f;
    PlaybackItemDesc d;
    d.ltc_enabled = true;
    PlaybackRig rig(m, d);
    PlaybackItem& item = rig.item();
    // Two channels from the media and one for LTC, which comes last, at index 2.
    EXPECT_EQ(item.source_channel_count(), 3u);
    item.set_gain_db(-6.0206f);
    item.prime(1.0, 0.0);
    item.play();
    rig.step();
    EXPECT_NEAR(std::abs(rig.out(2, 0)), 0.25f, 1e-4) << "amplitude 0.5 at half gain";
    bool both = false;
    // LTC carries 80 bits a frame with a change of sign at each bit boundary. At 24 frames a
    // second a bit lasts 48000 / (24 * 80) = 25 samples, so one block of 256 must contain negative
    // ones.
    for (float v : rig.output(2)) both = both || v < 0.0f;
    EXPECT_TRUE(both) << "a square wave";
    // 20 * log10(0.25) is -12.04 dB: the LTC amplitude of 0.5 times the gain of 0.5. A meter ahead
    // of the gain would read about -6.02 dB.
    EXPECT_NEAR(item.source_meter(2).peak_max_db, -12.04f, 0.01f) << "metered after the gain";

    // With only two output buffers the LTC channel has nowhere to go. It must be left out without
    // disturbing the audio, which plays at 0.25 * 0.5 = 0.125.
    rig.step(2);
    EXPECT_EQ(rig.output(0).size(), 256u);
    EXPECT_NEAR(rig.out(0, 0), 0.125f, 1e-4) << "two buffers: the audio without LTC";

    item.set_ltc_enabled(false);
    EXPECT_EQ(item.source_channel_count(), 2u);
    EXPECT_EQ(item.source_meter(2).peak_max_db, -120.0f) << "the meter went with the channel";
    item.set_ltc_enabled(true);
    item.set_ltc_frame_rate(LTCFrameRate::Fps25);
    // One hour in nanoseconds. The LL makes the product 64 bits wide, as 3.6 * 10^12 does not fit
    // in 32.
    item.set_ltc_offset(3600LL * 1000000000);
    EXPECT_EQ(item.desc().ltc_rate, LTCFrameRate::Fps25);
    EXPECT_EQ(item.desc().ltc_offset_ns, 3600LL * 1000000000);
    rig.step();
    EXPECT_NEAR(std::abs(rig.out(2, 0)), 0.25f, 1e-4);
}

TEST(PlaybackItemMeters, MeasureAfterTheGainWithAFloorBeyondTheChannels) {
    PlaybackRig rig(unity());
    PlaybackItem& item = rig.item();
    item.set_gain_db(-12.0f);
    item.prime(1.0, 0.0);
    item.play();
    for (int b = 0; b < 10; ++b) rig.step();
    EXPECT_NEAR(item.source_meter(0).peak_max_db, -12.0f, 0.01f);
    EXPECT_NEAR(item.source_meter_consume(1).peak_max_db, -12.0f, 0.01f);
    EXPECT_EQ(item.source_meter_consume(1).peak_max_db, -120.0f) << "the consuming read reset the hold";
    // This item has two channels, so index 2 lies beyond them. The read must give the floor values
    // instead of reaching past the last meter.
    const MeterSnapshot floor = item.source_meter_consume(2);
    EXPECT_EQ(floor.peak_db, -120.0f);
    EXPECT_EQ(floor.true_peak_max_db, -120.0f);
    EXPECT_EQ(floor.kw_ms, 0.0f);
    item.set_loudness_metering(true);
    item.set_true_peak_metering(true);
    item.set_meter_ballistics(MeterBallistics{0.0f, 50.0f, 100.0f});
    // 100 blocks are 25600 frames, a little over half a second, for the newly switched meters to
    // gather a reading.
    for (int b = 0; b < 100; ++b) rig.step();
    EXPECT_GT(item.source_meter(0).kw_ms, 0.0f);
    // The signal peaks at -12 dB, so the bound leaves the true-peak reading 1 dB of room below
    // that.
    EXPECT_GT(item.source_meter(0).true_peak_max_db, -13.0f);
}

// An idle cue's meters carry no loudness windows: they are made by its first
// GO, whether loudness metering was on before it or, after an LTC channel
// was added, for the new meter too.
TEST(PlaybackItemMeters, LoudnessSwitchedOnBeforeTheFirstGoMeasuresOnceItPlays) {
    PlaybackRig rig(unity());
    PlaybackItem& item = rig.item();
    item.set_loudness_metering(true);
    item.prime(1.0, 0.0);
    // The prime alone must not start the measurement, so the reading stays 0 even though the
    // metering is switched on.
    EXPECT_EQ(item.source_meter(0).kw_ms, 0.0f);
    item.play();
    for (int b = 0; b < 100; ++b) rig.step();
    EXPECT_GT(item.source_meter(0).kw_ms, 0.0f);
    EXPECT_GT(item.source_meter(1).kw_ms_s, 0.0f);
    // The channel is added while the item plays, after its first start, so its new meter has to
    // pick up the loudness setting without another play call.
    item.set_ltc_enabled(true);
    for (int b = 0; b < 100; ++b) rig.step();
    EXPECT_GT(item.source_meter(2).kw_ms, 0.0f) << "the LTC channel's meter";
}

}  // namespace
}  // namespace tavrosen::audio
