// Group runs heard through the capture: a group plays its children, and once
// the last of them has ended (and none is on air) its own end behaviour
// starts what follows it, also from inside a parent group and when the last
// child crossfades into nothing.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project_state.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowControlRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kBlock = 256.0 / 48000.0;
constexpr double kTolerance = ShowStage::kSequencerTickSec + 0.010;

double must(std::optional<double> t, const char* what) {
    EXPECT_TRUE(t.has_value()) << what;
    return t.value_or(1e9);
}

json item(ShowStage& rig, const std::string& uuid, double hz, double seconds, json extra = json::object()) {
    return test::audio_item(uuid, rig.tone(hz, seconds), extra);
}

json group(const std::string& uuid, std::vector<json> children, json extra = json::object()) {
    json g = {{"type", "group"}, {"uuid", uuid}, {"children", children}};
    for (const auto& [k, v] : extra.items()) g[k] = v;
    return g;
}

const json kNext = {{"endBehavior", {{"action", "next"}}}};
const json kNothing = {{"endBehavior", {{"action", "nothing"}}}};

// When each tone starts and ends in the capture.
struct Heard {
    double on;
    double off;
};
Heard heard(const ShowStage& rig, double hz) {
    const double on = must(rig.onset(hz), "a tone never started");
    return Heard{on, must(rig.silent_from(hz, on), "a tone never ended")};
}

// "intro" stands first, so a wrap to the top would start it instead of X.
TEST(GroupRuns, APlayFirstGroupPlaysItsChildrenThenWhatFollowsIt) {
    for (const bool arming : {true, false}) {
        SCOPED_TRACE(arming ? "automatic arming on" : "automatic arming off");
        ShowControlRig rig;
        json doc = test::show_document(
            {item(rig, "intro", 200, 1.0),
             group("G", {item(rig, "A", 300, 0.5, kNext), item(rig, "B", 500, 0.5, kNothing)}, kNext),
             item(rig, "X", 700, 0.5, kNothing)});
        doc["settings"]["autoCueNextWithoutEndBehavior"] = arming;
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
        ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);
        ASSERT_TRUE(rig.run_for(2.0));

        const Heard a = heard(rig, 300);
        const Heard b = heard(rig, 500);
        const Heard x = heard(rig, 700);
        EXPECT_GE(b.on, a.off - 0.1 - kTolerance);  // A's early advance
        EXPECT_LE(b.on, a.off);
        EXPECT_GE(x.on, b.off - 0.010);  // G's end, once B has ended
        EXPECT_LE(x.on - b.off, kTolerance);
        EXPECT_EQ(rig.show->item_trigger_seq("intro"), std::nullopt);
        EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
        // Only the show's last item wraps the arm to the top.
        EXPECT_EQ(rig.show->next_item_override(), arming ? "intro" : "");
    }
}

// A's end ("nothing") arms B, the next member, automatically; B never
// plays, and once A is over G completes. Its "next" goes to what follows G,
// not to the arm its own member just made.
TEST(GroupRuns, AGroupsNextIgnoresTheArmItsOwnMemberMade) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {group("G", {item(rig, "A", 300, 0.5, kNothing), item(rig, "B", 500, 0.5, kNothing)}, kNext),
         item(rig, "X", 700, 0.5, kNothing)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
    ASSERT_TRUE(rig.run_for(1.5));
    EXPECT_EQ(rig.show->item_trigger_seq("B"), std::nullopt);
    EXPECT_EQ(rig.show->item_trigger_seq("X"), 2u);
    const Heard a = heard(rig, 300);
    const Heard x = heard(rig, 700);
    EXPECT_GE(x.on, a.off - 0.010);
    EXPECT_LE(x.on - a.off, kTolerance);
}

TEST(GroupRuns, APlayAllGroupEndsWithItsLongestChild) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {group("G", {item(rig, "A", 300, 0.5, kNothing), item(rig, "B", 500, 1.0, kNothing)},
               {{"startBehavior", {{"action", "play-all"}}}, {"endBehavior", {{"action", "next"}}}}),
         item(rig, "X", 700, 0.5)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
    ASSERT_TRUE(rig.run_for(1.8));

    const Heard a = heard(rig, 300);
    const Heard b = heard(rig, 500);
    const Heard x = heard(rig, 700);
    EXPECT_NEAR(a.on, b.on, kBlock);
    EXPECT_NEAR(a.off - a.on, 0.5, 0.01);
    EXPECT_GE(x.on, b.off - 0.010);
    EXPECT_LE(x.on - b.off, kTolerance);
    EXPECT_EQ(rig.show->item_trigger_seq("X"), 3u);
}

