// End behaviours heard through the capture: loops left by cue-to-continue,
// goto-item and goto-index (which start their target over even when it
// plays, where "next" leaves it playing), an item that starts itself again,
// and the automatic arming after an end or a stop.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine; the tests of what an edit, a load
// or the summary does to the show run the whole project (ShowRig).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_wait.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowControlRig;
using test::ShowRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kTolerance = ShowStage::kSequencerTickSec + 0.010;

double must(std::optional<double> t, const char* what) {
    EXPECT_TRUE(t.has_value()) << what;
    return t.value_or(1e9);
}

json item(ShowStage& rig, const std::string& uuid, double hz, double seconds, json extra = json::object()) {
    return test::audio_item(uuid, rig.tone(hz, seconds), extra);
}

json end(const std::string& action, json more = json::object()) {
    json behaviour = {{"action", action}};
    for (const auto& [k, v] : more.items()) behaviour[k] = v;
    return {{"endBehavior", behaviour}};
}

// C, not B, followed A, from inside A's early-advance window.
void expect_early_advance_to_c(const ShowStage& rig) {
    const double a_end = must(rig.silent_from(300, must(rig.onset(300), "A")), "A's end");
    const double c_on = must(rig.onset(700), "C");
    EXPECT_GE(c_on, a_end - 0.1 - kTolerance);
    EXPECT_LE(c_on, a_end);
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    EXPECT_EQ(rig.show->item_trigger_seq("C"), 2u);
}

// A loop plays without a seam; cue-to-continue lets the pass now playing be
// the last, and the item after it follows the silence.
TEST(EndBehaviours, CueToContinueLeavesASeamlessLoopAfterOneMorePass) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 0.5, end("loop")), item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(1.2));
    EXPECT_FALSE(rig.show->cue_to_continue("B"));  // does not loop (and does not play)
    const double asked = rig.now();
    ASSERT_TRUE(rig.show->cue_to_continue("A"));
    EXPECT_FALSE(rig.show->cue_to_continue("A"));  // once per play
    const auto records = rig.show->sequencer().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].continue_pending);
    EXPECT_EQ(records[0].continue_target_uuid, "B");
    ASSERT_TRUE(rig.run_for(1.6));

    const double a_on = must(rig.onset(300), "A");
    const double a_end = must(rig.silent_from(300, a_on), "A's end");
    // Whole passes, and the one playing when asked was the last.
    EXPECT_NEAR(a_end - a_on, 1.5, 0.01);
    EXPECT_GT(a_end, asked);
    // Windows that reach past the end read less: a margin of a window and a half.
    EXPECT_GT(rig.envelope(300, 0.001).min_between(a_on + 0.01, a_end - 0.015) / kFull, 0.98);
    const double b_on = must(rig.onset(500), "B");
    EXPECT_GE(b_on, a_end - 0.010);
    EXPECT_LE(b_on - a_end, 0.060);
    EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
}

