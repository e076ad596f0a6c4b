// GO, triggers and groups on the real engine, heard through the capture: what
// GO starts with and without an arm, the compare-and-clear of the arm, which
// triggers consume it, groups that play their first or all children, and the
// group runs and sequence steps that follow from them.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine; the tests of what an edit, a load
// or the summary does to the show run the whole project (ShowRig).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/operator_events.h"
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

json next_of(const std::string& action, const std::string& target = "") {
    return {{"endBehavior", {{"action", action}, {"targetUuid", target}}}};
}

json group(const std::string& uuid, std::vector<json> children, json extra = json::object()) {
    json g = {{"type", "group"}, {"uuid", uuid}, {"children", std::move(children)}};
    for (const auto& [k, v] : extra.items()) g[k] = v;
    return g;
}

// A, B at the top; G with G1, G2; X goes to T; L plays beside others
// ("none"); E an empty group; a cart-only item that says "next".
class Go : public ::testing::Test {
protected:
    void SetUp() override {
        const auto tone = [&](const char* uuid, double hz, json extra = json::object()) {
            hz_[uuid] = hz;
            return test::audio_item(uuid, rig.tone(hz, 6.0), extra);
        };
        json doc = test::show_document({tone("A", 300, next_of("next")), tone("B", 500, next_of("next")),
                                        group("G", {tone("G1", 700, next_of("next")), tone("G2", 900, next_of("next"))}),
                                        tone("X", 1100, next_of("goto-item", "T")), tone("T", 1300),
                                        tone("L", 1700, {{"duckingBehavior", {{"mode", "none"}}}}), group("E", {})});
        doc["cartOnlyItems"] = {tone("cart", 1900, next_of("next"))};
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
    }
    // Everything stops at once; the arm goes.
    void reset() {
        rig.engine->stop_all(0, true);
        rig.show->set_next_item_override("", false);
        ASSERT_TRUE(rig.run_for(0.05));
    }
    double level(const std::string& uuid, double t) const { return rig.envelope(hz_.at(uuid)).at(t); }

    ShowControlRig rig;
    std::map<std::string, double> hz_;
};

