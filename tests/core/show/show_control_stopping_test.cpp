// Stopping heard through the capture: stop all with its fade (as given, from
// the settings, or the default) after which nothing of the show follows, and
// stopping one item, which ends its watch, its group runs and its ducks.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowControlRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kSilent = kFull / 50.0;

double must(std::optional<double> t, const char* what) {
    EXPECT_TRUE(t.has_value()) << what;
    return t.value_or(1e9);
}

json item(ShowStage& rig, const std::string& uuid, double hz, double seconds, json extra = json::object()) {
    return test::audio_item(uuid, rig.tone(hz, seconds), extra);
}

// A plays towards B (end "next", a crossfade, a start-next point and a
// custom action all still ahead) inside group G; X is armed by hand.
TEST(Stopping, StopAllFadesEverythingAndNothingOfTheShowFollows) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {{{"type", "group"},
          {"uuid", "G"},
          {"endBehavior", {{"action", "next"}}},
          {"children",
           {item(rig, "A", 300, 1.5,
                 {{"endBehavior", {{"action", "next"}}},
                  {"crossFade", 0.3},
                  {"customActions", {{{"timePoint", 0.6}, {"action", {{"type", "play-item"}, {"uuid", "X"}}}}}}}),
            item(rig, "B", 500, 1.0)}}},
         item(rig, "X", 700, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->set_next_item_override("X", true));
    const std::size_t arms = rig.arm_events().size();
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, false));
    ASSERT_TRUE(rig.run_for(0.3));
    const double stop = rig.now();
    const double delay = must(rig.onset(300), "A");  // A started at the hold at 0
    rig.show->stop_all_cues(300);
    EXPECT_TRUE(rig.show->sequencer().records().empty());
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    EXPECT_TRUE(rig.show->sequencer().fence().empty());
    ASSERT_TRUE(rig.run_for(2.0));

    const auto a = rig.envelope(300, 0.001);
    EXPECT_NEAR(a.at(stop + delay + 0.15) / kFull, 0.5, 0.03);
    EXPECT_LT(a.max_between(stop + delay + 0.31, rig.now()), kSilent);
    for (const char* other : {"B", "X"}) EXPECT_EQ(rig.show->item_trigger_seq(other), std::nullopt) << other;
    EXPECT_EQ(rig.show->next_item_override(), "X");
    EXPECT_EQ(rig.arm_events().size(), arms);
    EXPECT_TRUE(rig.show->sequencer().records().empty());
    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
}

// The fade of stop all: the argument, else "stopAllFadeMs" (any number,
// truncated), else 1000 ms; below 1 ms an immediate stop.
TEST(Stopping, StopAllResolvesItsFade) {
    struct Case {
        const char* name;
        std::optional<long long> argument;
        json setting;  // null: no "stopAllFadeMs"
        double fade_sec;
    };
    const Case cases[] = {
        {"none: the default", std::nullopt, nullptr, 1.0},
        {"0: at once", 0, 2000, 0.0},
        {"-5: at once", -5, nullptr, 0.0},
        {"setting 0.5: at once", std::nullopt, 0.5, 0.0},
        {"setting 2500.9: 2500 ms", std::nullopt, 2500.9, 2.5},
        {"a string setting: the default", std::nullopt, "250", 1.0},
        {"the argument over the setting", 400, 2500, 0.4},
    };
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 4.0)})));
    ASSERT_TRUE(rig.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.edit_document([&](json& doc) {
            if (c.setting.is_null()) doc["settings"].erase("stopAllFadeMs");
            else doc["settings"]["stopAllFadeMs"] = c.setting;
        });
        const double start = rig.now();
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.2));
        const double delay = must(rig.onset(300, start), "A") - start;
        const double stop = rig.now();
        rig.show->stop_all_cues(c.argument);
        ASSERT_TRUE(rig.run_for(c.fade_sec + 0.2));
        const auto a = rig.envelope(300, 0.001);
        const double heard = stop + delay;
        if (c.fade_sec == 0.0) {
            EXPECT_LT(a.max_between(heard + 0.006, rig.now()), kSilent);
        } else {
            EXPECT_GT(a.at(heard - 0.01) / kFull, 0.98);
            EXPECT_NEAR(a.at(heard + c.fade_sec / 2.0) / kFull, 0.5, 0.02);
            EXPECT_LT(a.max_between(heard + c.fade_sec + 0.006, rig.now()), kSilent);
        }
        ASSERT_EQ(rig.transport("A"), audio::TransportState::Stopped);
    }
}