// A loop with a fade-out of its own, cued to continue, ends at the end of
// the pass as a file ends: its fade-out plays none of the loop's start
// again, and B starts at that end, whatever the fade and wherever the cue
// falls (early in a pass, just before its wrap, in a later pass).
TEST(EndBehaviours, ACuedLoopWithAFadeOutEndsAtTheEndOfItsPass) {
    constexpr double kPass = 0.6;
    for (const double fade : {0.4, 0.2, 0.0}) {
        for (const double cue_at : {0.15, 0.55, 0.75}) {
            SCOPED_TRACE(testing::Message() << "fade " << fade << " s, cued at " << cue_at << " s");
            ShowControlRig rig;
            json loop = end("loop");
            loop["fadeOutDuration"] = fade;
            // B far from L's tone, so that none of B reads as L.
            ASSERT_TRUE(rig.load(test::show_document({item(rig, "L", 300, kPass, loop), item(rig, "B", 2500, 1.0)})));
            ASSERT_TRUE(rig.begin());
            ASSERT_TRUE(rig.show->play_item("L", -1.0, {}, -1.0));
            ASSERT_TRUE(rig.run_for(cue_at));
            ASSERT_TRUE(rig.show->cue_to_continue("L"));
            ASSERT_TRUE(rig.run_for(2.0));

            const double l_on = must(rig.onset(300), "L");
            const double pass_end = l_on + kPass * std::ceil((cue_at + 0.02) / kPass);
            const double l_end = must(rig.silent_from(300, l_on + cue_at), "L's end");
            EXPECT_NEAR(l_end, pass_end, 0.015);
            const double b_on = must(rig.onset(2500, l_on + cue_at), "B");
            // B's onset, up to a sequencer tick after L's end, spreads into
            // every band for a window: it is not L.
            const test::ToneEnvelope l_after = rig.envelope(300);
            EXPECT_LT(std::max(l_after.max_between(l_end + 0.02, b_on - 0.015),
                               l_after.max_between(std::max(l_end + 0.02, b_on + 0.015), l_end + 0.6)),
                      0.01)
                << "nothing of L after it";
            EXPECT_GE(b_on, pass_end - 0.010);
            EXPECT_LE(b_on - pass_end, 0.060);
            EXPECT_EQ(rig.transport("L"), audio::TransportState::Stopped);
        }
    }
}

// The targets of goto-item and goto-index start instead of the next item,
// within the early-advance window.
TEST(EndBehaviours, GotoItemAndGotoIndexStartTheirTarget) {
    const json cases[] = {end("goto-item", {{"targetUuid", "C"}}), end("goto-index", {{"targetIndex", {2}}})};
    for (const json& behaviour : cases) {
        SCOPED_TRACE(behaviour.dump());
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {item(rig, "A", 300, 1.0, behaviour), item(rig, "B", 500, 1.0), item(rig, "C", 700, 1.0)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(2.3));
        expect_early_advance_to_c(rig);
    }
}

// The early advance starts what A's end names when it fires: an edit made
// while A plays, by a patch of A or by a whole document put in its place,
// wins over what A started with.
TEST(EndBehaviours, TheEarlyAdvanceFollowsAnEditMadeWhileTheItemPlays) {
    struct Case {
        const char* name;
        bool whole_document;
    };
    const Case cases[] = {{"a patch of A", false}, {"a document put in place", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig;
        const json doc = test::show_document({item(rig, "A", 300, 1.0, end("goto-item", {{"targetUuid", "B"}})),
                                              item(rig, "B", 500, 1.0), item(rig, "C", 700, 1.0)});
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.3));
        const json to_c = end("goto-item", {{"targetUuid", "C"}});
        if (c.whole_document) {
            json edited = doc;
            edited["items"][0].update(to_c);
            ASSERT_TRUE(rig.state->replace_full_document(edited));
            ASSERT_TRUE(test::wait_until([&] { return !rig.state->is_audio_loading(); }));
        } else {
            ASSERT_TRUE(rig.state->update_item("A", to_c));
        }
        ASSERT_TRUE(rig.run_for(1.0));
        expect_early_advance_to_c(rig);
    }
}

// A 0.5 s loop of A at 300 Hz cued to continue now plays out the pass it
// is in, and B (500 Hz) follows its end.
void expect_cue_to_continue_hands_a_over_to_b(ShowStage& rig) {
    const double asked = rig.now();
    ASSERT_TRUE(rig.show->cue_to_continue("A"));
    ASSERT_TRUE(rig.run_for(1.0));
    const double a_end = must(rig.silent_from(300, asked), "A's end");
    EXPECT_LE(a_end - asked, 0.5 + 0.01);
    const double b_on = must(rig.onset(500, asked), "B");
    EXPECT_GE(b_on, a_end - 0.010);
    EXPECT_LE(b_on - a_end, 0.060);
}

// An item patched to loop while it plays loops, and can be cued to
// continue like any loop: it plays out its pass and B follows.
TEST(EndBehaviours, AnItemPatchedToLoopWhilePlayingCanBeCuedToContinue) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 0.5, end("nothing")), item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.2));
    ASSERT_TRUE(rig.state->update_item("A", end("loop")));
    ASSERT_TRUE(rig.run_for(0.6));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);  // past its end: it loops
    expect_cue_to_continue_hands_a_over_to_b(rig);
    EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
}

