// Ducking heard through the capture: claims of several playing items on one
// cue, the lowest level holding, the ramps down and up, and the two ways a
// duck must not misbehave when the ducking item is stopped by another start.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_wait.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowControlRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kBlockSec = 256.0 / 48000.0;
constexpr double kBed = 1000;  // Hz, the ducked cue of every test
constexpr double kSilent = 0.005;

json ducker(ShowStage& rig, const std::string& uuid, double hz, json ducking, json more = json::object()) {
    ducking["mode"] = "duck-others";
    json extra = {{"duckingBehavior", ducking}};
    for (const auto& [k, v] : more.items()) extra[k] = v;
    return test::audio_item(uuid, rig.tone(hz, 10.0), extra);
}

json bed(ShowStage& rig) { return test::audio_item("bed", rig.tone(kBed, 10.0)); }

class Ducking : public ::testing::Test {
protected:
    bool load(std::vector<json> items) {
        items.insert(items.begin(), bed(rig));
        return rig.load(test::show_document(items)) && rig.begin();
    }
    // Plays an item at the hold; the time its start reaches the output.
    double play(const std::string& uuid) {
        const double hold = rig.now();
        EXPECT_TRUE(rig.show->play_item(uuid, -1.0, {}, -1.0));
        return hold + delay();
    }
    double stop(const std::string& uuid) {
        const double hold = rig.now();
        rig.show->stop_cue(*rig.item_to_cue_id(uuid));
        return hold + delay();
    }
    // The output's delay, found once from the bed's own start.
    double delay() {
        if (delay_ < 0.0) {
            const double hold = rig.now();
            EXPECT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
            EXPECT_TRUE(rig.run_for(0.2));
            delay_ = rig.envelope(kBed, 0.0005).onset(kFull, hold).value_or(hold) - hold;
        }
        return delay_;
    }
    double bed_at(double t) const { return rig.envelope(kBed).at(t) / kFull; }

    ShowControlRig rig;
    double delay_ = -1.0;
};

// Two owners on the bed: A at 0.5 over 250 ms, then B at 0.2 over 1 s. B
// stops: back to A's 0.5 over B's fade-out; A stops: full over A's.
TEST_F(Ducking, TheLowestClaimHoldsAndEachReleaseRampsWithItsOwnersFadeOut) {
    ASSERT_TRUE(load({ducker(rig, "A", 300, {{"duckLevel", 0.5}, {"duckFadeIn", 0.25}, {"duckFadeOut", 0.5}}),
                      ducker(rig, "B", 500, {{"duckLevel", 0.2}, {"duckFadeIn", 1.0}, {"duckFadeOut", 0.75}})}));
    delay();
    const double a = play("A");
    ASSERT_TRUE(rig.run_for(0.6));
    EXPECT_NEAR(bed_at(a + 0.125), 0.75, 0.01);
    EXPECT_NEAR(bed_at(a + 0.4), 0.5, 0.005);
    const double b = play("B");
    ASSERT_TRUE(rig.run_for(1.3));
    EXPECT_NEAR(bed_at(b + 0.5), 0.35, 0.01);
    EXPECT_NEAR(bed_at(b + 1.2), 0.2, 0.005);
    const double sb = stop("B");
    ASSERT_TRUE(rig.run_for(1.0));
    EXPECT_NEAR(bed_at(sb + 0.375), 0.35, 0.01);
    EXPECT_NEAR(bed_at(sb + 0.9), 0.5, 0.005);
    const double sa = stop("A");
    ASSERT_TRUE(rig.run_for(0.8));
    EXPECT_NEAR(bed_at(sa + 0.25), 0.75, 0.01);
    EXPECT_NEAR(bed_at(sa + 0.7), 1.0, 0.005);
    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
}

TEST_F(Ducking, ReleasingAHigherClaimChangesNothing) {
    ASSERT_TRUE(load({ducker(rig, "A", 300, {{"duckLevel", 0.5}, {"duckFadeIn", 0.1}}),
                      ducker(rig, "B", 500, {{"duckLevel", 0.2}, {"duckFadeIn", 0.1}, {"duckFadeOut", 0.3}})}));
    delay();
    play("A");
    ASSERT_TRUE(rig.run_for(0.3));
    play("B");
    ASSERT_TRUE(rig.run_for(0.3));
    const double sa = stop("A");
    ASSERT_TRUE(rig.run_for(1.0));
    EXPECT_NEAR(rig.envelope(kBed).max_between(sa, sa + 1.0) / kFull, 0.2, 0.005);
    const double sb = stop("B");
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_NEAR(bed_at(sb + 0.4), 1.0, 0.005);
}

