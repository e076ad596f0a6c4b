// The sequencer heard through the capture, ticking every 50 ms of the
// simulated clock: the hand-over to the next item without a fade, after a
// stop fade and by a crossfade, the start-next point with and without its
// fade-out, ducks released at the owner's end, and the events that end an
// item without its end behaviour (its cue gone, a decode error).
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "support/audio_media.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ShowControlRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kTick = ShowStage::kSequencerTickSec;
constexpr double kBlock = 256.0 / 48000.0;
// One tick of the sequencer and the 10 ms analysis window.
constexpr double kTolerance = kTick + 0.010;

double must(std::optional<double> t, const char* what) {
    EXPECT_TRUE(t.has_value()) << what;
    return t.value_or(1e9);
}

// Where a linear ramp of the tone passes a fraction of full level, after from.
double falls_to(const ShowStage& rig, double hz, double fraction, double from) {
    return must(rig.envelope(hz, 0.001).first_at_or_below(fraction * kFull, from), "the tone never fell");
}
double rises_to(const ShowStage& rig, double hz, double fraction, double from) {
    return must(rig.envelope(hz, 0.001).first_at_or_above(fraction * kFull, from), "the tone never rose");
}

json item(ShowStage& rig, const std::string& uuid, double hz, double seconds, json extra = json::object()) {
    return test::audio_item(uuid, rig.tone(hz, seconds), extra);
}

const json kNext = {{"action", "next"}};

// Starts an item at the hold; the hold's time.
double play(ShowStage& rig, const std::string& uuid) {
    const double at = rig.now();
    EXPECT_TRUE(rig.show->play_item(uuid, -1.0, {}, -1.0));
    return at;
}

TEST(Sequencer, NextWithoutAFadeStartsWithinTheEarlyAdvanceWindowAndOnlyOnce) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 1.0, {{"endBehavior", kNext}}), item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    play(rig, "A");
    ASSERT_TRUE(rig.run_for(2.4));

    const double a_on = must(rig.onset(300), "A");
    const double a_end = must(rig.silent_from(300, a_on), "A's end");
    const double b_on = must(rig.onset(500), "B");
    EXPECT_NEAR(a_end - a_on, 1.0, 0.01);  // A played out its last tenth
    EXPECT_GE(b_on, a_end - 0.1 - kTolerance);
    EXPECT_LE(b_on, a_end);
    EXPECT_NEAR(must(rig.silent_from(500, b_on), "B's end") - b_on, 1.0, 0.01);  // not restarted at A's end
    EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
    EXPECT_TRUE(rig.show->sequencer().records().empty());
}

TEST(Sequencer, AStopFadeIsLinearAndTheNextItemFollowsTheSilence) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 1.0, {{"stopFade", 0.4}, {"endBehavior", kNext}}), item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    play(rig, "A");
    ASSERT_TRUE(rig.run_for(2.0));

    const double a_on = must(rig.onset(300), "A");
    const double half = falls_to(rig, 300, 0.5, a_on + 0.1);
    const double quarter = falls_to(rig, 300, 0.25, half);
    // 0.25 of full in a quarter of the fade: 0.4 s from full to nothing.
    EXPECT_NEAR(4.0 * (quarter - half), 0.4, kBlock);
    // It began when 0.4 s or less was left.
    const double fade_start = half - 0.2;
    EXPECT_GE(fade_start, a_on + 0.6 - 0.001);
    EXPECT_LE(fade_start, a_on + 0.6 + kTolerance);
    const double a_silent = must(rig.silent_from(300, half), "A's silence");
    const double b_on = must(rig.onset(500), "B");
    EXPECT_GE(b_on, a_silent - 0.010);
    EXPECT_LE(b_on - a_silent, 0.060);
}