// Patching a loop cued to continue back to "loop" takes the cue back: the
// item loops on past the end of its pass, nothing follows it, and it can be
// cued again, after which B follows the end of that pass.
TEST(EndBehaviours, PatchingACuedLoopBackToLoopTakesTheCueBack) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 0.5, end("loop")), item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.2));
    ASSERT_TRUE(rig.show->cue_to_continue("A"));
    ASSERT_TRUE(rig.state->update_item("A", end("loop")));
    const auto records = rig.show->sequencer().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].continue_pending);
    ASSERT_TRUE(rig.run_for(1.0));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing) << "it loops on";
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    const double a_on = must(rig.onset(300), "A");
    EXPECT_GT(rig.envelope(300, 0.001).min_between(a_on + 0.01, a_on + 1.1) / kFull, 0.98) << "without a seam";

    expect_cue_to_continue_hands_a_over_to_b(rig);
}

// A crossfade and a start-next start what A's end names, as the end itself
// would: the next item, or the goto target instead of it, from inside A's
// window (before A has ended), and nothing else.
TEST(EndBehaviours, CrossfadeAndStartNextStartTheTargetTheEndNames) {
    struct Case {
        const char* name;
        json window;
        json behaviour;
        const char* target;
        double hz;
    };
    const json crossfade = {{"crossFade", 0.3}};
    const json start_next = {{"startNextEnabled", true}, {"startNextTime", 0.4}};
    const Case cases[] = {
        {"crossfade, next", crossfade, end("next"), "B", 500},
        {"crossfade, goto-item", crossfade, end("goto-item", {{"targetUuid", "C"}}), "C", 700},
        {"crossfade, goto-index", crossfade, end("goto-index", {{"targetIndex", {2}}}), "C", 700},
        {"start-next, next", start_next, end("next"), "B", 500},
        {"start-next, goto-item", start_next, end("goto-item", {{"targetUuid", "C"}}), "C", 700},
        {"start-next, goto-index", start_next, end("goto-index", {{"targetIndex", {2}}}), "C", 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json a = c.window;
        a.update(c.behaviour);
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {item(rig, "A", 300, 1.0, a), item(rig, "B", 500, 1.0), item(rig, "C", 700, 1.0)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(1.5));
        const double a_on = must(rig.onset(300), "A");
        const double target_on = must(rig.onset(c.hz, a_on), c.target);
        EXPECT_LT(target_on, must(rig.silent_from(300, a_on), "A's end"));
        EXPECT_GE(target_on - a_on, 0.4 - 0.001);
        const char* other = std::string(c.target) == "B" ? "C" : "B";
        EXPECT_EQ(rig.show->item_trigger_seq(c.target), 2u);  // once, A being the first
        EXPECT_EQ(rig.show->item_trigger_seq(other), std::nullopt);
    }
}

// A bed plays under A (which leaves it alone). A's end names the bed: by
// goto-item it starts over, by "next" it plays on.
TEST(EndBehaviours, GotoRestartsATargetOnAirWhereNextLeavesItPlaying) {
    struct Case {
        const char* name;
        json behaviour;
        bool restarted;
    };
    const Case cases[] = {
        {"goto-item", end("goto-item", {{"targetUuid", "bed"}}), true},
        {"goto-index", end("goto-index", {{"targetIndex", {1}}}), true},
        {"next", end("next"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowControlRig rig;
        json a = item(rig, "A", 300, 1.0, c.behaviour);
        a["duckingBehavior"] = {{"mode", "none"}};
        ASSERT_TRUE(rig.load(test::show_document({a, item(rig, "bed", 1000, 4.0)})));
        ASSERT_TRUE(rig.begin());
        const std::size_t not_restarting = test::log_lines_containing("next item 'bed' already on air");
        ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.5));
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(1.3));
        ASSERT_EQ(rig.transport("bed"), audio::TransportState::Playing);
        if (c.restarted) {
            EXPECT_LT(rig.position("bed"), 0.5);
            EXPECT_EQ(rig.show->item_trigger_seq("bed"), 3u);
        } else {
            EXPECT_GT(rig.position("bed"), 1.7);
            EXPECT_EQ(rig.show->item_trigger_seq("bed"), 1u);
            EXPECT_EQ(test::log_lines_containing("next item 'bed' already on air"), not_restarting + 1);
        }
    }
}