// A 1 kHz bed under a voice-over at duckLevel 0.25 is at -12 dB once the
// voice-over's duckFadeIn has passed, to within one block.
TEST_F(Ducking, TheBedReachesTheDuckLevelOverDuckFadeInWithinOneBlock) {
    ASSERT_TRUE(load({ducker(rig, "vo", 700, {{"duckLevel", 0.25}, {"duckFadeIn", 0.5}})}));
    delay();
    ASSERT_TRUE(rig.run_for(0.2));
    rig.show->play_item("vo", -1.0, {}, -1.0);
    ASSERT_TRUE(rig.run_for(1.0));
    const double hop = 16.0 / 48000.0;
    const auto vo = rig.envelope(700, hop);
    const auto bed = rig.envelope(kBed, hop);
    const double ramp_start = vo.onset(kFull).value_or(0.0);  // the duck starts with the voice-over
    const auto reached = bed.first_at_or_below(0.25 * kFull * 1.01, ramp_start);
    ASSERT_TRUE(reached.has_value());
    EXPECT_NEAR(*reached - ramp_start, 0.5, kBlockSec);
    EXPECT_NEAR(20.0 * std::log10(bed.at(ramp_start + 0.7) / kFull), -12.04, 0.05);
    // It was above the level before: the ramp, not a step.
    EXPECT_NEAR(bed.at(ramp_start + 0.25) / kFull, 0.625, 0.01);
}

TEST_F(Ducking, LevelsAndRampsAtTheirBounds) {
    ASSERT_TRUE(load({ducker(rig, "above-one", 300, {{"duckLevel", 1.7}, {"duckFadeIn", 0.0}}),
                      ducker(rig, "at-once", 500, {{"duckLevel", 0.25}, {"duckFadeIn", 0.0}, {"duckFadeOut", 0.0}}),
                      ducker(rig, "slow", 700, {{"duckLevel", 0.5}, {"duckFadeIn", 12.0}})}));
    delay();
    // A claim at 1.0 (1.7 clamped) is recorded and changes no gain.
    play("above-one");
    ASSERT_TRUE(rig.run_for(0.3));
    const std::string bed_key = rig.item_to_cue_id("bed")->str();
    const DuckOwnerTable owners = rig.show->sequencer().duck_claims();
    ASSERT_EQ(owners.count(bed_key), 1u);
    ASSERT_EQ(owners.at(bed_key).size(), 1u);
    EXPECT_EQ(owners.at(bed_key).begin()->second.level, 1.0f);
    EXPECT_NEAR(rig.envelope(kBed).min_between(delay() + 0.006, rig.now()) / kFull, 1.0, 0.005);
    stop("above-one");

    // Fades of 0: down and up again at once.
    const double down = play("at-once");
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_NEAR(bed_at(down + 0.011), 0.25, 0.005);
    const double up = stop("at-once");
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_NEAR(bed_at(up + 0.011), 1.0, 0.005);

    // A fade-in of 12 s ramps over 10.
    const double slow = play("slow");
    ASSERT_TRUE(rig.run_for(5.2));
    EXPECT_NEAR(bed_at(slow + 1.0), 0.95, 0.005);
    EXPECT_NEAR(bed_at(slow + 5.0), 0.75, 0.005);
}

// Every other loaded cue is claimed, playing or not; the spared one is not;
// starting the playing item again claims them anew in one call, without a bump.
TEST_F(Ducking, ClaimsCoverEveryOtherCueAndARetriggerRenewsThemWithoutABump) {
    ASSERT_TRUE(load({ducker(rig, "A", 300, {{"duckLevel", 0.5}, {"duckFadeIn", 0.1}, {"duckFadeOut", 0.1}}),
                      test::audio_item("idle", rig.tone(500, 4.0))}));
    delay();
    const audio::CueId bed_cue = *rig.item_to_cue_id("bed");
    const std::string idle_key = rig.item_to_cue_id("idle")->str();
    ASSERT_TRUE(rig.show->play_item("A", -1.0, bed_cue, -1.0));  // the bed spared
    EXPECT_EQ(rig.show->sequencer().duck_claims().count(bed_cue.str()), 0u);
    EXPECT_EQ(rig.show->sequencer().duck_claims().count(idle_key), 1u);  // not playing, claimed

    const double first = play("A");
    ASSERT_TRUE(rig.run_for(0.5));
    const std::uint64_t first_generation = rig.show->sequencer().records().back().generation;
    play("A");  // already playing: it plays on, and its start keeps its generation
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_LT(rig.envelope(kBed).max_between(first + 0.2, rig.now()) / kFull, 0.505);
    const auto owners = rig.show->sequencer().duck_claims();
    for (const std::string& key : {bed_cue.str(), idle_key}) {
        ASSERT_EQ(owners.at(key).size(), 1u) << key;
        EXPECT_EQ(owners.at(key).begin()->first, first_generation);
    }
}