TEST_F(Go, GoStartsTheArmedItemElseTheFollowerOfWhatPlays) {
    struct Case {
        const char* name;
        std::vector<std::string> playing;
        std::string armed;
        bool manual;
        std::string started;
        std::string arm_after;
    };
    const Case cases[] = {
        {"an item armed by the operator while A plays", {"A"}, "B", true, "B", ""},
        {"an item armed automatically", {"A"}, "B", false, "B", ""},
        {"nothing armed: A's next sibling", {"A"}, "", false, "B", ""},
        {"a child's follower stays in its group", {"G1"}, "", false, "G2", ""},
        {"goto-item goes to its target", {"X"}, "", false, "T", ""},
        {"the last child has no follower", {"G2"}, "", false, "", ""},
        {"a cart-only item has none", {"cart"}, "", false, "", ""},
        {"nothing plays, nothing armed", {}, "", false, "", ""},
        {"several play: the first in show order", {"L", "G1", "A"}, "", false, "B", ""},
        {"an armed item that cannot start: the arm stays", {"A"}, "E", true, "", "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (const std::string& uuid : c.playing) ASSERT_TRUE(rig.show->play_item(uuid, -1.0, {}, -1.0));
        if (!c.armed.empty()) {
            ASSERT_TRUE(rig.show->set_next_item_override(c.armed, c.manual));
        }
        const auto arms = rig.arm_events().size();
        const double at = rig.now();
        EXPECT_EQ(rig.show->go(), c.started);
        EXPECT_EQ(rig.show->next_item_override(), c.arm_after);
        const auto after = rig.arm_events();
        if (!c.armed.empty() && c.arm_after.empty()) {
            ASSERT_EQ(after.size(), arms + 1);
            EXPECT_EQ(after.back(), "");
        } else {
            EXPECT_EQ(after.size(), arms);
        }
        ASSERT_TRUE(rig.run_for(0.2));
        if (!c.started.empty()) {
            EXPECT_NEAR(level(c.started, at + 0.15), kFull, 0.005) << c.started << " is heard";
        }
    }
}

// A cue about to be played keeps its decoder open while it waits: the
// armed one, and what an item that sounds leads on to; one the arm or the
// sequence has moved away from closes its decoder again.
TEST_F(Go, TheCuesAboutToPlayKeepTheirDecodersOpenAndTheOthersClose) {
    const auto cue_of = [&](const char* uuid) {
        const auto cue = rig.item_to_cue_id(uuid);
        return cue ? rig.engine->find_cue(*cue) : nullptr;
    };
    // The last item found otherwise than wanted, for the failure.
    std::string off;
    const auto only_open = [&](std::vector<const char*> wanted) {
        return test::wait_until([&] {
            for (const char* uuid : {"A", "B", "G1", "G2", "X", "T", "L"}) {
                const auto item = cue_of(uuid);
                if (item == nullptr) {
                    off = std::string(uuid) + " has no cue";
                    return false;
                }
                const bool want = std::find_if(wanted.begin(), wanted.end(), [&](const char* w) {
                                      return std::string(w) == uuid;
                                  }) != wanted.end();
                // A file that reopens too slowly for its head keeps its
                // decoder whatever comes next.
                if (item->decoder_open() != (want || item->reopens_slowly())) {
                    off = std::string(uuid) + (item->decoder_open() ? " holds a decoder" : " holds no decoder") +
                          (item->reopens_slowly() ? " and reopens slowly" : "") +
                          (item->decoder_kept_open() ? " and is kept open" : "");
                    return false;
                }
            }
            return true;
        });
    };
    reset();
    EXPECT_TRUE(only_open({})) << "idle cues hold no decoder" << ": " << off;

    ASSERT_TRUE(rig.show->set_next_item_override("T", true));
    EXPECT_TRUE(only_open({"T"})) << "armed by hand" << ": " << off;
    ASSERT_TRUE(rig.show->set_next_item_override("B", false));
    EXPECT_TRUE(only_open({"B"})) << "armed automatically; the disarmed one closed" << ": " << off;

    // GO on the armed cue plays its head, with the file already open behind it.
    const double at = rig.now();
    ASSERT_EQ(rig.show->go(), "B");
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_NEAR(level("B", at + 0.25), kFull, 0.005);
    EXPECT_TRUE(only_open({"B"})) << "B leads on to a group, which has no cue of its own" << ": " << off;

    ASSERT_TRUE(rig.show->play_item("X", -1.0, {}, -1.0));
    EXPECT_TRUE(only_open({"B", "X", "T"})) << "X goes to T when it ends" << ": " << off;
    ASSERT_TRUE(rig.show->stop_item("X"));
    ASSERT_TRUE(rig.show->stop_item("B"));
    ASSERT_TRUE(rig.run_for(0.1));
    rig.show->set_next_item_override("", false);
    EXPECT_TRUE(only_open({})) << "nothing sounds, nothing is armed" << ": " << off;
}

// The arm is cleared by compare-and-clear: an arm set by another client
// while the trigger runs survives it.
TEST_F(Go, AnArmSetWhileTheTriggerRunsSurvivesIt) {
    // B's start behaviour fails, so the UI-state callback runs inside the
    // trigger; there another client arms T.
    rig.edit_document([](json& doc) {
        doc["items"][1]["startBehavior"] = {{"action", "play-item"}, {"targetUuid", "nowhere"}};
    });
    bool armed_meanwhile = false;
    rig.show->set_ui_state_broadcaster([&](const json&) {
        std::thread other([&] { armed_meanwhile = rig.show->set_next_item_override("T", true); });
        other.join();
    });
    struct Case {
        const char* name;
        std::function<bool()> trigger;
    };
    const Case cases[] = {
        {"GO on the armed item", [&] { return rig.show->go() == "B"; }},
        {"a consuming trigger of the armed item", [&] { return rig.show->trigger_item("B", -1.0, {}, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        armed_meanwhile = false;
        ASSERT_TRUE(rig.show->set_next_item_override("B", true));
        const auto arms = rig.arm_events().size();
        EXPECT_TRUE(c.trigger());
        EXPECT_TRUE(armed_meanwhile);
        EXPECT_EQ(rig.show->next_item_override(), "T");
        // B's start used up its arm before its start behaviour ran.
        EXPECT_EQ(rig.arm_events(), [&] {
            auto expected = rig.arm_events();
            expected.resize(arms);
            expected.push_back("");
            expected.push_back("T");
            return expected;
        }());
        EXPECT_EQ(rig.transport("B"), audio::TransportState::Playing);
    }
}

// A consuming trigger clears an arm of the item it names (a group too); any
// start of the armed audio item uses up its arm, consuming or not.
TEST_F(Go, OnlyATriggerOfTheArmedItemItselfConsumesTheArm) {
    struct Case {
        const char* name;
        std::string armed;
        std::string triggered;
        bool consume;
        bool cleared;
    };
    const Case cases[] = {
        {"the armed audio item, consuming", "B", "B", true, true},
        {"the armed audio item, not consuming: its start uses up the arm", "B", "B", false, true},
        {"another item", "B", "A", true, false},
        {"the armed child through its group: its start uses up the arm", "G1", "G", true, true},
        {"a child of the armed group started alone", "G", "G1", true, false},
        {"the armed group itself", "G", "G", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_TRUE(rig.show->set_next_item_override(c.armed, true));
        EXPECT_TRUE(rig.show->trigger_item(c.triggered, -1.0, {}, c.consume));
        EXPECT_EQ(rig.show->next_item_override(), c.cleared ? "" : c.armed);
    }
}

TEST_F(Go, TriggersOfWhatCannotStartFailQuietly) {
    const auto lines = test::log_lines_containing("ProjectState::trigger_item(");
    EXPECT_FALSE(rig.show->trigger_item("nowhere", -1.0, {}, true));
    EXPECT_FALSE(rig.show->trigger_item("E", -1.0, {}, true));  // a group without children
    rig.edit_document([](json& doc) { doc["items"].push_back({{"type", "note"}, {"uuid", "N"}}); });
    EXPECT_FALSE(rig.show->trigger_item("N", -1.0, {}, true));
    EXPECT_EQ(test::log_lines_containing("ProjectState::trigger_item("), lines);
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    // A mistyped group member is an error of the trigger: logged, false.
    rig.edit_document([](json& doc) { doc["items"].push_back(group("bad", {{{"type", 7}, {"uuid", "b1"}}})); });
    EXPECT_FALSE(rig.show->trigger_item("bad", -1.0, {}, true));
    EXPECT_EQ(test::log_lines_containing("ProjectState::trigger_item('bad') failed: "), 1u);
}

// GO with nothing armed follows the newest item on air, and never re-fires
// a follower that already plays: during A's fade-out under B, a second GO
// starts C (B's follower) and the summary says so before it; with Y on air
// and X (whose follower is Y) started after it, GO goes on from Y to Z.
TEST(GoFromWhatPlays, ASecondGoDuringAFadeOutStartsTheFollowerOfTheItemOnAir) {
    struct Case {
        const char* name;
        std::vector<std::string> played;  // in this order, each GO'd to or played
        std::string go_target;
    };
    ShowRig rig;
    const auto tone = [&](const char* uuid, double hz, json extra) {
        extra["fadeOutDuration"] = 2.0;
        return test::audio_item(uuid, rig.tone(hz, 8.0), extra);
    };
    ASSERT_TRUE(rig.load(test::show_document(
        {tone("A", 300, next_of("next")), tone("B", 500, next_of("next")), tone("C", 700, json::object()),
         tone("X", 900, {{"endBehavior", {{"action", "next"}}}, {"duckingBehavior", {{"mode", "none"}}}}),
         tone("Y", 1100, next_of("next")), tone("Z", 1300, json::object())})));
    ASSERT_TRUE(rig.begin());

    // A plays; GO starts B, whose start fades A out over 2 s.
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.3));
    ASSERT_EQ(rig.show->go(), "B");
    ASSERT_TRUE(rig.run_for(0.5));
    ASSERT_EQ(rig.transport("A"), audio::TransportState::FadingOut);
    const json next = rig.state->state_summary()["next"];
    ASSERT_TRUE(next.is_object()) << next;
    EXPECT_EQ(next["itemUuid"], "C");
    EXPECT_EQ(next["source"], "auto");
    const auto b_trigger = rig.show->item_trigger_seq("B");
    const double second = rig.now();
    EXPECT_EQ(rig.show->go(), "C");
    EXPECT_EQ(rig.show->item_trigger_seq("B"), b_trigger) << "B was not started again";
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_GT(rig.envelope(700).at(second + 0.3) / kFull, 0.98) << "C sounds";
    EXPECT_EQ(rig.transport("B"), audio::TransportState::FadingOut);  // under C's start

    // Y plays, then X, whose follower is Y, beside it: GO goes on from Y.
    rig.show->stop_all_cues(0);
    ASSERT_TRUE(rig.show->play_item("Y", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("X", -1.0, {}, -1.0));
    EXPECT_EQ(rig.state->state_summary()["next"]["itemUuid"], "Z");
    EXPECT_EQ(rig.show->go(), "Z");
}

// An arm that names an item no longer in the document is none. A load over
// an open show, a removal and a replaced document each disarm (announced),
// the new show arms its own first item, and GO and the end behaviours go by
// what plays. Before, GO answered "nothing to GO to" while A played, and
// A's end followed the dead arm into nothing.
TEST(GoAfterTheArmedItemLeft, ALoadOverAnOpenShowArmsTheNewShowsFirstItem) {
    ShowRig rig;
    ASSERT_TRUE(rig.open(test::show_document(
        {test::audio_item("one1", rig.tone(300, 4.0), next_of("next")), test::audio_item("one2", rig.tone(500, 4.0))})));
    ASSERT_EQ(rig.show->next_item_override(), "one1");
    ASSERT_TRUE(rig.open(test::show_document(
        {test::audio_item("two1", rig.tone(700, 4.0)), test::audio_item("two2", rig.tone(900, 4.0))})));
    EXPECT_EQ(rig.arm_events(), (std::vector<std::string>{"one1", "", "two1"}));
    EXPECT_EQ(rig.show->next_item_override(), "two1");
    const json next = rig.state->state_summary()["next"];
    ASSERT_TRUE(next.is_object()) << next;
    EXPECT_EQ(next["itemUuid"], "two1");
    EXPECT_EQ(next["source"], "override");
    ASSERT_TRUE(rig.begin());
    const double at = rig.now();
    EXPECT_EQ(rig.show->go(), "two1");
    ASSERT_TRUE(rig.run_for(0.2));
    EXPECT_GT(rig.envelope(700).at(at + 0.15) / kFull, 0.98);
}

TEST(GoAfterTheArmedItemLeft, RemovingOrReplacingTheArmedItemDisarmsAndTheShowGoesOn) {
    struct Case {
        const char* name;
        std::function<bool(ShowRig&, const json&)> take_c_away;
    };
    const Case cases[] = {
        {"removed", [](ShowRig& rig, const json&) { return rig.state->remove_item("C"); }},
        {"a document without it put in its place",
         [](ShowRig& rig, const json& doc) {
             json without = doc;
             without["items"].erase(2);
             return rig.state->replace_full_document(without);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig;
        const json doc = test::show_document({test::audio_item("A", rig.tone(300, 1.0), next_of("next")),
                                              test::audio_item("B", rig.tone(500, 1.0)),
                                              test::audio_item("C", rig.tone(700, 1.0))});
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.show->set_next_item_override("C", true));
        ASSERT_TRUE(c.take_c_away(rig, doc));
        ASSERT_TRUE(test::wait_until([&] { return !rig.state->is_audio_loading(); }));
        EXPECT_EQ(rig.show->next_item_override(), "");
        EXPECT_EQ(rig.arm_events(), (std::vector<std::string>{"C", ""}));
        const json next = rig.state->state_summary()["next"];
        ASSERT_TRUE(next.is_object()) << next;
        EXPECT_EQ(next["itemUuid"], "B");
        EXPECT_EQ(next["source"], "auto");
        // A's end goes on to B.
        ASSERT_TRUE(rig.run_for(1.3));
        EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
        EXPECT_EQ(rig.events_with_code("sequence_target_invalid"), 0u);
    }
}

// A play-first group whose first child plays all of its own: both of those
// children sound at full level (they do not stop each other), and there is
// one run per group, the outer one listing everything below it.
class Groups : public ::testing::Test {
protected:
    void SetUp() override {
        json doc = test::show_document(
            {group("P",
                   {group("H", {test::audio_item("h1", rig.tone(300, 6.0)), test::audio_item("h2", rig.tone(500, 6.0))},
                          {{"startBehavior", {{"action", "play-all"}}}, {"endBehavior", {{"action", "next"}}}}),
                    test::audio_item("p2", rig.tone(700, 6.0))},
                   {{"endBehavior", {{"action", "goto-index"}, {"targetUuid", "O"}, {"targetIndex", {1}}}}}),
             test::audio_item("O", rig.tone(900, 6.0)),
             group("Q", {test::audio_item("q1", rig.tone(1100, 6.0)), test::audio_item("q2", rig.tone(1300, 6.0))},
                   {{"startBehavior", {{"action", "play-all"}}}})});
        ASSERT_TRUE(rig.load(doc));
        ASSERT_TRUE(rig.begin());
    }
    ShowControlRig rig;
};

TEST_F(Groups, APlayFirstGroupStartsItsFirstChildWhichPlaysAll) {
    rig.show->play_item("O", -1.0, {}, -1.0);  // something to stop
    ASSERT_TRUE(rig.run_for(0.2));
    const double at = rig.now();
    ASSERT_TRUE(rig.show->trigger_item("P", -1.0, {}, true));
    ASSERT_TRUE(rig.run_for(1.5));
    EXPECT_NEAR(rig.envelope(300).at(at + 0.5), kFull, 0.005);
    EXPECT_NEAR(rig.envelope(500).at(at + 0.5), kFull, 0.005);
    EXPECT_EQ(rig.transport("p2"), audio::TransportState::Stopped);
    EXPECT_LT(rig.envelope(700).max_between(at + 0.05, at + 1.5), 0.005);  // past the onsets' leakage
    EXPECT_LT(rig.envelope(900).at(at + 1.3), 0.005);  // stopped by them, over its 1 s

    const auto runs = rig.show->sequencer().group_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].group_uuid, "H");
    EXPECT_EQ(runs[0].member_uuids, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(runs[0].end_action, "next");
    EXPECT_EQ(runs[1].group_uuid, "P");
    EXPECT_EQ(runs[1].member_uuids, (std::vector<std::string>{"H", "h1", "h2", "p2"}));
    EXPECT_EQ(runs[1].end_action, "goto-index");
    EXPECT_EQ(runs[1].end_target_uuid, "O");
    EXPECT_EQ(runs[1].end_target_index, (std::vector<std::int32_t>{1}));
    EXPECT_LT(runs[0].run_id, runs[1].run_id);

    // Triggered again: each run is replaced, not doubled.
    ASSERT_TRUE(rig.show->trigger_item("P", -1.0, {}, true));
    const auto again = rig.show->sequencer().group_runs();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].group_uuid, "H");
    EXPECT_EQ(again[1].group_uuid, "P");
    EXPECT_GT(again[0].run_id, runs[1].run_id);
    EXPECT_GT(again[1].run_id, again[0].run_id);
}

TEST_F(Groups, APlayAllGroupWithAChildStillLoadingStartsNothing) {
    rig.document.set_loading("q2", true);
    EXPECT_FALSE(rig.show->trigger_item("Q", -1.0, {}, true));
    EXPECT_EQ(rig.transport("q1"), audio::TransportState::Stopped);
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    rig.document.set_loading("q2", false);
    ASSERT_TRUE(rig.document.item_ready_to_play("q2"));
    EXPECT_TRUE(rig.show->trigger_item("Q", -1.0, {}, true));
    EXPECT_EQ(rig.transport("q1"), audio::TransportState::Playing);
    EXPECT_EQ(rig.transport("q2"), audio::TransportState::Playing);
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);
}

// A sequence step between members keeps the runs listing both; one leaving
// a group ends its run; a manual trigger of a member cancels the runs that
// list it; a step whose target cannot start is reported.
TEST_F(Groups, SequenceStepsKeepOrEndTheRunsTheyCross) {
    ASSERT_TRUE(rig.show->trigger_item("P", -1.0, {}, true));
    const auto runs = rig.show->sequencer().group_runs();
    ASSERT_EQ(runs.size(), 2u);

    ASSERT_TRUE(rig.show->trigger_sequence_item("h1", "h2", -1.0, {}));
    EXPECT_EQ(rig.show->sequencer().group_runs().size(), 2u);
    EXPECT_EQ(rig.show->sequencer().group_runs()[0].run_id, runs[0].run_id);
    ASSERT_TRUE(rig.show->trigger_sequence_item("h2", "p2", -1.0, {}));  // leaves H, stays in P
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);
    EXPECT_EQ(rig.show->sequencer().group_runs()[0].run_id, runs[1].run_id);
    ASSERT_TRUE(rig.show->trigger_sequence_item("p2", "O", -1.0, {}));  // leaves P
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());

    ASSERT_TRUE(rig.show->trigger_item("P", -1.0, {}, true));
    ASSERT_TRUE(rig.show->trigger_item("h2", -1.0, {}, true));  // from outside: both runs end
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());

    const auto lines = test::log_lines_containing("SEQUENCE: target 'nowhere' of item 'O' did not start");
    EXPECT_FALSE(rig.show->trigger_sequence_item("O", "nowhere", -1.0, {}));
    EXPECT_FALSE(rig.show->trigger_sequence_item("O", "", -1.0, {}));
    EXPECT_EQ(test::log_lines_containing("SEQUENCE: target 'nowhere' of item 'O' did not start"), lines + 1);
    const auto events = rig.ui_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], events::sequence_target_invalid(events::kSequenceTargetUnavailable, "O", "nowhere"));
    EXPECT_EQ(events[1], events::sequence_target_invalid(events::kSequenceTargetUnavailable, "O", ""));
}