// A bed ducked under A: stop all fades it from where it sat, never back up
// to full on the way.
TEST(Stopping, StopAllDoesNotLetADuckedBedSwellWhileItFades) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "bed", 1000, 4.0),
         item(rig, "A", 300, 4.0,
              {{"duckingBehavior", {{"mode", "duck-others"}, {"duckLevel", 0.3}, {"duckFadeIn", 0.0},
                                    {"duckFadeOut", 0.1}}}})})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.3));
    const double stop = rig.now();
    rig.show->stop_all_cues(600);
    ASSERT_TRUE(rig.run_for(1.0));
    const auto bed = rig.envelope(1000, 0.001);
    EXPECT_LT(bed.max_between(stop, rig.now()) / kFull, 0.31);
    EXPECT_LT(bed.max_between(stop + 0.7, rig.now()), kSilent);
    EXPECT_TRUE(rig.show->sequencer().held_ducks().empty());  // settled once stopped
}

TEST(Stopping, StopItemEndsTheItemsWatchItsGroupRunsAndItsDucks) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "bed", 1000, 4.0),
         {{"type", "group"},
          {"uuid", "G"},
          {"endBehavior", {{"action", "next"}}},
          {"children",
           {item(rig, "A", 300, 2.0,
                 {{"endBehavior", {{"action", "next"}}},
                  {"duckingBehavior",
                   {{"mode", "duck-others"}, {"duckLevel", 0.5}, {"duckFadeIn", 0.0}, {"duckFadeOut", 0.0}}}}),
            item(rig, "B", 500, 1.0)}}},
         item(rig, "X", 700, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, false));
    ASSERT_TRUE(rig.run_for(0.3));
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);

    EXPECT_FALSE(rig.show->stop_item("nobody"));
    EXPECT_FALSE(rig.show->stop_item("G"));  // a group has no cue; its run ends
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    ASSERT_TRUE(rig.show->trigger_item("G", -1.0, {}, false));  // A plays on, G runs again
    ASSERT_EQ(rig.show->sequencer().group_runs().size(), 1u);
    const double stop = rig.now();
    EXPECT_TRUE(rig.show->stop_item("A"));
    EXPECT_TRUE(rig.show->sequencer().group_runs().empty());
    EXPECT_EQ(rig.show->sequencer().fence().count("A"), 0u);
    EXPECT_TRUE(rig.show->sequencer().duck_claims().empty());
    ASSERT_TRUE(rig.run_for(2.0));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Stopped);
    for (const char* other : {"B", "X"}) EXPECT_EQ(rig.show->item_trigger_seq(other), std::nullopt) << other;
    EXPECT_GT(rig.envelope(1000).min_between(stop + 0.1, rig.now() - 0.05) / kFull, 0.99);
}

// Stopping an item the sequencer is crossfading out cuts it at once, and
// its end behaviour never runs.
TEST(Stopping, StopItemOnACrossfadingItemStopsItAtOnce) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 1.0, {{"crossFade", 0.8}}), item(rig, "B", 500, 2.0, {{"duckingBehavior", {{"mode", "none"}}}})})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.4));
    ASSERT_EQ(rig.transport("A"), audio::TransportState::FadingOut);
    const double stop = rig.now();
    EXPECT_TRUE(rig.show->stop_item("A"));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Stopped);
    ASSERT_TRUE(rig.run_for(0.5));
    const double delay = must(rig.onset(300), "A");
    EXPECT_LT(rig.envelope(300, 0.001).max_between(stop + delay + 0.006, rig.now()), kSilent);
}

}  // namespace
}  // namespace tavrosen::core