TEST_F(Ducking, ReleasingClaimsOnACueThatWasUnloadedTouchesNothing) {
    ASSERT_TRUE(load({ducker(rig, "A", 300, {{"duckLevel", 0.5}})}));
    delay();
    play("A");
    const audio::CueId bed_cue = *rig.item_to_cue_id("bed");
    ASSERT_EQ(rig.show->sequencer().duck_claims().count(bed_cue.str()), 1u);
    rig.engine->unload_cue(bed_cue);
    stop("A");
    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
    EXPECT_TRUE(rig.show->sequencer().held_ducks().empty());
}

// A voice-over ducks everything, the next item included. GO on that item in
// stop-all mode stops the voice-over: its claims go with it, so the item
// plays at full level for its whole run, and nothing of the voice-over's
// start is left for the sequencer to act on.
TEST_F(Ducking, TheItemGoneToAfterAVoiceOverPlaysAtFullLevel) {
    ASSERT_TRUE(load({ducker(rig, "vo", 700, {{"duckLevel", 0.2}, {"duckFadeIn", 0.1}, {"duckFadeOut", 1.0}}),
                      test::audio_item("next", rig.tone(900, 1.5), {{"fadeOutDuration", 1.0}})}));
    delay();
    play("vo");
    ASSERT_TRUE(rig.run_for(1.0));
    const std::string next_key = rig.item_to_cue_id("next")->str();
    ASSERT_EQ(rig.show->sequencer().duck_claims().count(next_key), 1u);  // claimed while stopped
    ASSERT_TRUE(rig.show->set_next_item_override("next", true));
    ASSERT_EQ(rig.show->go(), "next");
    ASSERT_TRUE(rig.run_for(2.0));
    const auto next = rig.envelope(900, 0.001);
    const double start = next.onset(kFull).value_or(0.0);
    EXPECT_GT(next.min_between(start + 0.006, start + 1.5 - 0.006) / kFull, 0.998);
    EXPECT_LT(next.max_between(start + 1.5 + 0.006, rig.now()), kSilent);  // and then it ended

    for (const SequencedItem& r : rig.show->sequencer().records()) EXPECT_NE(r.item_uuid, "vo");
    EXPECT_EQ(rig.show->sequencer().fence().count("vo"), 0u);
    EXPECT_EQ(rig.show->sequencer().duck_claims().count(next_key), 0u);
}

// The same voice-over over a bed; GO on an item that fades both out over
// 2 s. The bed sat at 0.2 under the voice-over: it never rises above that
// while it fades (before, it swelled by some 9 dB), and once stopped it is
// back at its level for its next start.
TEST_F(Ducking, ADuckedBedNeverRisesWhileItFadesOut) {
    ASSERT_TRUE(load({ducker(rig, "vo", 700, {{"duckLevel", 0.2}, {"duckFadeIn", 0.1}, {"duckFadeOut", 1.0}}),
                      test::audio_item("next", rig.tone(900, 6.0), {{"fadeOutDuration", 2.0}})}));
    delay();
    play("vo");
    ASSERT_TRUE(rig.run_for(0.5));
    const double fade = play("next");
    ASSERT_TRUE(rig.run_for(2.5));
    const auto bed = rig.envelope(kBed, 0.001);
    EXPECT_NEAR(bed.at(fade - 0.01) / kFull, 0.2, 0.005);
    // (From past the window that holds the next item's onset, which leaks into every bin.)
    EXPECT_LT(bed.max_between(fade + 0.006, fade + 2.5) / kFull, 0.205);
    EXPECT_NEAR(bed.at(fade + 1.8) / kFull, 0.1, 0.01);  // the fade itself, below the duck
    EXPECT_LT(bed.max_between(fade + 2.011, fade + 2.5), kSilent);

    // Held while it faded; settled at the next sequencer tick once stopped.
    EXPECT_TRUE(test::wait_until([&] { return rig.show->sequencer().held_ducks().empty(); }));
    const double again = play("bed");
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_NEAR(bed_at(again + 0.05), 1.0, 0.005);
}