// An item that starts itself from its own custom action plays on: the action
// fires once, the one beside it is not lost, and the item is not restarted.
TEST(EndBehaviours, ASelfPlayItemActionFiresOnceAndTheItemPlaysOn) {
    ShowControlRig rig;
    const json request = {{"type", "http-request"},
                          {"url", "http://127.0.0.1:9/cue"},
                          {"method", "POST"},
                          {"headers", {{"Authorization", "Bearer never-logged"}}}};
    ASSERT_TRUE(rig.load(test::show_document({item(
        rig, "A", 300, 1.5,
        {{"customActions", json::array({{{"timePoint", 0.2}, {"action", {{"type", "play-item"}, {"uuid", "A"}}}},
                                        {{"timePoint", 0.2}, {"action", request}}})}})})));
    std::vector<json> requests;
    rig.show->set_external_action_handler([&](const json& action) { requests.push_back(action); });
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(2.0));

    EXPECT_EQ(rig.show->item_trigger_seq("A"), 2u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], request);
    const double a_on = must(rig.onset(300), "A");
    EXPECT_NEAR(must(rig.silent_from(300, a_on), "A's end") - a_on, 1.5, 0.01);
    EXPECT_EQ(test::log_lines_containing("never-logged"), 0u);
}

// "goto-item" naming the item itself loops it: each pass starts over after
// the end of the one before.
TEST(EndBehaviours, AnItemWhoseEndGoesToItselfLoops) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 0.4, end("goto-item", {{"targetUuid", "A"}}))})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(1.5));

    double from = 0.0;
    std::vector<double> starts;
    for (int pass = 0; pass < 3; ++pass) {
        const double on = must(rig.onset(300, from), "a pass");
        const double off = must(rig.silent_from(300, on), "its end");
        EXPECT_NEAR(off - on, 0.4, 0.01);  // whole passes
        if (!starts.empty()) {
            EXPECT_LE(on - from, kTolerance);
            EXPECT_GE(on, from);
        }
        starts.push_back(on);
        from = off;
    }
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);
}

// What is armed after an item ends by itself (natural end) or is stopped.
TEST(EndBehaviours, ArmingAfterAnEndOrAStop) {
    struct Case {
        const char* name;
        json settings;
        json last;             // the extra keys of the show's last item, "L"
        bool stop;             // stop_item instead of its natural end
        bool other_plays;      // another cue still sounds
        std::string expected;  // the arm afterwards
    };
    const Case cases[] = {
        {"natural end of the last item wraps to the first", json::object(), json::object(), false, false, "F"},
        {"a stop of the last item does not wrap", json::object(), json::object(), true, false, ""},
        {"nothing while another cue plays", json::object(), json::object(), false, true, ""},
        {"a one-shot is never followed", json::object(), {{"oneShot", json::object()}}, false, false, ""},
        {"an end behaviour of its own arms nothing", json::object(), end("loop-ish"), false, false, ""},
        {"arming off", {{"autoCueNextWithoutEndBehavior", false}}, json::object(), false, false, ""},
        {"a non-boolean leaves it on", {{"autoCueNextWithoutEndBehavior", "no"}}, json::object(), false, false, "F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowControlRig rig;
        // The bed is a cart-only item: loaded, never followed.
        json doc = test::show_document({item(rig, "F", 300, 1.0), item(rig, "L", 500, 0.3, c.last)},
                                       {{"cartOnlyItems", json::array({item(rig, "bed", 1000, 3.0)})}});
        doc["settings"] = c.settings;
        doc["items"][1]["duckingBehavior"] = {{"mode", "none"}};
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
        if (c.other_plays) {
            ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
        }
        ASSERT_TRUE(rig.show->play_item("L", -1.0, {}, -1.0));
        if (c.stop) {
            ASSERT_TRUE(rig.show->stop_item("L"));
        }
        ASSERT_TRUE(rig.run_for(0.6));
        EXPECT_EQ(rig.show->next_item_override(), c.expected);
    }
}

// A group's last child with no end behaviour of its own arms nothing: the
// group's end decides, and the show does not wrap to the top.
TEST(EndBehaviours, TheLastChildOfAGroupDoesNotWrapTheShow) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "F", 300, 1.0),
         {{"type", "group"}, {"uuid", "G"}, {"children", json::array({item(rig, "A", 500, 0.3)})}}})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.6));
    EXPECT_EQ(rig.show->next_item_override(), "");
    rig.show->arm_next_after_stop("F", false);
    EXPECT_EQ(rig.show->next_item_override(), "G");  // the next top-level element
}