TEST(Sequencer, ACrossfadeHasTwoExactFadesThatStartTogether) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 1.0, {{"crossFade", 0.4}, {"stopFade", 0.2}, {"endBehavior", kNext}}),
         item(rig, "B", 500, 2.0)})));
    ASSERT_TRUE(rig.begin());
    play(rig, "A");
    ASSERT_TRUE(rig.run_for(2.0));

    const double a_on = must(rig.onset(300), "A");
    const double a75 = falls_to(rig, 300, 0.75, a_on + 0.1);
    const double a25 = falls_to(rig, 300, 0.25, a75);
    const double b25 = rises_to(rig, 500, 0.25, a_on);
    const double b75 = rises_to(rig, 500, 0.75, b25);
    EXPECT_NEAR(2.0 * (a25 - a75), 0.4, kBlock);
    EXPECT_NEAR(2.0 * (b75 - b25), 0.4, kBlock);
    const double a_fade = a75 - 0.1;
    const double b_fade = b25 - 0.1;
    EXPECT_GE(b_fade, a_fade - kBlock);
    EXPECT_LE(b_fade - a_fade, 0.015);
    EXPECT_LE(a_fade, a_on + 0.6 + kTolerance);
    EXPECT_GE(a_fade, a_on + 0.6 - 0.001);
    // The crossfade is the end: no end behaviour starts B a second time.
    EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
}

TEST(Sequencer, StartNextStartsTheNextItemAtItsPointWithAndWithoutAFadeOut) {
    for (const bool fade_out : {true, false}) {
        SCOPED_TRACE(fade_out ? "with fade-out" : "without fade-out");
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {item(rig, "A", 300, 1.5,
                  {{"startNextEnabled", true},
                   {"startNextTime", 0.5},
                   {"startNextFadeOut", fade_out},
                   {"fadeOutDuration", 0.3},
                   {"endBehavior", kNext}}),
             item(rig, "B", 500, 2.5)})));
        ASSERT_TRUE(rig.begin());
        const std::size_t suppressed = test::log_lines_containing("END BEHAVIOUR suppressed for 'A'");
        play(rig, "A");
        ASSERT_TRUE(rig.run_for(2.2));

        const double a_on = must(rig.onset(300), "A");
        const double b_on = must(rig.onset(500), "B");
        EXPECT_GE(b_on - a_on, 0.5 - 0.001);
        EXPECT_LE(b_on - a_on, 0.5 + kTolerance);
        const auto a = rig.envelope(300, 0.001);
        if (fade_out) {
            EXPECT_NEAR(a.at(b_on + 0.15) / kFull, 0.5, 0.03);
            EXPECT_LT(a.max_between(b_on + 0.31, b_on + 1.0), kFull / 50.0);
        } else {
            EXPECT_GT(a.min_between(b_on + 0.05, a_on + 1.45) / kFull, 0.98);
            EXPECT_NEAR(must(rig.silent_from(300, b_on), "A's end") - a_on, 1.5, 0.01);
        }
        // A's end only completes; B plays on, started once.
        EXPECT_EQ(test::log_lines_containing("END BEHAVIOUR suppressed for 'A'"), suppressed + 1);
        EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
        // B at full level throughout, but for the few ms where A's abrupt end
        // (its file's last sample) splatters into B's band.
        const auto b = rig.envelope(500);
        const double a_end = a_on + 1.5;
        EXPECT_GT(b.min_between(b_on + 0.05, a_end - 0.01) / kFull, 0.98);
        EXPECT_GT(b.min_between(a_end + 0.01, rig.now() - 0.05) / kFull, 0.98);
    }
}

