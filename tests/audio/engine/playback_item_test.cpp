// Loading, priming and the read-ahead of PlaybackItem, driven by hand over
// fake media whose samples tell their frame index.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "audio/decode/background_work.h"
#include "audio/engine/playback_item.h"
#include "base/descriptor_budget.h"
#include "support/audio_engine_wait.h"
#include "support/audio_fake_media.h"
#include "support/audio_playback_rig.h"
#include "support/common_fifo.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::FakeMedia;
using test::fake_sample;
using test::PlaybackRig;
using test::DecodingBackend;

FakeMedia media(std::uint64_t frames, std::uint32_t channels = 2) {
    FakeMedia m;
    m.frames = frames;
    m.channels = channels;
    return m;
}

// What one rendered block must look like.
struct BlockExpect {
    std::uint64_t index;     // blocks rendered before it
    std::uint64_t copied;    // source frames in it
    std::uint64_t position;  // play position after it
    std::optional<std::pair<std::uint64_t, float>> sample = std::nullopt;  // (j, value) of channel 0
};

TEST(PlaybackItemReadAhead, BlocksFollowTheSourceOutPointAndLoop) {
    struct Case {
        const char* name;
        FakeMedia media;
        double out_point_sec = 0.0;
        bool loop = false;
        double loop_start_sec = 0.0;
        std::vector<BlockExpect> blocks;
        // After the last block listed.
        TransportState state_after;
        bool natural_end;
        std::int32_t decode_error = 0;
    };
    FakeMedia failing = media(48000);
    failing.fail_at_frame = 1000;
    const Case cases[] = {
        {"short file: 256, 256, 256 and 232 frames, the last ends it",
         media(1000), 0.0, false, 0.0,
         {{0, 256, 256, {{0, fake_sample(0, 0)}}},
          {1, 256, 512},
          {2, 256, 768},
          {3, 232, 1000, {{231, fake_sample(999, 0)}}}},
         TransportState::Stopped, true},
        {"out point mid-block: the block ends exactly there",
         media(48000), 0.25, false, 0.0,
         {{46, 224, 12000, {{223, fake_sample(11999, 0)}}}},
         TransportState::Stopped, true},
        {"loop wraps within the block, seamlessly",
         media(10000), 0.0, true, 0.0625,
         {{39, 256, 3240, {{15, fake_sample(9999, 0)}}}, {40, 256, 3496, {{0, fake_sample(3240, 0)}}}},
         TransportState::Playing, false},
        {"loop start at the out point or after it wraps to 0",
         media(48000), 0.125, true, 0.25,
         {{23, 256, 144, {{112, fake_sample(0, 0)}}}},
         TransportState::Playing, false},
        {"a loop region with nothing in it ends the item",
         media(1000), 0.0, true, 0.05,
         {{3, 232, 2400}},  // the position is where the decoder was sent
         TransportState::Stopped, true},
        {"a read error stops the item at the failing block, unplayed",
         failing, 0.0, false, 0.0,
         {{2, 256, 768}, {3, 0, 768}},
         TransportState::Stopped, false, result_code(Result::InvalidData)},
        {"a source without channels plays silence of its length",
         media(600, 0), 0.0, false, 0.0,
         {{0, 256, 256, {{0, 0.0f}}}, {2, 88, 600}},
         TransportState::Stopped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackRig rig(c.media);
        PlaybackItem& item = rig.item();
        if (c.out_point_sec > 0) item.set_out_point_seconds(c.out_point_sec);
        if (c.loop) item.set_loop(true, c.loop_start_sec);
        ASSERT_TRUE(item.prime(1.0, 0.0));
        item.play();
        wait_for_background_work();  // a loop start is prepared in the background
        std::uint64_t rendered = 0;
        for (const BlockExpect& e : c.blocks) {
            while (rendered < e.index) {
                rig.step();
                ++rendered;
            }
            const std::uint64_t copied = rig.step();
            ++rendered;
            EXPECT_EQ(copied, e.copied) << "block " << e.index;
            EXPECT_EQ(item.stats().position_frames, e.position) << "block " << e.index;
            if (e.sample) {
                EXPECT_EQ(rig.out(0, e.sample->first), e.sample->second) << "block " << e.index;
            }
        }
        const PlaybackStats s = item.stats();
        EXPECT_EQ(s.state, c.state_after);
        EXPECT_EQ(item.take_natural_end(), c.natural_end);
        EXPECT_FALSE(item.take_natural_end()) << "taken once";
        EXPECT_EQ(s.decode_error, c.decode_error != 0);
        EXPECT_EQ(s.decode_error_code, c.decode_error);
    }
}

TEST(PlaybackItemReadAhead, ShortFileBuffersOnlyWhatItHasAndDrains) {
    PlaybackRig rig(media(1000));
    PlaybackItem& item = rig.item();
    ASSERT_TRUE(item.prime(1.0, 0.0));
    EXPECT_EQ(item.stats().buffered_blocks, 4u);
    EXPECT_FALSE(item.stats().drained) << "blocks are still waiting";
    EXPECT_FALSE(rig.pump(4)) << "nothing more to decode";
    item.play();
    for (int i = 0; i < 4; ++i) rig.render();
    EXPECT_TRUE(item.stats().drained);
    EXPECT_EQ(item.stats().buffered_blocks, 0u);
}

TEST(PlaybackItemReadAhead, OutPointAlreadyPassedEndsAtTheNextBlock) {
    FakeMedia m = media(96000);
    PlaybackItemDesc desc;
    desc.fade_out_ms = 100;
    PlaybackRig rig(m, desc);
    PlaybackItem& item = rig.item();
    item.prime(0.0, 0.0);
    item.play();
    for (int i = 0; i < 100; ++i) rig.step();
    EXPECT_EQ(item.stats().position_frames, 25600u);
    item.set_out_point_seconds(0.5);  // 24000: already played
    EXPECT_EQ(rig.step(), 0u) << "the next block is empty and ends the item";
    EXPECT_EQ(item.stats().state, TransportState::FadingOut) << "its end fade-out";
    // The fade-out plays the material after the out point.
    EXPECT_EQ(rig.step(), 256u);
    EXPECT_EQ(item.stats().position_frames, 25856u);
    for (int i = 0; i < 30; ++i) rig.step();
    EXPECT_EQ(item.stats().state, TransportState::Stopped);
    EXPECT_TRUE(item.take_natural_end());
}

// What a sounding item has read ahead is what it plays next: setting its
// out point or its loop to what they are keeps all of it, and a real change
// of the out point refills it on the caller's thread from where the item
// stands, so the next block is there without the decode side.
TEST(PlaybackItemReadAhead, SettersGivenWhatTheItemHasKeepTheReadAhead) {
    PlaybackRig rig(media(96000));
    PlaybackItem& item = rig.item();
    item.set_out_point_seconds(1.5);
    item.set_loop(false, 0.0);
    ASSERT_TRUE(item.prime(1.0, 0.0));
    item.play();
    for (int i = 0; i < 10; ++i) rig.step();
    ASSERT_TRUE(rig.pump(16));
    ASSERT_EQ(item.stats().buffered_blocks, 16u);

    item.set_out_point_seconds(1.5);
    item.set_loop(false, 0.5);  // a loop start means nothing while the loop is off
    item.set_out_point_seconds(1.5 + 1e-9);  // the same frame
    EXPECT_EQ(item.stats().buffered_blocks, 16u);
    EXPECT_EQ(rig.render(), 256u) << "no decode turn needed";
    EXPECT_EQ(rig.out(0, 0), fake_sample(2560, 0));

    item.set_out_point_seconds(1.25);
    EXPECT_EQ(rig.render(), 256u) << "refilled on this thread";
    EXPECT_EQ(rig.out(0, 0), fake_sample(2816, 0)) << "from where it stood";
    EXPECT_EQ(item.stats().underruns, 0u);
}

// Releasing the loop of a sounding item lets the pass now playing be the
// last without touching what is read ahead: when the wrap is read ahead
// already, the item now ends there; before it, it plays on to its end.
// Turning the loop on before the end is read ahead keeps everything too.
TEST(PlaybackItemLoop, ReleasingOrSettingTheLoopWhileSoundingKeepsTheReadAhead) {
    {
        SCOPED_TRACE("the wrap read ahead");
        PlaybackRig rig(media(10000));
        PlaybackItem& item = rig.item();
        item.set_loop(true, 0.0625);  // frame 3000
        ASSERT_TRUE(item.prime(1.0, 0.0));
        item.play();
        wait_for_background_work();  // the loop start
        for (int i = 0; i < 30; ++i) rig.step();
        while (rig.pump()) {
        }
        ASSERT_EQ(item.stats().buffered_blocks, 16u) << "frames 7680 to 9999, then 3000 on";
        item.set_loop(false, 0.0);
        for (int block = 30; block < 39; ++block) EXPECT_EQ(rig.render(), 256u) << block;
        EXPECT_EQ(rig.render(), 16u) << "the block of the wrap ends at the loop's end";
        EXPECT_EQ(rig.out(0, 15), fake_sample(9999, 0));
        EXPECT_EQ(item.stats().position_frames, 10000u);
        EXPECT_EQ(item.stats().state, TransportState::Stopped);
        EXPECT_TRUE(item.take_natural_end());
        EXPECT_EQ(item.stats().underruns, 0u);
    }
    {
        SCOPED_TRACE("the wrap not yet read ahead");
        PlaybackRig rig(media(20000));
        PlaybackItem& item = rig.item();
        item.set_loop(true, 0.0);
        ASSERT_TRUE(item.prime(1.0, 0.0));
        item.play();
        wait_for_background_work();  // the loop start
        for (int i = 0; i < 5; ++i) rig.step();
        item.set_loop(false, 0.0);
        EXPECT_EQ(item.stats().buffered_blocks, 15u);
        EXPECT_EQ(rig.render(), 256u) << "no decode turn needed";
        EXPECT_EQ(rig.out(0, 0), fake_sample(1280, 0));
        std::uint64_t copied = 0;
        for (int i = 0; i < 100 && item.stats().state != TransportState::Stopped; ++i) copied = rig.step();
        EXPECT_EQ(item.stats().position_frames, 20000u) << "played to its end, once";
        EXPECT_EQ(copied, 20000u % 256u);
        EXPECT_EQ(item.stats().underruns, 0u);
    }
    {
        SCOPED_TRACE("the loop turned on before the end is read ahead");
        PlaybackRig rig(media(10000));
        PlaybackItem& item = rig.item();
        ASSERT_TRUE(item.prime(1.0, 0.0));
        item.play();
        for (int i = 0; i < 5; ++i) rig.step();
        item.set_loop(true, 0.0625);
        wait_for_background_work();  // its loop start is prepared in the background
        EXPECT_EQ(item.stats().buffered_blocks, 15u);
        EXPECT_EQ(rig.render(), 256u) << "no decode turn needed";
        for (int block = 6; block < 39; ++block) rig.step();
        EXPECT_EQ(rig.step(), 256u);
        EXPECT_EQ(rig.out(0, 15), fake_sample(9999, 0));
        EXPECT_EQ(rig.out(0, 16), fake_sample(3000, 0)) << "it wraps";
        EXPECT_EQ(item.stats().underruns, 0u);
    }
}

// A released loop ends where its pass ends, as a file does, even for an
// item with an end fade-out: that fade would play on past the end (the
// loop's start again, or silence) and hold back what follows it. A file's
// own end still fades.
TEST(PlaybackItemLoop, AReleasedLoopEndsAtItsPassWithoutTheEndFade) {
    struct Case {
        const char* name;
        bool loop;
        int blocks_before_release;  // the wrap read ahead after 30, not yet after 5
        bool ends_faded;
    };
    const Case cases[] = {
        {"released with the wrap read ahead", true, 30, false},
        {"released before the wrap is read ahead", true, 5, false},
        {"a file's end", false, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackItemDesc desc;
        desc.fade_out_ms = 100;
        PlaybackRig rig(media(10000), desc);
        PlaybackItem& item = rig.item();
        item.set_loop(c.loop, 0.0);
        ASSERT_TRUE(item.prime(1.0, 0.0));
        item.play();
        for (int i = 0; i < c.blocks_before_release; ++i) rig.step();
        if (c.loop) item.set_loop(false, 0.0);
        TransportState after_end = TransportState::Playing;
        for (int i = 0; i < 100 && item.stats().position_frames < 10000u; ++i) {
            rig.step();
            after_end = item.stats().state;
        }
        EXPECT_EQ(item.stats().position_frames, 10000u) << "played to the end of its pass, once";
        EXPECT_EQ(after_end, c.ends_faded ? TransportState::FadingOut : TransportState::Stopped);
        if (!c.ends_faded) {
            EXPECT_TRUE(item.take_natural_end()) << "at once";
        }
    }
}

TEST(PlaybackItemPrime, SeeksAndDecodesAtMostSixteenBlocks) {
    PlaybackRig rig(media(480000));
    PlaybackItem& item = rig.item();
    ASSERT_TRUE(item.prime(0.5, 2.0));
    EXPECT_EQ(item.stats().position_frames, 96000u);
    EXPECT_EQ(item.stats().buffered_blocks, 16u) << "94 blocks of pre-roll, capped";
    ASSERT_TRUE(item.prime(0.0, 1.0));
    EXPECT_EQ(item.stats().position_frames, 48000u);
    EXPECT_EQ(item.stats().buffered_blocks, 0u) << "no pre-roll: only the seek";
    EXPECT_FALSE(rig.pump(0)) << "a budget of 0 decodes nothing";
    EXPECT_EQ(item.stats().buffered_blocks, 0u);

    item.prime(0.01, 1.0);
    item.play();
    rig.render();
    EXPECT_EQ(rig.out(0, 0), fake_sample(48000, 0));
    EXPECT_TRUE(item.prime(1.0, 5.0)) << "a playing item is ready";
    EXPECT_EQ(item.stats().position_frames, 48256u) << "and left alone";

    item.unload();
    EXPECT_FALSE(item.prime(1.0, 0.0)) << "no decoder";
}

TEST(PlaybackItemPrime, APrimedItemPlaysFromWhereItWasPrimed) {
    struct Case {
        const char* name;
        double out_point_sec;
        double start_sec;
        std::uint64_t position;   // after priming and the first block
        std::uint64_t copied;     // frames of that block
    };
    // 10 s of media (480000 frames).
    const Case cases[] = {
        {"primed near the end: the read-ahead reaches it", 0.0, 9.9375, 477256, 256},
        {"primed past the out point: it ends at once, where it stands", 5.0, 6.0, 288000, 0},
        {"primed beyond the end: it stands at the end and ends", 0.0, 20.0, 480000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackRig rig(media(480000));
        PlaybackItem& item = rig.item();
        if (c.out_point_sec > 0) item.set_out_point_seconds(c.out_point_sec);
        ASSERT_TRUE(item.prime(2.0, c.start_sec));
        item.play();
        EXPECT_EQ(rig.render(), c.copied);
        EXPECT_EQ(item.stats().position_frames, c.position) << "never rewound to 0";
        if (c.copied > 0) {
            EXPECT_EQ(rig.out(0, 0), fake_sample(477000, 0));
        }
    }
}

TEST(PlaybackItemPrime, PlayAfterTheEndStartsAgainFromZero) {
    PlaybackRig rig(media(1000));
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    for (int i = 0; i < 4; ++i) rig.render();
    ASSERT_TRUE(item.take_natural_end());
    item.play();
    EXPECT_EQ(item.stats().position_frames, 0u);
    EXPECT_EQ(rig.step(), 256u);
    EXPECT_EQ(rig.out(1, 0), fake_sample(0, 1));
}

TEST(PlaybackItemSeek, TargetsAreClampedAndNeverOverflow) {
    struct Case {
        const char* name;
        double seconds;
        bool length_known;
        std::uint64_t frame;
        bool estimated = false;  // the source reports half its length, as an estimate
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t week = 7ull * 24 * 3600 * 48000;
    const Case cases[] = {
        {"plain", 5.0, true, 240000},
        {"negative", -5.0, true, 0},
        {"NaN", std::nan(""), true, 0},
        {"beyond the end", 60.0, true, 480000},
        {"infinite", inf, true, 480000},
        {"huge", 1e300, true, 480000},
        {"huge, length unknown", 1e300, false, week},
        {"negative infinity", -inf, false, 0},
        // A VBR file's estimated length must not cut a valid seek or resume.
        {"beyond an estimated length", 7.5, true, 360000, true},
        {"huge, length estimated", 1e300, true, week, true},
    };
    for (const Case& c : cases) {
        FakeMedia m = media(480000);
        m.length_known = c.length_known;
        m.length_estimated = c.estimated;
        PlaybackRig rig(m);
        rig.item().seek_seconds(c.seconds);
        EXPECT_EQ(rig.item().stats().position_frames, c.frame) << c.name;
        rig.item().set_out_point_seconds(c.seconds);
        rig.item().set_loop(true, c.seconds);
        rig.item().prime(0.1, c.seconds);
        EXPECT_EQ(rig.item().stats().position_frames, c.frame) << c.name << " (prime)";
    }
}

TEST(PlaybackItemSeek, FailedSeekKeepsTheDecodersPosition) {
    FakeMedia m = media(480000);
    m.seek_fails = true;
    PlaybackRig rig(m);
    PlaybackItem& item = rig.item();
    item.prime(0.1, 0.0);
    item.play();
    for (int i = 0; i < 3; ++i) rig.step();
    item.seek_seconds(5.0);
    // The fake decoder stands where its reads left it.
    const std::uint64_t at = item.stats().position_frames;
    EXPECT_NE(at, 240000u);
    rig.step();
    EXPECT_EQ(rig.out(0, 0), fake_sample(at, 0)) << "playback goes on from the decoder's own cursor";
}

TEST(PlaybackItemErrors, DecodeErrorIsReportedOnceAndPlayRetriesWhereItStopped) {
    FakeMedia m = media(48000);
    m.fail_at_frame = 1000;
    m.fail_times = 1;
    m.read_error = Result::IoError;
    PlaybackRig rig(m);
    PlaybackItem& item = rig.item();
    item.prime(1.0, 0.0);
    item.play();
    for (int i = 0; i < 4; ++i) rig.step();
    EXPECT_TRUE(std::all_of(rig.output(0).begin(), rig.output(0).end(), [](float v) { return v == 0.0f; }))
        << "the failing block is silent";
    PlaybackStats s = item.stats();
    EXPECT_EQ(s.state, TransportState::Stopped);
    EXPECT_TRUE(s.decode_error);
    EXPECT_EQ(s.decode_error_code, -20);
    EXPECT_EQ(item.decode_error_code(), -20);
    EXPECT_TRUE(item.take_decode_error());
    EXPECT_FALSE(item.take_decode_error());
    EXPECT_FALSE(rig.pump()) << "nothing is filled until the ring is reset";
    EXPECT_TRUE(item.stats().decode_error) << "until the next play";

    item.play();
    EXPECT_FALSE(item.stats().decode_error);
    EXPECT_EQ(rig.step(), 256u);
    EXPECT_EQ(rig.out(0, 0), fake_sample(768, 0)) << "retried where the error stopped it";
}

TEST(PlaybackItemLoad, FailuresAreLoggedAndLeaveTheItemUnloaded) {
    test::TempDir dir;
    PlaybackItemDesc missing;
    missing.id = CueId("cue-missing");
    missing.path = dir.path() / "nothing.wav";
    PlaybackItem a(missing);
    EXPECT_FALSE(a.load());
    EXPECT_FALSE(a.stats().loaded);
    a.play();
    EXPECT_EQ(a.stats().state, TransportState::Stopped);

    PlaybackItemDesc unknown;
    unknown.id = CueId("cue-unknown");
    unknown.path = dir.path() / "unknown.fake";
    test::write_text_file(unknown.path, "x");
    unknown.decoding_backends = {&test::fake_backend()};
    PlaybackItem b(unknown);
    EXPECT_FALSE(b.load());

    const std::string log = Logger::dump_history();
    // The error text after "ec=" is the platform's.
    EXPECT_NE(log.find("PlaybackItem[cue-missing] file not found at '" + missing.path.string() +
                       "' (fs::exists=false, ec="),
              std::string::npos);
    EXPECT_NE(log.find("PlaybackItem[cue-missing] play() ignored — decoder not ready"), std::string::npos);
    EXPECT_NE(log.find("PlaybackItem[cue-unknown] decoder init failed for '" + unknown.path.string() +
                       "': No backend"),
              std::string::npos);
}

TEST(PlaybackItemLoad, ChannelCountsAndAFreshItem) {
    PlaybackItemDesc ltc;
    ltc.ltc_enabled = true;
    PlaybackItem fresh(ltc);
    const PlaybackStats s = fresh.stats();
    EXPECT_FALSE(s.loaded);
    EXPECT_EQ(s.buffered_blocks, 0u);
    EXPECT_EQ(s.source_channels, 1u) << "only the LTC channel";

    PlaybackRig none(media(100, 0), ltc);
    EXPECT_EQ(none.item().source_channel_count(), 3u) << "two fallback channels and LTC";
    PlaybackRig mono(media(100, 1));
    EXPECT_EQ(mono.item().source_channel_count(), 1u);
    mono.item().unload();
    EXPECT_FALSE(mono.item().stats().loaded);
    EXPECT_EQ(mono.item().source_channel_count(), 1u) << "unload keeps the channel count";
    EXPECT_TRUE(mono.item().load()) << "and a later load reopens the file";
}

TEST(PlaybackItemReadAhead, DecodeSideSkipsAnItemAControlThreadHolds) {
    FakeMedia slow = media(480000);
    slow.seek_gate = std::make_shared<test::FakeGate>();
    PlaybackRig held(slow);
    PlaybackRig other(media(480000));
    held.item().play();
    other.item().play();

    std::thread control([&] { held.item().seek_seconds(3.0); });
    slow.seek_gate->wait_until_entered();
    // The seek now holds the item; the decode side must pass it by.
    auto turn = std::async(std::launch::async, [&] { return std::make_pair(held.pump(), other.pump()); });
    const bool finished = turn.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    slow.seek_gate->open();
    control.join();
    ASSERT_TRUE(finished) << "the decode side waited for a held item";
    const auto [held_filled, other_filled] = turn.get();
    EXPECT_FALSE(held_filled);
    EXPECT_TRUE(other_filled);
    EXPECT_TRUE(held.pump()) << "served again at the next turn";
    EXPECT_EQ(held.item().stats().position_frames, 144000u);
}


TEST(PlaybackItemLoop, TheDecodeSideWrapsByASwapAndTheNextLoopStartIsPreparedElsewhere) {
    // While the gate is shut every seek of this media waits at it: a seek on
    // the pumping thread would hang the pump.
    FakeMedia m = media(10000);
    auto gate = std::make_shared<test::FakeGate>();
    m.seek_gate = gate;
    gate->open();
    PlaybackRig rig(m);
    PlaybackItem& item = rig.item();
    item.set_loop(true, 0.0625);  // frame 3000
    item.play();
    wait_for_background_work();  // the loop start, prepared in the background once it plays
    gate->close();
    auto pump_unblocked = [&] {
        auto turn = std::async(std::launch::async, [&] { return rig.pump(); });
        if (turn.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return std::optional(turn.get());
        gate->open();
        return std::optional<bool>();
    };

    for (int block = 0; block < 39; ++block) rig.step();
    const std::optional<bool> wrapped = pump_unblocked();
    ASSERT_TRUE(wrapped.has_value()) << "the wrap seeked on the decode side";
    EXPECT_TRUE(*wrapped);
    gate->wait_until_entered();  // the decoder it replaced is being positioned, elsewhere
    EXPECT_EQ(rig.render(), 256u);
    EXPECT_EQ(rig.out(0, 15), fake_sample(9999, 0));
    EXPECT_EQ(rig.out(0, 16), fake_sample(3000, 0)) << "seamless";

    // The next wrap comes before that job is done: the block waits, half
    // filled, and the item underruns instead of the decode side waiting.
    for (int block = 40; block < 66; ++block) rig.step();
    const std::uint64_t underruns = item.stats().underruns;
    const std::optional<bool> early = pump_unblocked();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(*early);
    EXPECT_EQ(rig.render(), 0u);
    EXPECT_EQ(item.stats().underruns, underruns + 1);
    gate->open();
    ASSERT_TRUE(test::wait_until([&] { return rig.pump(); }));
    EXPECT_EQ(rig.render(), 256u);
    EXPECT_EQ(rig.out(0, 103), fake_sample(9999, 0));
    EXPECT_EQ(rig.out(0, 104), fake_sample(3000, 0)) << "and the waiting block goes on where it stood";
    EXPECT_EQ(item.stats().state, TransportState::Playing);
}

TEST(PlaybackItemReadAhead, ABusySourceKeepsWhatItGaveAndTheBlockGoesOnLater) {
    FakeMedia m = media(48000);
    m.busy_at_frame = 300;
    m.busy_times = 2;
    {
        PlaybackRig rig(m);
        PlaybackItem& item = rig.item();
        item.play();
        EXPECT_EQ(rig.step(), 256u);
        EXPECT_FALSE(rig.pump()) << "busy at frame 300";
        EXPECT_FALSE(rig.pump()) << "still busy";
        EXPECT_TRUE(rig.pump());
        EXPECT_EQ(rig.render(), 256u);
        EXPECT_EQ(rig.out(0, 43), fake_sample(299, 0));
        EXPECT_EQ(rig.out(0, 44), fake_sample(300, 0));
        EXPECT_EQ(item.stats().position_frames, 512u);
    }
    // Away from the decode thread reads wait instead: a prime gets its blocks.
    PlaybackRig primed(m);
    ASSERT_TRUE(primed.item().prime(1.0, 0.0));
    EXPECT_EQ(primed.item().stats().buffered_blocks, 16u);
}

TEST(PlaybackItemReadAhead, LongestFillGapCountsTheDecodeSidesBlocksWhileSounding) {
    PlaybackRig rig(media(480000));
    PlaybackItem& item = rig.item();
    ASSERT_TRUE(item.prime(0.1, 0.0));  // blocks added away from the decode side
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    item.play();
    rig.step();
    rig.step();
    EXPECT_LT(item.take_longest_fill_gap_ns(), 60'000'000) << "the prime's blocks and the wait for play are no gap";
    rig.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rig.step();
    EXPECT_GE(item.take_longest_fill_gap_ns(), 30'000'000);
    EXPECT_EQ(item.take_longest_fill_gap_ns(), 0) << "taken";
    item.seek_seconds(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    rig.step();
    rig.step();
    EXPECT_LT(item.take_longest_fill_gap_ns(), 60'000'000) << "a reset of the read-ahead starts the measure again";
}


// An item that closes its decoder while idle, as the engine's do.
PlaybackItemDesc closing() {
    PlaybackItemDesc desc;
    desc.close_decoder_when_idle = true;
    return desc;
}

TEST(PlaybackItemIdle, AnIdleItemHoldsItsHeadWithoutADecoderAndPlaysOnWithoutAGap) {
    PlaybackRig rig(media(48000), closing());
    PlaybackItem& item = rig.item();
    EXPECT_TRUE(item.decoder_parked()) << "closed once loaded";
    EXPECT_EQ(item.stats().buffered_blocks, 0u) << "nothing read ahead until it is primed";
    EXPECT_TRUE(item.stats().loaded);

    const std::uint64_t opens = test::fake_media_counters().opens;
    ASSERT_TRUE(item.prime(2.0, 0.0));
    EXPECT_EQ(test::fake_media_counters().opens, opens + 1);
    EXPECT_FALSE(item.decoder_parked()) << "a GO plays right after its prime";
    EXPECT_FALSE(rig.pump()) << "the head is full";
    EXPECT_TRUE(item.decoder_parked()) << "the decode side closes it while it stays idle";
    EXPECT_EQ(item.stats().buffered_blocks, 16u);
    ASSERT_TRUE(item.prime(2.0, 0.0));
    item.stop_now();
    EXPECT_EQ(test::fake_media_counters().opens, opens + 1) << "a prime and a stop at the head open nothing";
    EXPECT_TRUE(item.decoder_parked());

    // GO plays the head from memory; a background job opens the file again
    // meanwhile and the decode side goes on where the head ends, frame for
    // frame.
    item.play();
    wait_for_background_work();
    for (std::uint64_t b = 0; b < 40; ++b) {
        ASSERT_EQ(rig.step(), 256u) << "block " << b;
        ASSERT_EQ(rig.out(0, 0), fake_sample(b * 256, 0)) << "block " << b;
        ASSERT_EQ(rig.out(1, 255), fake_sample(b * 256 + 255, 1)) << "block " << b;
    }
    EXPECT_FALSE(item.decoder_parked());
    EXPECT_EQ(test::fake_media_counters().opens, opens + 2);
    EXPECT_EQ(item.stats().underruns, 0u);

    // Stopped again: the head from the start is read and the decoder closes.
    item.stop_now();
    while (rig.pump()) {
    }
    EXPECT_TRUE(item.decoder_parked());
    EXPECT_EQ(item.stats().buffered_blocks, 16u);

    // A seek while parked lands where it asked once the file is open again.
    item.seek_seconds(0.5);
    wait_for_background_work();
    while (rig.pump()) {
    }
    item.play();
    rig.render();
    EXPECT_EQ(rig.out(0, 0), fake_sample(24000, 0));
}

TEST(PlaybackItemIdle, AnItemKeptOpenReopensWhereItsHeadEndsAndClosesWhenReleased) {
    PlaybackRig rig(media(48000), closing());
    PlaybackItem& item = rig.item();
    ASSERT_TRUE(item.prime(2.0, 0.0));
    while (item.close_when_idle()) {
    }
    ASSERT_TRUE(item.decoder_parked());
    const std::uint64_t opens = test::fake_media_counters().opens;

    item.keep_decoder_open(true);
    EXPECT_FALSE(item.close_when_idle(false)) << "at the bound it stays closed";
    EXPECT_TRUE(item.decoder_parked());
    item.close_when_idle();
    wait_for_background_work();
    item.close_when_idle();
    EXPECT_FALSE(item.decoder_parked()) << "opened ahead of its GO";
    EXPECT_EQ(test::fake_media_counters().opens, opens + 1);
    item.close_when_idle();
    EXPECT_FALSE(item.decoder_parked()) << "and kept open";
    ASSERT_TRUE(item.prime(2.0, 0.0));
    EXPECT_EQ(test::fake_media_counters().opens, opens + 1) << "the head is still the prime's";

    // GO plays the head and goes on from the open decoder, frame for frame.
    item.play();
    for (std::uint64_t b = 0; b < 40; ++b) {
        ASSERT_EQ(rig.step(), 256u) << "block " << b;
        ASSERT_EQ(rig.out(0, 0), fake_sample(b * 256, 0)) << "block " << b;
    }
    EXPECT_EQ(test::fake_media_counters().opens, opens + 1) << "no reopen after GO";
    item.stop_now();
    while (item.close_when_idle()) {
    }
    EXPECT_FALSE(item.decoder_parked()) << "stopped and still kept open";

    item.close_when_idle(false);
    EXPECT_TRUE(item.decoder_parked()) << "past the bound a kept one closes";
    item.close_when_idle();
    wait_for_background_work();
    item.close_when_idle();
    ASSERT_FALSE(item.decoder_parked());
    item.keep_decoder_open(false);
    item.close_when_idle();
    EXPECT_TRUE(item.decoder_parked()) << "released";
}

// How long the file took to open at load says nothing: a show's loads
// compete for the machine. A file of a quick kind closes all the same.
TEST(PlaybackItemIdle, ASlowOpenAtLoadStillClosesAFileOfAQuickKind) {
    // Blocks of 2048 frames: a head of 683 ms and a budget of 171 ms, so
    // that the quick reopens below stay within it on any machine.
    PlaybackItemDesc desc = closing();
    desc.block_frames = 2048;
    FakeMedia slow_at_load = media(480000);
    slow_at_load.open_delay = std::chrono::milliseconds(350);
    test::TempDir dir;
    desc.id = CueId("slow-at-load");
    desc.path = test::add_fake_media(dir.path(), "load.fake", slow_at_load);
    desc.decoding_backends = {&test::fake_backend()};
    PlaybackItem item(desc);
    ASSERT_TRUE(item.load());
    ASSERT_GT(item.open_time_ns(), item.reopen_budget_ns());
    EXPECT_TRUE(item.decoder_parked()) << "closed once loaded";

    test::add_fake_media(dir.path(), "load.fake", media(480000));
    ASSERT_TRUE(item.prime(2.0, 0.0));
    while (item.close_when_idle()) {
    }
    EXPECT_TRUE(item.decoder_parked());
    item.play();
    wait_for_background_work();  // the reopen its play started
    std::vector<float> left(2048), right(2048);
    float* outs[] = {left.data(), right.data()};
    for (int b = 0; b < 24; ++b) {
        item.service_read_ahead(1);
        item.render_block(outs, 2, 2048);
    }
    EXPECT_FALSE(item.decoder_parked());
    EXPECT_GT(item.slowest_reopen_ns(), 0) << "the decode side reopened it";
    EXPECT_FALSE(item.reopens_slowly());
    item.stop_now();
    while (item.close_when_idle()) {
    }
    EXPECT_TRUE(item.decoder_parked()) << "a quick reopen lets it close again";
}

// A cue that cannot be opened again within its head keeps its decoder while
// idle: one of a kind slow by nature from its load on, one of a quick kind
// once a reopen on the decode side proved slower than its head allows. The
// bound of open decoders closes it all the same, and it is not opened again
// ahead of its GO (that would stall the decode thread).
TEST(PlaybackItemIdle, ACueSlowToReopenKeepsItsDecoderWithinTheBound) {
    struct Case {
        const char* name;
        const DecodingBackend* backend;
        bool slow_reopen;  // every open takes longer than the head allows
    };
    const Case cases[] = {
        {"a kind slow to open", &test::fake_slow_kind_backend(), false},
        {"a reopen proved slow", &test::fake_backend(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlaybackItemDesc desc = closing();
        desc.id = CueId("slow");
        desc.path = test::add_fake_media(dir.path(), "slow.fake", media(480000));
        desc.decoding_backends = {c.backend};
        PlaybackItem item(desc);
        ASSERT_TRUE(item.load());
        ASSERT_TRUE(item.prime(2.0, 0.0));
        while (item.close_when_idle()) {
        }
        EXPECT_EQ(item.decoder_parked(), c.slow_reopen);
        EXPECT_NE(item.reopens_slowly(), c.slow_reopen);
        if (c.slow_reopen) {
            FakeMedia slow = media(480000);
            slow.open_delay = std::chrono::milliseconds(3 * item.reopen_budget_ns() / 1'000'000 + 1);
            test::add_fake_media(dir.path(), "slow.fake", slow);
            item.seek_seconds(0.0);  // a control thread's reopen, not timed
            wait_for_background_work();
            while (item.close_when_idle()) {
            }
            EXPECT_TRUE(item.decoder_parked()) << "a slow reopen off the decode side proves nothing";
            EXPECT_EQ(item.slowest_reopen_ns(), 0);
        }

        // GO plays the head while a background job reopens it for the decode side.
        std::vector<float> left(256), right(256);
        float* outs[] = {left.data(), right.data()};
        item.play();
        wait_for_background_work();
        for (std::uint64_t b = 0; b < 40; ++b) {
            item.service_read_ahead(1);
            ASSERT_EQ(item.render_block(outs, 2, 256), 256u) << "block " << b;
            ASSERT_EQ(left[0], fake_sample(b * 256, 0)) << "block " << b;
        }
        EXPECT_EQ(item.stats().underruns, 0u);
        EXPECT_TRUE(item.reopens_slowly());
        if (c.slow_reopen) {
            EXPECT_GT(item.slowest_reopen_ns(), item.reopen_budget_ns());
        }

        item.stop_now();
        while (item.close_when_idle()) {
        }
        EXPECT_FALSE(item.decoder_parked()) << "kept after its stop";
        EXPECT_EQ(item.stats().buffered_blocks, 16u) << "with its head read";
        const std::uint64_t opens = test::fake_media_counters().opens;
        ASSERT_TRUE(item.prime(2.0, 0.0));
        EXPECT_EQ(test::fake_media_counters().opens, opens) << "the head is still the one it read";

        item.close_when_idle(false);
        EXPECT_TRUE(item.decoder_parked()) << "past the bound it closes";
        item.close_when_idle();
        EXPECT_TRUE(item.decoder_parked()) << "and is not opened again ahead of its GO";
        EXPECT_EQ(test::fake_media_counters().opens, opens);
    }
}

// An idle looping cue holds what any idle cue holds: its head and no
// decoder. Its loop start is prepared when it plays and given up when it
// stops, however it stops.
TEST(PlaybackItemIdle, AnIdleLoopHoldsNoMoreThanAnyIdleCue) {
    const std::uint64_t base = descriptors::media_files_open();
    PlaybackRig looping(media(48000), closing());
    PlaybackItem& item = looping.item();
    item.set_loop(true, 0.25);
    ASSERT_TRUE(item.prime(2.0, 0.0));
    while (item.close_when_idle()) {
    }
    EXPECT_TRUE(item.decoder_parked()) << "an idle loop closes its decoder";
    EXPECT_EQ(descriptors::media_files_open(), base);

    for (const char* stop : {"stop_now", "a stop with a fade", "its end"}) {
        SCOPED_TRACE(stop);
        item.prime(2.0, 0.0);
        item.play();
        wait_for_background_work();
        for (int b = 0; b < 10; ++b) looping.step();
        EXPECT_EQ(descriptors::media_files_open(), base + 2) << "playing: its decoder and the loop start's";
        if (std::string_view(stop) == "stop_now") {
            item.stop_now();
        } else if (std::string_view(stop) == "a stop with a fade") {
            item.stop_with_fade(20);
            while (item.transport_state() != TransportState::Stopped) looping.step();
        } else {
            item.set_loop(false, 0.0);
            while (item.transport_state() != TransportState::Stopped) looping.step();
        }
        while (item.close_when_idle()) {
        }
        wait_for_background_work();
        EXPECT_TRUE(item.decoder_parked());
        EXPECT_EQ(descriptors::media_files_open(), base) << "nothing open once idle";
        item.set_loop(true, 0.25);
    }
}

TEST(PlaybackItemIdle, ItemsThatCannotCloseWhileIdleKeepTheirDecoder) {
    PlaybackRig paused(media(480000), closing());
    paused.item().play();
    wait_for_background_work();
    for (int i = 0; i < 20; ++i) paused.step();
    paused.item().pause();
    while (paused.pump()) {
    }
    EXPECT_FALSE(paused.item().decoder_parked()) << "a paused item goes on from its decoder";

    FakeMedia unseekable = media(48000);
    unseekable.seek_fails = true;
    FakeMedia failing = media(48000);
    failing.fail_at_frame = 1000;
    const std::pair<const char*, FakeMedia> primed[] = {
        {"a source that cannot seek could not go on after its head", unseekable},
        {"a failure in the head is retried from the decoder that failed", failing},
    };
    for (const auto& [name, m] : primed) {
        PlaybackRig rig(m, closing());
        rig.item().prime(2.0, 0.0);
        rig.pump();
        EXPECT_FALSE(rig.item().decoder_parked()) << name;
    }
}

TEST(PlaybackItemIdle, AFileChangedBeforeItReopensFailsTheItemWithItsError) {
    test::TempDir dir;
    PlaybackItemDesc desc;
    desc.id = CueId("changed");
    desc.path = test::add_fake_media(dir.path(), "changed.fake", media(48000));
    desc.decoding_backends = {&test::fake_backend()};
    desc.close_decoder_when_idle = true;
    PlaybackItem item(desc);
    ASSERT_TRUE(item.load());
    ASSERT_TRUE(item.decoder_parked());
    // Mono now: its blocks would not fit the stereo read-ahead.
    test::add_fake_media(dir.path(), "changed.fake", media(48000, 1));
    item.seek_seconds(0.5);
    wait_for_background_work();  // the reopen the seek started
    EXPECT_TRUE(item.service_read_ahead(1)) << "the failure is a block of its own";
    item.play();
    std::vector<float> left(256), right(256);
    float* outs[] = {left.data(), right.data()};
    item.render_block(outs, 2, 256);
    EXPECT_TRUE(item.take_decode_error());
    EXPECT_EQ(item.transport_state(), TransportState::Stopped);
    EXPECT_TRUE(item.decoder_parked()) << "no decoder was kept";
}

// A cue of fake media at path, loaded, primed at 0 and closed while idle;
// null when it did not park.
std::unique_ptr<PlaybackItem> parked_item(const std::filesystem::path& path, const FakeMedia& m) {
    PlaybackItemDesc desc = closing();
    desc.id = CueId(path.stem().string());
    desc.path = test::add_fake_media(path.parent_path(), path.filename().string(), m);
    desc.decoding_backends = {&test::fake_backend()};
    auto item = std::make_unique<PlaybackItem>(desc);
    if (!item->load() || !item->prime(2.0, 0.0)) return nullptr;
    while (item->close_when_idle()) {
    }
    return item->decoder_parked() ? std::move(item) : nullptr;
}

// A parked cue whose file's open stalls (a share that hangs): nothing done
// to it from outside waits for that open, the decode side passes it over,
// and it plays on from its head once the open returns.
TEST(PlaybackItemIdle, AStalledReopenHoldsUpNoCallOnTheCue) {
    struct Case {
        const char* name;
        std::function<void(PlaybackItem&)> call;
    };
    const Case cases[] = {
        {"a play from its head", [](PlaybackItem& item) { EXPECT_TRUE(item.play()); }},
        {"a prime elsewhere that does not wait",
         [](PlaybackItem& item) { EXPECT_TRUE(item.prime(2.0, 3.0, PlaybackItem::FileWait::Never)); }},
        {"a seek", [](PlaybackItem& item) { item.seek_seconds(4.0); }},
        {"a stop", [](PlaybackItem& item) {
             item.play();
             item.stop_now();
         }},
        {"the decode side", [](PlaybackItem& item) {
             item.play();
             for (int i = 0; i < 40; ++i) item.service_read_ahead(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto gate = std::make_shared<test::FakeGate>();
        gate->open();
        FakeMedia stalling = media(480000);
        stalling.open_gate = gate;
        const auto parked = parked_item(dir.path() / "stalled.fake", stalling);
        ASSERT_NE(parked, nullptr);
        PlaybackItem& item = *parked;
        gate->close();

        {
            test::Bounded calling([&] { c.call(item); }, [&] { gate->open(); });
            EXPECT_TRUE(calling.returned()) << "it waited for the open";
            // Its state is read while the open still waits.
            EXPECT_GE(item.stats().buffered_blocks, 0u);
        }
        gate->open();
        EXPECT_EQ(item.open_outcome(), Result::Success);
        EXPECT_EQ(item.last_open_failure(), Result::Success);
        wait_for_background_work();
    }
}

// A parked cue whose file has changed so that it no longer opens as it
// did: its play sounds its head but the reopen behind it fails, and
// open_outcome and last_open_failure say why; a prime elsewhere fails at
// once with the same reason. (A file gone or unreadable is the same for
// the real backends: the server's play route shows those.)
TEST(PlaybackItemIdle, AFileThatNoLongerOpensIsToldToTheCaller) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        Result expected;
    };
    const Case cases[] = {
        {"mono now",
         [](const std::filesystem::path& path) {
             test::add_fake_media(path.parent_path(), path.filename().string(), media(48000, 1));
         },
         Result::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool elsewhere : {false, true}) {
            SCOPED_TRACE(elsewhere ? "primed elsewhere" : "played from its head");
            test::TempDir dir;
            const std::filesystem::path path = dir.path() / "spoilt.fake";
            const auto parked = parked_item(path, media(480000));
            ASSERT_NE(parked, nullptr);
            PlaybackItem& item = *parked;
            c.spoil(path);
            if (elsewhere) {
                EXPECT_FALSE(item.prime(2.0, 3.0));
            } else {
                EXPECT_TRUE(item.play());
                EXPECT_EQ(item.open_outcome(), c.expected);
            }
            EXPECT_EQ(item.last_open_failure(), c.expected);
            item.stop_now();
            wait_for_background_work();
        }
    }
}

}  // namespace
}  // namespace tavrosen::audio