TEST(EndBehaviours, NextPrefersTheArmedItemAndEndsTheShowAfterTheLast) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 0.5, end("next")), item(rig, "B", 500, 0.5),
                                              item(rig, "C", 700, 0.5, end("next"))})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->set_next_item_override("C", true));
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(1.5));
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    EXPECT_EQ(rig.show->item_trigger_seq("C"), 2u);
    // C is the last: its "next" starts nothing and arms nothing.
    EXPECT_EQ(rig.show->next_item_override(), "");
    EXPECT_TRUE(rig.show->sequencer().records().empty());
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Stopped);
}

TEST(EndBehaviours, ArmingOnOpenTakesTheFirstPlayableItemOnly) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {{{"type", "group"}, {"uuid", "G"}, {"children", json::array({item(rig, "A", 300, 1.0)})}},
         item(rig, "B", 500, 1.0)})));
    rig.show->arm_first_item_on_open();
    EXPECT_EQ(rig.show->next_item_override(), "A");
    ASSERT_TRUE(rig.show->set_next_item_override("B", false));
    rig.show->arm_first_item_on_open();
    EXPECT_EQ(rig.show->next_item_override(), "B");  // an arm stays
}


// A load over an open show starts the new show's operator state afresh, as a
// close and a load would: a revised copy of the same show does not keep the
// old arm or selection just because its items carry the same uuids.
TEST(EndBehaviours, ALoadOverAnOpenShowArmsAndSelectsAsAfterAClose) {
    struct Case {
        const char* name;
        bool manual;           // the operator armed C instead of B's end
        json settings;         // of the new copy
        std::string expected;  // the arm after the load
    };
    const Case cases[] = {
        {"an arm left by an end", false, json::object(), "A"},
        {"an operator's arm", true, json::object(), "A"},
        {"the copy arms nothing on open", false, {{"autoCueNextWithoutEndBehavior", false}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig;
        json doc = test::show_document({item(rig, "A", 300, 0.3), item(rig, "B", 500, 0.3), item(rig, "C", 700, 0.3)});
        ASSERT_TRUE(rig.open(doc));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("B", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.5));
        ASSERT_EQ(rig.show->next_item_override(), "C");
        if (c.manual) {
            ASSERT_TRUE(rig.show->set_next_item_override("C", true));
        }
        rig.show->set_selected_item("B");
        const auto arms = rig.arm_events().size();

        doc["name"] = "revised";
        doc["settings"] = c.settings;
        ASSERT_TRUE(rig.open(doc));
        EXPECT_EQ(rig.show->next_item_override(), c.expected);
        EXPECT_EQ(rig.show->selected_item_uuid(), "");
        const auto after = rig.arm_events();
        ASSERT_GT(after.size(), arms);
        EXPECT_EQ(after.back(), c.expected);  // announced
        EXPECT_EQ(rig.show->go(), c.expected.empty() ? "" : "A");
    }
}

}  // namespace
}  // namespace tavrosen::core