// A step to a target that is armed consumes the arm; the target's start
// spares the cue that hands over.
TEST_F(Groups, ASequenceStepConsumesTheArmAndSparesTheSourcesCue) {
    ASSERT_TRUE(rig.show->play_item("O", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->set_next_item_override("p2", true));
    const audio::CueId source = *rig.item_to_cue_id("O");
    ASSERT_TRUE(rig.show->trigger_sequence_item("O", "p2", -1.0, source));
    EXPECT_EQ(rig.show->next_item_override(), "");
    EXPECT_EQ(rig.transport("O"), audio::TransportState::Playing);  // p2's stop-all spared it
    EXPECT_EQ(rig.transport("p2"), audio::TransportState::Playing);
}


// A start of the armed item uses up its arm, however it came, so the next GO
// or the item's end goes on from it instead of starting it again; an arm that
// names the item handing over counts as none.
TEST(ArmedItemStarts, AStartOfTheArmedItemUsesUpItsArm) {
    struct Case {
        const char* name;
        std::function<json(ShowStage&)> show;
        std::function<void(ShowStage&)> start;  // after the open, which arms the first item
        double run_sec;
        std::map<std::string, std::uint64_t> starts;  // every start numbered, once each
        std::string go_starts;  // what a GO right after the start starts, when one is given
    };
    const auto tone = [](ShowStage& rig, const char* uuid, double hz, double sec, json extra = json::object()) {
        return test::audio_item(uuid, rig.tone(hz, sec), extra);
    };
    const auto abc = [tone](json a_extra) {
        return [tone, a_extra](ShowStage& rig) {
            return test::show_document({tone(rig, "A", 300, 0.6, a_extra), tone(rig, "B", 500, 0.6, next_of("next")),
                                        tone(rig, "C", 700, 0.6)});
        };
    };
    const auto play = [](const char* uuid) {
        return [uuid](ShowStage& rig) { ASSERT_TRUE(rig.show->play_item(uuid, -1.0, {}, -1.0)); };
    };
    const auto play_then_arm_itself = [](ShowStage& rig) {
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.show->set_next_item_override("A", true));
    };
    json crossfade = next_of("next");
    crossfade["crossFade"] = 0.2;
    json start_next = next_of("next");
    start_next.update({{"startNextEnabled", true}, {"startNextTime", 0.2}});
    const Case cases[] = {
        {"the first item, armed on open, played by hand: GO goes on", abc(next_of("next")), play("A"), 0.0,
         {{"A", 1}, {"B", 2}}, "B"},
        {"... and its end goes on to the next", abc(next_of("next")), play("A"), 1.0,
         {{"A", 1}, {"B", 2}, {"C", 3}}, ""},
        {"... through its crossfade", abc(crossfade), play("A"), 1.0, {{"A", 1}, {"B", 2}, {"C", 3}}, ""},
        {"an operator's arm, played by hand", abc(next_of("next")),
         [](ShowStage& rig) {
             ASSERT_TRUE(rig.show->set_next_item_override("B", true));
             ASSERT_TRUE(rig.show->play_item("B", -1.0, {}, -1.0));
         },
         1.0, {{"B", 1}, {"C", 2}}, ""},
        {"armed while it plays: its early advance (B's end would take the arm)", abc(next_of("next")),
         play_then_arm_itself, 0.75, {{"A", 1}, {"B", 2}}, ""},
        {"armed while it plays: its start-next", abc(start_next), play_then_arm_itself, 0.5, {{"A", 1}, {"B", 2}},
         ""},
        {"the first child of a group, armed on open, started by the group",
         [tone](ShowStage& rig) {
             return test::show_document(
                 {group("G", {tone(rig, "A", 300, 0.4, next_of("next")), tone(rig, "B", 500, 0.4)}, next_of("next")),
                  tone(rig, "X", 700, 0.4)});
         },
         [](ShowStage& rig) { ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, true)); }, 1.1,
         {{"A", 1}, {"B", 2}, {"X", 3}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig;
        const json doc = c.show(rig);
        ASSERT_TRUE(rig.open(doc));
        ASSERT_EQ(rig.show->next_item_override(), "A");
        ASSERT_TRUE(rig.begin());
        c.start(rig);
        if (!c.go_starts.empty()) {
            EXPECT_EQ(rig.show->next_item_override(), "");
            EXPECT_EQ(rig.show->go(), c.go_starts);
        }
        ASSERT_TRUE(rig.run_for(c.run_sec + 0.05));
        std::map<std::string, std::uint64_t> starts;
        for (const char* uuid : {"A", "B", "C", "X"})
            if (const auto seq = rig.show->item_trigger_seq(uuid)) starts[uuid] = *seq;
        EXPECT_EQ(starts, c.starts);
    }
}

}  // namespace
}  // namespace tavrosen::core