// A held bed started again while it still fades comes back up over the
// released claim's fade-out instead of staying ducked.
TEST_F(Ducking, AHeldBedStartedAgainRisesOverTheReleasedFadeOut) {
    ASSERT_TRUE(load({ducker(rig, "vo", 700, {{"duckLevel", 0.2}, {"duckFadeIn", 0.1}, {"duckFadeOut", 1.0}}),
                      test::audio_item("next", rig.tone(900, 6.0), {{"fadeOutDuration", 4.0}})}));
    delay();
    play("vo");
    ASSERT_TRUE(rig.run_for(0.5));
    play("next");
    ASSERT_TRUE(rig.run_for(0.3));
    ASSERT_EQ(rig.show->sequencer().held_ducks().size(), 1u);
    const double again = play("bed");  // fades in again from where it was; the duck ramps up over 1 s
    ASSERT_TRUE(rig.run_for(1.5));
    EXPECT_TRUE(rig.show->sequencer().held_ducks().empty());
    EXPECT_NEAR(bed_at(again + 0.5), 0.6, 0.02);
    EXPECT_NEAR(bed_at(again + 1.2), 1.0, 0.005);
}

// A voice-over ducking a bed hands over to an item that fades the bed out
// (a stop-all start): by its early advance, a crossfade, a start-next
// point, and its end after a stop fade. The voice-over's claims go after
// the target has started, so the bed, fading by then, is held where it
// was: it never rises above its duck level while it dies away (before, it
// swelled to near full within the voice-over's duck fade-out).
TEST(DuckedHandovers, AHandoverFromTheVoiceOverNeverSwellsTheBed) {
    struct Case {
        const char* name;
        json vo;
    };
    const json next = {{"action", "next"}};
    const Case cases[] = {
        {"early advance", {{"endBehavior", next}}},
        {"crossfade", {{"crossFade", 0.3}, {"endBehavior", next}}},
        {"start-next point", {{"startNextEnabled", true}, {"startNextTime", 0.6}, {"endBehavior", next}}},
        {"end after a stop fade", {{"stopFade", 0.3}, {"endBehavior", next}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowControlRig rig;
        json vo = c.vo;
        vo["duckingBehavior"] = {{"mode", "duck-others"}, {"duckLevel", 0.2}, {"duckFadeIn", 0.05}, {"duckFadeOut", 1.0}};
        ASSERT_TRUE(rig.load(test::show_document(
            {test::audio_item("bed", rig.tone(kBed, 10.0), {{"duckingBehavior", {{"mode", "none"}}}}),
             test::audio_item("vo", rig.tone(700, 1.0), vo),
             test::audio_item("after", rig.tone(900, 4.0), {{"fadeOutDuration", 2.0}})})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.2));
        const double vo_start = rig.now();
        ASSERT_TRUE(rig.show->play_item("vo", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(3.0));
        const auto after = rig.envelope(900, 0.001);
        // (Past the windows holding the bed's and the voice-over's onsets.)
        const auto handover = after.first_at_or_above(0.05 * kFull, vo_start + 0.1);
        ASSERT_TRUE(handover.has_value()) << "nothing followed the voice-over";
        const auto bed = rig.envelope(kBed, 0.001);
        EXPECT_NEAR(bed.at(*handover - 0.02) / kFull, 0.2, 0.005);
        // From past the windows holding the onset, which leaks into every bin
        // (the handover is found up to half a window before it), and passing
        // over the voice-over's own end, a cut that leaks the same way. The
        // ramps of the other tones wobble the band by under 4 %.
        const double vo_end = rig.silent_from(700, vo_start + 0.1).value_or(0.0);
        double peak = 0.0;
        for (double t = *handover + 0.011; t < *handover + 2.5; t += 0.001)
            if (std::abs(t - vo_end) > 0.015) peak = std::max(peak, bed.at(t));
        EXPECT_LT(peak / kFull, 0.21);
        EXPECT_LT(bed.max_between(*handover + 2.016, rig.now()), kSilent) << "the bed faded out";
    }
}

// Stops, starts and stop alls of a ducker between the sequencer's scan of
// its end and the action that scan queued: the action is stale, and the
// claims its copy of the record carries go all the same. Before, they were
// left on the bed for the rest of the show. The transport lock is held
// across that tick, as an HTTP call in progress does.
class StaleDuckerActions : public ::testing::Test {
protected:
    // The trap's start fails its start behaviour; the UI-state callback that
    // reports it runs with the transport lock held, lets the clock tick on
    // this thread until the scan has queued the ducker's action, runs
    // between on the callback's thread and returns.
    void across_the_scan(const std::function<bool(const std::vector<SequencedItem>&)>& scanned,
                         const std::function<void()>& between) {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
        rig.show->set_ui_state_broadcaster([&](const json&) {
            if (inside.exchange(true)) return;
            EXPECT_TRUE(test::wait_until([&] { return scanned(rig.show->sequencer().records()); },
                                         std::chrono::seconds(60)));
            between();
            done = true;
        });
        std::thread trap([&] { rig.show->play_item("trap", -1.0, {}, -1.0); });
        ASSERT_TRUE(test::wait_until([&] { return inside.load(); }));
        while (!done.load())
            if (!rig.run_for(ShowStage::kSequencerTickSec)) break;
        trap.join();
        rig.show->set_ui_state_broadcaster({});
    }

    void load(const std::string& end_action) {
        json doc = test::show_document(
            {bed(rig),
             ducker(rig, "D", 300, {{"duckLevel", 0.1}, {"duckFadeIn", 0.05}, {"duckFadeOut", 0.05}},
                    {{"endBehavior", {{"action", end_action}}}}),
             test::audio_item("N", rig.tone(500, 2.0), {{"duckingBehavior", {{"mode", "none"}}}})});
        // D's tone is shorter than the ducker helper's.
        doc["items"][1]["mediaPath"] = rig.tone(300, 1.0);
        doc["cartOnlyItems"] = {test::audio_item("trap", rig.tone(1500, 4.0),
                                                 {{"duckingBehavior", {{"mode", "none"}}},
                                                  {"startBehavior", {{"action", "play-item"}, {"targetUuid", "nowhere"}}}})};
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.show->play_item("D", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.3));
        ASSERT_NEAR(rig.envelope(kBed).at(rig.now() - 0.05) / kFull, 0.1, 0.005);
    }
    // The bed's level 0.4 s on (started again first when it was stopped).
    double bed_level_after() {
        if (rig.transport("bed") == audio::TransportState::Stopped) {
            EXPECT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
        }
        const double at = rig.now();
        EXPECT_TRUE(rig.run_for(0.5));
        return rig.envelope(kBed).at(at + 0.4) / kFull;
    }

    ShowControlRig rig;
};

bool early_advance_queued(const std::vector<SequencedItem>& records) {
    for (const SequencedItem& r : records)
        if (r.item_uuid == "D") return r.early_advance_fired;
    return false;
}

bool end_queued(const std::vector<SequencedItem>& records) {
    for (const SequencedItem& r : records)
        if (r.item_uuid == "D") return false;
    return true;
}

TEST_F(StaleDuckerActions, AStopBeforeTheEarlyAdvanceActsLeavesNoClaim) {
    load("next");
    across_the_scan(early_advance_queued, [&] { EXPECT_TRUE(rig.show->stop_item("D")); });
    EXPECT_EQ(rig.show->item_trigger_seq("N"), std::nullopt);  // the advance was stale
    EXPECT_GT(bed_level_after(), 0.99);
}

TEST_F(StaleDuckerActions, AStopAllBeforeTheEarlyAdvanceActsLeavesNoClaim) {
    load("next");
    across_the_scan(early_advance_queued, [&] { rig.show->stop_all_cues(0); });
    EXPECT_GT(bed_level_after(), 0.99);
}

TEST_F(StaleDuckerActions, AStartOrAStopBeforeTheEndActsLeavesNoClaim) {
    load("nothing");
    across_the_scan(end_queued, [&] { EXPECT_TRUE(rig.show->play_item("D", -1.0, {}, -1.0)); });
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_NEAR(rig.envelope(kBed).at(rig.now() - 0.05) / kFull, 0.1, 0.005);  // the new start's claim
    EXPECT_TRUE(rig.show->stop_item("D"));
    EXPECT_GT(bed_level_after(), 0.99);
}

}  // namespace
}  // namespace tavrosen::core