// A's claim on the bed goes with A's natural end: the bed rises back to full
// over A's duck fade-out, from the tick that saw the end.
TEST(Sequencer, DucksAreReleasedAtTheOwnersEndOverItsDuckFadeOut) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "bed", 1000, 4.0),
         item(rig, "A", 300, 1.0,
              {{"duckingBehavior", {{"mode", "duck-others"}, {"duckLevel", 0.5}, {"duckFadeIn", 0.1},
                                    {"duckFadeOut", 0.4}}}})})));
    ASSERT_TRUE(rig.begin());
    play(rig, "bed");
    ASSERT_TRUE(rig.run_for(0.3));
    play(rig, "A");
    ASSERT_TRUE(rig.run_for(2.0));

    const double a_on = must(rig.onset(300), "A");
    const double a_end = must(rig.silent_from(300, a_on), "A's end");
    const auto bed = rig.envelope(1000, 0.001);
    EXPECT_NEAR(bed.at(a_end - 0.2) / kFull, 0.5, 0.01);
    const double at_625 = rises_to(rig, 1000, 0.625, a_end - 0.01);
    const double at_875 = rises_to(rig, 1000, 0.875, at_625);
    EXPECT_NEAR(at_875 - at_625, 0.2, kBlock);  // 0.4 s from half to full
    const double ramp_start = at_625 - 0.1;
    EXPECT_GE(ramp_start, a_end - 0.010);
    EXPECT_LE(ramp_start - a_end, kTolerance);
    EXPECT_GT(bed.min_between(ramp_start + 0.41, rig.now() - 0.05) / kFull, 0.99);
    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
}

// A cue unloaded under a running record: the next scan drops the record and
// releases its ducks; no end behaviour runs and nothing is armed.
TEST(Sequencer, ACueThatIsGoneOnlyReleasesItsDucks) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "bed", 1000, 4.0),
         item(rig, "A", 300, 3.0,
              {{"endBehavior", kNext},
               {"duckingBehavior", {{"mode", "duck-others"}, {"duckLevel", 0.5}, {"duckFadeIn", 0.0},
                                    {"duckFadeOut", 0.0}}}}),
         item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    play(rig, "bed");
    play(rig, "A");
    ASSERT_TRUE(rig.run_for(0.3));
    ASSERT_EQ(rig.show->sequencer().duck_claims().size(), 2u);  // the bed and B
    rig.engine->unload_cue(*rig.item_to_cue_id("A"));
    const double gone = rig.now();
    ASSERT_TRUE(rig.run_for(3.5));

    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
    EXPECT_EQ(rig.show->sequencer().records().size(), 1u);  // the bed's
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    EXPECT_GT(rig.envelope(1000).at(gone + 0.2) / kFull, 0.99);
    EXPECT_EQ(rig.show->next_item_override(), "");
}

// A damaged MP3 stops its cue with a decode error: reported once as
// "decoder_read_failed", its group run ends without the group's end
// behaviour, and neither its own end behaviour nor an arming follows.
TEST(Sequencer, ADecodeErrorIsReportedAndSuppressesEveryFollowUp) {
    ShowControlRig rig;
    const fs::path mp3 = test::make_mp3(rig.dir.path(), "damaged.mp3", 2.0);
    ASSERT_FALSE(mp3.empty());
    {
        std::fstream file(mp3, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(mp3) / 2));
        const std::string junk(3000, '\xA5');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_TRUE(rig.load(test::show_document(
        {{{"type", "group"},
          {"uuid", "G"},
          {"endBehavior", kNext},
          {"children", json::array({test::audio_item("D", mp3.string(), {{"endBehavior", kNext}}),
                                    item(rig, "B", 500, 1.0)})}},
         item(rig, "X", 700, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);
    ASSERT_TRUE(rig.run_for(3.0));

    ASSERT_EQ(rig.events_with_code("decoder_read_failed"), 1u);
    for (const json& event : rig.ui_events()) {
        if (event.value("code", "") != "decoder_read_failed") continue;
        EXPECT_EQ(event["type"], "playback_error");
        EXPECT_EQ(event["item_uuid"], "D");
        EXPECT_EQ(event["cue_id"], rig.item_to_cue_id("D")->str());
        EXPECT_NE(event["decoder_result"].get<int>(), 0);
        EXPECT_GT(event["playhead_seconds"].get<double>(), 0.5);
        EXPECT_LT(event["playhead_seconds"].get<double>(), 1.5);
    }
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    EXPECT_TRUE(rig.show->sequencer().records().empty());
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    EXPECT_EQ(rig.show->item_trigger_seq("X"), std::nullopt);
    EXPECT_EQ(rig.show->next_item_override(), "");
}

}  // namespace
}  // namespace tavrosen::core