// G2's end "next" hands over to C inside G1: G1's run is kept, so G1
// completes after C and starts X.
TEST(GroupRuns, ANestedGroupHandsOverToASiblingAndTheParentStillCompletes) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {group("G1",
               {group("G2", {item(rig, "A", 300, 0.4, kNext), item(rig, "B", 500, 0.4, kNothing)}, kNext),
                item(rig, "C", 700, 0.4, kNothing)},
               kNext),
         item(rig, "X", 900, 0.4, kNothing)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->trigger_item("G1", -1.0, {}, true));
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 2u);
    ASSERT_TRUE(rig.run_for(2.2));

    const Heard b = heard(rig, 500);
    const Heard c = heard(rig, 700);
    const Heard x = heard(rig, 900);
    EXPECT_GE(c.on, b.off - 0.010);
    EXPECT_LE(c.on - b.off, kTolerance);
    EXPECT_GE(x.on, c.off - 0.010);
    EXPECT_LE(x.on - c.off, kTolerance);
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
}

// The last child crossfades with nothing after it in the group: the group
// completes at once and X takes the crossfade's place, fading in while A
// fades out.
TEST(GroupRuns, ALastChildCrossfadingIntoNothingCompletesTheGroup) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {group("G", {item(rig, "A", 300, 1.0, {{"crossFade", 0.4}, {"endBehavior", {{"action", "next"}}}})}, kNext),
         item(rig, "X", 700, 1.5)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
    ASSERT_TRUE(rig.run_for(2.0));

    const auto a = rig.envelope(300, 0.001);
    const auto x = rig.envelope(700, 0.001);
    const double a_on = must(rig.onset(300), "A");
    const double a75 = must(a.first_at_or_below(0.75 * kFull, a_on + 0.1), "A's fade");
    const double a25 = must(a.first_at_or_below(0.25 * kFull, a75), "A's fade");
    const double x25 = must(x.first_at_or_above(0.25 * kFull), "X's fade-in");
    const double x75 = must(x.first_at_or_above(0.75 * kFull, x25), "X's fade-in");
    EXPECT_NEAR(2.0 * (a25 - a75), 0.4, kBlock);
    EXPECT_NEAR(2.0 * (x75 - x25), 0.4, kBlock);
    EXPECT_LE(std::abs((x25 - 0.1) - (a75 - 0.1)), 0.015);
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
}

// A group whose end names itself, or a goto without a target: reported, and
// nothing starts.
TEST(GroupRuns, AGroupEndTargetThatCannotStartIsReported) {
    const json cases[] = {{{"action", "goto-item"}, {"targetUuid", "G"}}, {{"action", "goto-item"}},
                          {{"action", "goto-index"}, {"targetIndex", {7}}}};
    for (const json& behaviour : cases) {
        SCOPED_TRACE(behaviour.dump());
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {group("G", {item(rig, "A", 300, 0.3, kNothing)}, {{"endBehavior", behaviour}}), item(rig, "X", 700, 0.5)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
        ASSERT_TRUE(rig.run_for(0.6));
        ASSERT_EQ(rig.events_with_code("sequence_target_invalid"), 1u);
        for (const json& event : rig.ui_events()) {
            if (event.value("code", "") != "sequence_target_invalid") continue;
            EXPECT_EQ(event["message"], "Group end target was unavailable");
            EXPECT_EQ(event["item_uuid"], "G");
            EXPECT_EQ(event["target_uuid"], behaviour.value("targetUuid", ""));
        }
        EXPECT_EQ(rig.show->item_trigger_seq("X"), std::nullopt);
        EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    }
}

// Leaving the group by a step to an item outside it ends the run silently;
// a paused member keeps the group going.
TEST(GroupRuns, ARunEndsSilentlyWhenTheShowLeavesTheGroupAndWaitsForAPausedMember) {
    {
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {group("G",
                   {item(rig, "A", 300, 0.4, {{"endBehavior", {{"action", "goto-item"}, {"targetUuid", "Y"}}}}),
                    item(rig, "B", 500, 0.4)},
                   kNext),
             item(rig, "X", 700, 0.4), item(rig, "Y", 900, 0.4, kNothing)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
        ASSERT_TRUE(rig.run_for(1.2));
        EXPECT_EQ(rig.show->item_trigger_seq("Y"), 2u);
        EXPECT_EQ(rig.show->item_trigger_seq("X"), std::nullopt);
        EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    }
    {
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document(
            {group("G", {item(rig, "A", 300, 0.3, kNothing), item(rig, "B", 500, 2.0, kNothing)},
                   {{"startBehavior", {{"action", "play-all"}}}, {"endBehavior", {{"action", "next"}}}}),
             item(rig, "X", 700, 0.4)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true));
        rig.engine->find_cue(*rig.item_to_cue_id("B"))->pause();
        ASSERT_TRUE(rig.run_for(0.8));
        EXPECT_EQ(rig.show->item_trigger_seq("X"), std::nullopt);
        EXPECT_EQ(rig.show->sequencer().group_runs().size(), 1u);
    }
}

}  // namespace
}  // namespace tavrosen::core
