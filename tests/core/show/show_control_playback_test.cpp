// Playing an item on the real engine over a simulated null device, heard
// through the capture: start positions, stopping the other cues with the
// item's fade-out, fade-in overrides, routing, the playback record, the arm
// a start makes stale, start-behaviour chains and mistyped properties.
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine; the tests of what an edit, a load
// or the summary does to the show run the whole project (ShowRig).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/operator_events.h"
#include "core/project_state.h"
#include "support/common_wait.h"
#include "support/audio_media.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"
#include "support/core_edit_document.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ShowControlRig;
using test::ShowRig;
using test::ShowStage;

constexpr double kFull = ShowStage::kToneLevel;
constexpr double kSilent = 0.005;
constexpr double kHop = 0.001;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where a tone that starts at full level begins.
double onset(const test::ToneEnvelope& e, double from = 0.0) {
    const auto t = e.onset(kFull, from);
    EXPECT_TRUE(t.has_value()) << "the tone never sounded";
    return t.value_or(1e9);
}

std::shared_ptr<audio::PlaybackItem> cue_of(ShowStage& rig, const std::string& uuid) {
    const auto id = rig.item_to_cue_id(uuid);
    return id ? rig.engine->find_cue(*id) : nullptr;
}

TEST(PlayItem, StartPositionsStayBetweenTheInAndOutPoints) {
    ShowControlRig rig;
    test::ToneSpec long_tone;
    long_tone.seconds = 180.0;
    long_tone.sample_rate = 8000;  // three minutes, small on disk
    long_tone.channels = 1;
    long_tone.output_args = {"-c:a", "pcm_s16le"};
    const fs::path media = test::make_tone(rig.dir.path(), "three-minutes.wav", long_tone);
    ASSERT_FALSE(media.empty());
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("P", media.string(), {{"inPoint", 10}, {"outPoint", 20}}),
                                              test::audio_item("Q", media.string())})));
    ASSERT_TRUE(rig.begin());
    struct Case {
        const char* item;
        double start;
        double primed;
    };
    const Case cases[] = {
        {"P", 12.5, 12.5}, {"P", 25.0, 20.0}, {"P", 3.0, 10.0}, {"P", -1.0, 10.0},
        {"P", kNaN, 10.0}, {"P", std::numeric_limits<double>::infinity(), 10.0},
        {"P", -0.0, 10.0}, {"Q", 200.0, 180.0}, {"Q", 0.0, 0.0}, {"Q", 61.25, 61.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " from " << c.start);
        ASSERT_TRUE(rig.show->play_item(c.item, -1.0, {}, c.start));
        EXPECT_NEAR(rig.position(c.item), c.primed, 1e-6);
        cue_of(rig, c.item)->stop_now();
    }
}

// A plays; then another item starts in its ducking mode. What A does from
// that start on, read from the capture.
TEST(PlayItem, StopAllFadesTheOthersWithTheStartingItemsFadeOut) {
    struct Case {
        const char* name;
        json starter;               // the second item's extra keys
        bool fade_a_first;          // A was already fading out (over its own 3 s)
        bool cut;                   // A is silent from the start on
        std::vector<std::pair<double, double>> a_after;  // (seconds after the start, A's level)
        bool a_record_kept;
    };
    const Case cases[] = {
        {"over the starter's fadeOutDuration",
         {{"fadeOutDuration", 2.5}},
         false,
         false,
         {{0.5, 0.8 * kFull}, {1.25, 0.5 * kFull}, {2.0, 0.2 * kFull}, {2.6, 0.0}},
         false},
        {"a cue already fading out is cut", {{"fadeOutDuration", 2.5}}, true, true, {{1.0, 0.0}}, false},
        {"fadeOutDuration -1 stops at once", {{"fadeOutDuration", -1}}, false, true, {{1.0, 0.0}}, false},
        {"mode none leaves it alone",
         {{"duckingBehavior", {{"mode", "none"}}}},
         false,
         false,
         {{0.02, kFull}, {2.0, kFull}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowControlRig rig;
        ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 8.0), {{"fadeOutDuration", 3.0}}),
                                                  test::audio_item("B", rig.tone(500, 8.0), c.starter)})));
        ASSERT_TRUE(rig.begin());
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(0.3));
        if (c.fade_a_first) {
            rig.show->stop_cue(*rig.item_to_cue_id("A"));
            ASSERT_TRUE(rig.run_for(0.3));
        }
        ASSERT_TRUE(rig.show->play_item("B", -1.0, {}, -1.0));
        ASSERT_TRUE(rig.run_for(3.0));
        const auto a = rig.envelope(300, kHop);
        const double start = onset(rig.envelope(500, kHop));
        if (c.fade_a_first) {
            EXPECT_GT(a.at(start - 0.01), 0.5 * kFull) << "A was fading, not silent";
        }
        for (const auto& [after, level] : c.a_after)
            EXPECT_NEAR(a.at(start + after), level, 0.01) << after << " s after B started";
        if (c.cut) {
            EXPECT_LT(a.max_between(start + 0.011, start + 3.0), kSilent);
        }

        // What another start stopped is no longer followed: no record, no
        // fence entry (a stale sequencer action of A can never run).
        bool a_record = false;
        for (const SequencedItem& r : rig.show->sequencer().records()) a_record = a_record || r.item_uuid == "A";
        EXPECT_EQ(a_record, c.a_record_kept);
        EXPECT_EQ(rig.show->sequencer().fence().count("A") != 0, c.a_record_kept);
    }
}

TEST(PlayItem, AFadeInArgumentHoldsForOneStartOnly) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("F", rig.tone(300, 6.0), {{"playFade", 2.0}})})));
    ASSERT_TRUE(rig.begin());
    const auto cue = cue_of(rig, "F");
    ASSERT_EQ(cue->fade_in_ms(), 2000);

    // 0: full level at once; the cue keeps its own fade-in.
    const double first = rig.now();
    ASSERT_TRUE(rig.show->play_item("F", 0.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_NEAR(rig.envelope(300).at(first + 0.1), kFull, 0.005);
    EXPECT_EQ(cue->fade_in_ms(), 2000);

    // Negative: the cue's own 2 s fade; 1 s in it stands at half.
    cue->stop_now();
    ASSERT_TRUE(rig.run_for(0.2));
    const double second = rig.now();
    ASSERT_TRUE(rig.show->play_item("F", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(2.5));
    const auto f = rig.envelope(300);
    EXPECT_NEAR(f.at(second + 1.0), 0.5 * kFull, 0.01);
    EXPECT_NEAR(f.at(second + 2.3), kFull, 0.005);

    // 0.5 s for this start, timed from where the first start was heard.
    const double delay = onset(rig.envelope(300, kHop)) - first;
    cue->stop_now();
    ASSERT_TRUE(rig.run_for(0.2));
    const double third = rig.now();
    ASSERT_TRUE(rig.show->play_item("F", 0.5, {}, -1.0));
    ASSERT_TRUE(rig.run_for(1.0));
    const auto g = rig.envelope(300);
    EXPECT_NEAR(g.at(third + delay + 0.25), 0.5 * kFull, 0.01);
    EXPECT_NEAR(g.at(third + 0.7), kFull, 0.005);
    EXPECT_EQ(cue->fade_in_ms(), 2000);
}

// The record a start leaves for the sequencer, one configuration per row.
TEST(PlayItem, TheRecordCarriesWhatTheSequencerFollows) {
    struct Expect {
        double cross = 0, stop = 0, end = 4, start_next = 0, start_next_fade = 0, duck_fade_out = 1.0;
        std::string end_action, end_target;
        std::vector<std::int32_t> end_index;
        std::vector<std::pair<double, json>> actions;
    };
    struct Case {
        const char* name;
        json keys;
        Expect expect;
    };
    const auto with = [](auto f) {
        Expect e;
        f(e);
        return e;
    };
    const Case cases[] = {
        {"plain: ends with the cue's duration", json::object(), Expect{}},
        {"an out point ends it", {{"outPoint", 3}}, with([](Expect& e) { e.end = 3; })},
        {"a loop has no windows",
         {{"endBehavior", {{"action", "loop"}}}, {"crossFade", 3}, {"stopFade", 2}},
         with([](Expect& e) {
             e.end = 0;
             e.end_action = "loop";
         })},
        {"crossfade and stop fade", {{"crossFade", 1.5}, {"stopFade", 2}}, with([](Expect& e) {
             e.cross = 1.5;
             e.stop = 2;
         })},
        {"start next at 0 is off", {{"startNextEnabled", true}, {"startNextTime", 0}, {"crossFade", 1.5}},
         with([](Expect& e) { e.cross = 1.5; })},
        {"start next on: no crossfade; its fade-out is fadeOutDuration",
         {{"startNextEnabled", true}, {"startNextTime", 2}, {"startNextFadeOut", true}, {"fadeOutDuration", 0.75},
          {"crossFade", 1.5}},
         with([](Expect& e) {
             e.start_next = 2;
             e.start_next_fade = 0.75;
         })},
        {"start next without its fade-out", {{"startNextEnabled", true}, {"startNextTime", 2}},
         with([](Expect& e) { e.start_next = 2; })},
        {"a loop turns start next off",
         {{"startNextEnabled", true}, {"startNextTime", 2}, {"endBehavior", {{"action", "loop"}}}},
         with([](Expect& e) {
             e.end = 0;
             e.end_action = "loop";
         })},
        {"the end behaviour as it stood",
         {{"endBehavior", {{"action", "goto-index"}, {"targetUuid", "T"}, {"targetIndex", {1, -2, "x", 2.5, 3}}}}},
         with([](Expect& e) {
             e.end_action = "goto-index";
             e.end_target = "T";
             e.end_index = {1, -2, 3};
         })},
        {"an index beyond int points nowhere", {{"endBehavior", {{"targetIndex", {4294967296LL, 0}}}}},
         with([](Expect& e) { e.end_index = {-1, 0}; })},
        {"duck fade-out at most 10 s", {{"duckingBehavior", {{"mode", "none"}, {"duckFadeOut", 25}}}},
         with([](Expect& e) { e.duck_fade_out = 10; })},
        {"duck fade-out at least 0", {{"duckingBehavior", {{"mode", "none"}, {"duckFadeOut", -1}}}},
         with([](Expect& e) { e.duck_fade_out = 0; })},
        {"custom actions with an action, in order",
         {{"customActions",
           {{{"timePoint", 1.5}, {"action", {{"type", "stop-all"}}}},
            {{"timePoint", 2}},
            "x",
            {{"action", {{"type", "play-item"}, {"uuid", "B"}}}}}}},
         with([](Expect& e) {
             e.actions = {{1.5, {{"type", "stop-all"}}}, {0.0, {{"type", "play-item"}, {"uuid", "B"}}}};
         })},
        {"tolerant numbers take their default", {{"inPoint", "soon"}, {"outPoint", nullptr}, {"crossFade", true}},
         Expect{}},
    };
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("P", rig.tone(300, 4.0))})));
    ASSERT_TRUE(rig.begin());
    std::uint64_t last_generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.edit_document([&](json& doc) {
            json item = test::audio_item("P", rig.tone(300, 4.0));
            for (const auto& [k, v] : c.keys.items()) item[k] = v;
            doc["items"] = json::array({item});
        });
        ASSERT_TRUE(rig.show->play_item("P", -1.0, {}, -1.0));
        const auto records = rig.show->sequencer().records();
        ASSERT_EQ(records.size(), 1u);  // one per item, whatever came before
        const SequencedItem& r = records[0];
        EXPECT_EQ(r.item_uuid, "P");
        EXPECT_EQ(r.cue_id, *rig.item_to_cue_id("P"));
        EXPECT_GT(r.generation, last_generation);
        last_generation = r.generation;
        EXPECT_EQ(rig.show->sequencer().fence().at("P"), r.generation);
        const Expect& e = c.expect;
        EXPECT_DOUBLE_EQ(r.cross_fade_sec, e.cross);
        EXPECT_DOUBLE_EQ(r.stop_fade_sec, e.stop);
        EXPECT_NEAR(r.end_sec, e.end, 1e-9);
        EXPECT_DOUBLE_EQ(r.start_next_sec, e.start_next);
        EXPECT_DOUBLE_EQ(r.start_next_fade_out_sec, e.start_next_fade);
        EXPECT_DOUBLE_EQ(r.duck_fade_out_sec, e.duck_fade_out);
        EXPECT_EQ(r.end_action, e.end_action);
        EXPECT_EQ(r.end_target_uuid, e.end_target);
        EXPECT_EQ(r.end_target_index, e.end_index);
        EXPECT_FALSE(r.crossfade_fired || r.stopping || r.start_next_fired || r.early_advance_fired ||
                     r.continue_pending);
        ASSERT_EQ(r.custom_actions.size(), e.actions.size());
        for (std::size_t i = 0; i < e.actions.size(); ++i) {
            EXPECT_DOUBLE_EQ(r.custom_actions[i].time_point_sec, e.actions[i].first);
            EXPECT_EQ(r.custom_actions[i].action, e.actions[i].second);
            EXPECT_FALSE(r.custom_actions[i].fired);
        }
        cue_of(rig, "P")->stop_now();
    }
}

TEST(PlayItem, EveryStartIsNumberedByOneCounter) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 4.0)),
                                              test::audio_item("B", rig.tone(500, 4.0))})));
    ASSERT_TRUE(rig.begin());
    EXPECT_EQ(rig.show->item_trigger_seq("A"), std::nullopt);
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("B", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    EXPECT_EQ(rig.show->item_trigger_seq("A"), 3u);
    EXPECT_EQ(rig.show->item_trigger_seq("B"), 2u);
    EXPECT_FALSE(rig.show->play_item("nowhere", -1.0, {}, -1.0));
    EXPECT_EQ(rig.show->item_trigger_seq("nowhere"), std::nullopt);
}

// A property of the wrong type is found while the item is read, before
// anything changed: the other cue plays on, no record, no number.
TEST(PlayItem, AMistypedPropertyFailsTheStartBeforeAnythingChanges) {
    const json cases[] = {
        {{"duckingBehavior", {{"mode", 5}}}},
        {{"duckingBehavior", {{"duckLevel", "low"}}}},
        {{"startBehavior", {{"action", true}}}},
        {{"endBehavior", {{"targetUuid", json::array()}}}},
        {{"customActions", {{{"timePoint", "soon"}, {"action", {{"type", "stop-all"}}}}}}},
    };
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 8.0)),
                                              test::audio_item("P", rig.tone(500, 4.0))})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    for (const json& keys : cases) {
        SCOPED_TRACE(keys.dump());
        rig.edit_document([&](json& doc) {
            for (const auto& [k, v] : keys.items()) doc["items"][1][k] = v;
        });
        const auto before = test::log_lines_containing("ProjectState::play_item('P') failed: ");
        EXPECT_FALSE(rig.show->play_item("P", -1.0, {}, -1.0));
        EXPECT_EQ(test::log_lines_containing("ProjectState::play_item('P') failed: "), before + 1);
        EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);
        EXPECT_EQ(rig.transport("P"), audio::TransportState::Stopped);
        EXPECT_EQ(rig.show->sequencer().records().size(), 1u);
        EXPECT_EQ(rig.show->item_trigger_seq("P"), std::nullopt);
        rig.edit_document([&](json& doc) { doc["items"][1] = test::audio_item("P", rig.tone(500, 4.0)); });
    }
    // The start chain was left clean: the item plays once it reads well.
    EXPECT_TRUE(rig.show->play_item("P", -1.0, {}, -1.0));
}

// A start behaviour that leads back to an item already starting is refused
// by the start chain; the item that asked reports it; both play.
TEST(PlayItem, StartBehavioursThatLoopBackPlayOnceAndReportOnce) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {test::audio_item("A", rig.tone(300, 4.0), {{"startBehavior", {{"action", "play-item"}, {"targetUuid", "B"}}}}),
         test::audio_item("B", rig.tone(500, 4.0), {{"startBehavior", {{"action", "play-item"}, {"targetUuid", "A"}}}})})));
    ASSERT_TRUE(rig.begin());
    const auto cycles = test::log_lines_containing("START BEHAVIOUR cycle suppressed at item 'A'");
    const auto secondary = test::log_lines_containing(
        "START BEHAVIOUR: secondary item 'A' was not ready; primary 'B' remains playing");
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    EXPECT_EQ(test::log_lines_containing("START BEHAVIOUR cycle suppressed at item 'A'"), cycles + 1);
    EXPECT_EQ(test::log_lines_containing("START BEHAVIOUR: secondary item 'A' was not ready; primary 'B' remains playing"),
              secondary + 1);
    const auto events = rig.ui_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], events::sequence_target_invalid(events::kStartTargetUnavailable, "B", "A"));
    EXPECT_EQ(events[0]["message"], "Start action target was unavailable or cyclic");

    // Both sound at full level: B spared A's cue.
    ASSERT_TRUE(rig.run_for(1.0));
    EXPECT_NEAR(rig.envelope(300).at(0.5), kFull, 0.005);
    EXPECT_NEAR(rig.envelope(500).at(0.5), kFull, 0.005);
}

TEST(PlayItem, AChainOfStartBehavioursStopsAtThirtyTwo) {
    ShowControlRig rig;
    std::vector<json> items;
    const std::string media = rig.tone(300, 4.0);
    for (int i = 1; i <= 33; ++i)
        items.push_back(test::audio_item(test::numbered("c", i), media,
                                         {{"duckingBehavior", {{"mode", "none"}}},
                                          {"startBehavior", {{"action", "play-item"}, {"targetUuid", test::numbered("c", i + 1)}}}}));
    ASSERT_TRUE(rig.load(test::show_document(items)));
    ASSERT_TRUE(rig.begin());
    const auto refused = test::log_lines_containing("START BEHAVIOUR cycle suppressed at item 'c33'");
    ASSERT_TRUE(rig.show->play_item("c1", -1.0, {}, -1.0));
    EXPECT_EQ(test::log_lines_containing("START BEHAVIOUR cycle suppressed at item 'c33'"), refused + 1);
    for (int i = 1; i <= 32; ++i) EXPECT_EQ(rig.transport(test::numbered("c", i)), audio::TransportState::Playing) << i;
    EXPECT_EQ(rig.transport("c33"), audio::TransportState::Stopped);
    const auto events = rig.ui_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], events::sequence_target_invalid(events::kStartTargetUnavailable, "c32", "c33"));
    // The chain unwound: c33 starts by itself.
    EXPECT_TRUE(rig.show->play_item("c33", -1.0, {}, -1.0));
}

TEST(PlayItem, StartBehaviourTargetsThatCannotStartAreReported) {
    ShowControlRig rig;
    const std::string media = rig.tone(300, 4.0);
    const auto start = [](const char* action, json more = json::object()) {
        json b = {{"action", action}};
        for (const auto& [k, v] : more.items()) b[k] = v;
        return json{{"startBehavior", b}, {"duckingBehavior", {{"mode", "none"}}}};
    };
    ASSERT_TRUE(rig.load(test::show_document(
        {test::audio_item("missing", media, start("play-item", {{"targetUuid", "nowhere"}})),
         test::audio_item("empty", media, start("play-item")),
         test::audio_item("index", media, start("play-index", {{"targetIndex", {3, 1}}})),
         {{"type", "group"},
          {"uuid", "G"},
          {"children",
           {test::audio_item("next", media, start("play-next")), test::audio_item("last", media, start("play-next"))}}},
         test::audio_item("bad-index", media, start("play-index", {{"targetIndex", {9}}}))})));
    ASSERT_TRUE(rig.begin());
    struct Case {
        const char* item;
        std::string target;
        bool reported;
    };
    const Case cases[] = {
        {"missing", "nowhere", true}, {"empty", "", true},  {"index", "last", false},
        {"next", "last", false},      {"last", "", true},   {"bad-index", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        rig.engine->stop_all(0, true);
        const auto before = rig.ui_events().size();
        EXPECT_TRUE(rig.show->play_item(c.item, -1.0, {}, -1.0));  // the primary plays in any case
        EXPECT_EQ(rig.transport(c.item), audio::TransportState::Playing);
        std::vector<json> reports;
        const auto events = rig.ui_events();
        for (auto e = events.begin() + static_cast<std::ptrdiff_t>(before); e != events.end(); ++e)
            if ((*e)["item_uuid"] == c.item) reports.push_back(*e);
        if (c.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], events::sequence_target_invalid(events::kStartTargetUnavailable, c.item, c.target));
        } else {
            // The target started (and ran its own start behaviour).
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(rig.transport(c.target), audio::TransportState::Playing);
        }
    }
}

// Routing on the free-running clock: devices are opened on first use.
TEST(PlayItem, ItemsPlayOnTheirOwnTheDefaultOrTheMainOutput) {
    ShowRig rig("Main Out,default;Stage;Booth");
    ASSERT_TRUE(rig.load(test::show_document(
        {test::audio_item("own", rig.tone(300, 4.0), {{"deviceOverride", "Stage"}, {"duckingBehavior", {{"mode", "none"}}}}),
         test::audio_item("default", rig.tone(500, 4.0), {{"duckingBehavior", {{"mode", "none"}}}}),
         test::audio_item("unknown", rig.tone(700, 4.0),
                          {{"deviceOverride", "Balcony"}, {"duckingBehavior", {{"mode", "none"}}}})},
        {{"settings", {{"defaultOutputDevice", "Booth"}}}})));
    const auto stage = rig.engine.backend->capture("Stage");
    const auto booth = rig.engine.backend->capture("Booth");
    ASSERT_TRUE(rig.show->play_item("own", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("default", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("unknown", -1.0, {}, -1.0));
    const auto sends = [&](const char* uuid) { return test::cue_sends(*rig.engine.engine, *rig.state->item_to_cue_id(uuid), 0); };
    const std::vector<test::Send> both_lanes_stage = {{"Output: Stage", 0, 1.0f}, {"Output: Stage", 1, 1.0f}};
    const std::vector<test::Send> both_lanes_booth = {{"Output: Booth", 0, 1.0f}, {"Output: Booth", 1, 1.0f}};
    EXPECT_EQ(sends("own"), both_lanes_stage);
    EXPECT_EQ(sends("default"), both_lanes_booth);
    // A device that cannot be opened: the engine's default routing.
    ASSERT_FALSE(sends("unknown").empty());
    EXPECT_EQ(std::get<0>(sends("unknown").at(0)), "Main");
    ASSERT_TRUE(test::wait_until([&] { return stage->first_sound_time_ns() >= 0 && booth->first_sound_time_ns() >= 0; }));

    // Without a default device the item goes back to the main mixer.
    test::edit_document(rig.state->data(), [](json& doc) { doc["settings"]["defaultOutputDevice"] = nullptr; });
    ASSERT_TRUE(rig.show->play_item("default", -1.0, {}, -1.0));
    ASSERT_EQ(sends("default").size(), 2u);
    EXPECT_EQ(std::get<0>(sends("default").at(0)), "Main");

    // Started again while it plays there, it is not routed anew: no new
    // topology, so no block in which it could fall silent.
    const auto topology = rig.engine->snapshot_topology();
    ASSERT_TRUE(rig.show->play_item("default", -1.0, {}, -1.0));
    EXPECT_EQ(rig.engine->snapshot_topology(), topology);
    EXPECT_EQ(rig.transport("default"), audio::TransportState::Playing);
}

// A playing cue keeps what it has read ahead, and its sends, through what
// the show does around it: re-plays of it, edits of its end behaviour,
// the same document put again, removals of other items, cue-to-continue
// with re-plays of a loop, and re-routes between two mixers of its device.
// The clock runs free meanwhile, so an action that throws the read-ahead
// away or routes the cue in two steps costs it blocks: each row must leave
// no underrun and no dip in its tone.
TEST(PlayItem, APlayingCueKeepsItsReadAheadAndItsSoundThroughWhatTheShowDoes) {
    ShowRig rig;
    const json none = {{"mode", "none"}};
    std::vector<json> items = {
        test::audio_item("cue", rig.tone(300, 60.0),
                         {{"duckingBehavior", none}, {"outPoint", 59.0}, {"endBehavior", {{"action", "next"}}}}),
        // At half the level: with the cue it stays under the limiter's
        // ceiling, which a document put again switches on.
        test::audio_item("loop", rig.tone(500, 60.0),
                         {{"duckingBehavior", none}, {"volume", 0.5}, {"endBehavior", {{"action", "loop"}}}})};
    for (int i = 0; i < 10; ++i)
        items.push_back(test::audio_item(test::numbered("other", i), rig.tone(700, 1.0), {{"duckingBehavior", none}}));
    const json doc = test::show_document(items, {{"settings", {{"defaultOutputDevice", "Main Out"}}}});
    ASSERT_TRUE(rig.load(doc));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("cue", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("loop", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.3));

    const auto settled = [&] { return test::wait_until([&] { return !rig.state->is_audio_loading(); }); };
    struct Row {
        const char* name;
        int times;
        const char* watched;
        double hz;
        double level;
        std::function<void(int)> action;
    };
    const Row rows[] = {
        {"re-plays", 20, "cue", 300, kFull, [&](int) { rig.show->play_item("cue", -1.0, {}, -1.0); }},
        {"end behaviour edits", 20, "cue", 300, kFull,
         [&](int i) {
             const char* actions[] = {"nothing", "goto-item", "next"};
             rig.state->update_item("cue", {{"endBehavior", {{"action", actions[i % 3]}, {"targetUuid", "other9"}}}});
         }},
        {"the same document put again", 10, "cue", 300, kFull,
         [&](int) {
             rig.state->replace_full_document(doc);
             settled();
         }},
        {"removals of other items", 10, "cue", 300, kFull,
         [&](int i) { rig.state->remove_item(test::numbered("other", i)); }},
        {"cue-to-continue and re-plays of a loop", 12, "loop", 500, kFull / 2.0,
         [&](int) {
             rig.show->cue_to_continue("loop");
             rig.show->play_item("loop", -1.0, {}, -1.0);
         }},
        {"re-routes between two mixers", 10, "cue", 300, kFull,
         [&](int) {
             // To the main mixer, and back to the "Output: Main Out" one.
             rig.state->patch_settings({{"defaultOutputDevice", ""}});
             rig.show->play_item("cue", -1.0, {}, -1.0);
             rig.state->patch_settings({{"defaultOutputDevice", "Main Out"}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto cue = cue_of(rig, row.watched);
        ASSERT_NE(cue, nullptr);
        const std::uint64_t underruns = cue->stats().underruns;
        const double from = rig.now();
        std::atomic<bool> done{false};
        std::thread clock([&] {
            while (!done.load())
                if (!rig.run_for(0.01)) break;
        });
        for (int i = 0; i < row.times; ++i) {
            const double at = rig.now();
            row.action(i);
            // Some sound between two actions, so each lands while blocks go out.
            test::wait_until([&] { return rig.now() >= at + 0.02; });
        }
        done = true;
        clock.join();
        ASSERT_TRUE(rig.run_for(0.05));
        EXPECT_EQ(cue->stats().underruns, underruns);
        EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
        // A block without the cue reads about half in the 10 ms window over it.
        EXPECT_GT(rig.envelope(row.hz, 0.001).min_between(from, rig.now() - 0.01) / row.level, 0.95);
    }
    EXPECT_FALSE(rig.show->cue_to_continue("loop")) << "the re-plays kept it continuing";
}

// An automatic arm pointing elsewhere goes stale when a show item starts;
// an arm of the item itself, automatic or manual, is used up by its start.
TEST(PlayItem, AShowItemStartingClearsAnAutomaticArmOnly) {
    struct Case {
        const char* name;
        const char* armed;
        bool manual;
        const char* played;
        bool cleared;
    };
    const Case cases[] = {
        {"automatic arm, another show item", "X", false, "Y", true},
        {"automatic arm inside a group", "X", false, "G1", true},
        {"manual arm", "X", true, "Y", false},
        {"automatic arm on the item itself: used up", "Y", false, "Y", true},
        {"manual arm on the item itself: used up", "Y", true, "Y", true},
        {"manual arm on a cart-only item itself: used up", "cart", true, "cart", true},
        {"a cart-only item", "X", false, "cart", false},
        {"a one-shot", "X", false, "shot", false},
    };
    ShowControlRig rig;
    const std::string media = rig.tone(300, 4.0);
    json doc = test::show_document({test::audio_item("X", media), test::audio_item("Y", media),
                                    {{"type", "group"}, {"uuid", "G"}, {"children", {test::audio_item("G1", media)}}},
                                    test::audio_item("shot", media, {{"oneShot", json::object()}})});
    doc["cartOnlyItems"] = {test::audio_item("cart", media)};
    ASSERT_TRUE(rig.load(doc));
    ASSERT_TRUE(rig.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.show->set_next_item_override("", false);
        ASSERT_TRUE(rig.show->set_next_item_override(c.armed, c.manual));
        const auto arms = rig.arm_events().size();
        ASSERT_TRUE(rig.show->play_item(c.played, -1.0, {}, -1.0));
        EXPECT_EQ(rig.show->next_item_override(), c.cleared ? "" : c.armed);
        const auto after = rig.arm_events();
        ASSERT_EQ(after.size(), arms + (c.cleared ? 1 : 0));
        if (c.cleared) {
            EXPECT_EQ(after.back(), "");
        }
    }
    // The manual flag follows the last arming, even of the same item.
    rig.show->set_next_item_override("", false);
    ASSERT_TRUE(rig.show->set_next_item_override("X", true));
    ASSERT_TRUE(rig.show->set_next_item_override("X", false));
    ASSERT_TRUE(rig.show->play_item("Y", -1.0, {}, -1.0));
    EXPECT_EQ(rig.show->next_item_override(), "");
}

// A cue driven as it is: played, paused, moved and resumed, with no start
// of its item (no number, no record); an id the engine does not hold is
// refused by each.
TEST(PlayItem, ACueIsDrivenAsItIsWithoutTheItemsRules) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 4.0))})));
    ASSERT_TRUE(rig.begin());
    const std::optional<audio::CueId> cue = rig.item_to_cue_id("A");
    ASSERT_TRUE(cue);
    ASSERT_TRUE(rig.show->play_cue(*cue));
    ASSERT_TRUE(rig.run_for(0.2));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);
    ASSERT_TRUE(rig.show->pause_cue(*cue));
    ASSERT_TRUE(rig.run_for(0.1));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Paused);
    ASSERT_TRUE(rig.show->seek_cue(*cue, 2.5));
    ASSERT_TRUE(rig.run_for(0.1));
    EXPECT_NEAR(rig.position("A"), 2.5, 0.05);
    ASSERT_TRUE(rig.show->resume_cue(*cue));
    ASSERT_TRUE(rig.run_for(0.1));
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);
    EXPECT_EQ(rig.show->item_trigger_seq("A"), std::nullopt);
    EXPECT_TRUE(rig.show->sequencer().records().empty());

    const audio::CueId unknown("no-such-cue");
    EXPECT_FALSE(rig.show->play_cue(unknown));
    EXPECT_FALSE(rig.show->pause_cue(unknown));
    EXPECT_FALSE(rig.show->resume_cue(unknown));
    EXPECT_FALSE(rig.show->seek_cue(unknown, 1.0));
}

// The pause key: everything on air pauses, unless something is paused, then
// only that resumes; a stopped cue is not on air. A stop of a cue the engine
// does not hold is refused.
TEST(PlayItem, ThePauseKeyPausesWhatIsOnAirOrOnlyResumesWhatIsPaused) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 6.0)),
                                              test::audio_item("B", rig.tone(500, 6.0)),
                                              test::audio_item("C", rig.tone(700, 6.0))})));
    ASSERT_TRUE(rig.begin());
    const auto toggled = [&](std::size_t items, bool resumed) {
        const ShowControl::PauseToggle toggle = rig.show->pause_toggle();
        EXPECT_EQ(toggle.items, items);
        EXPECT_EQ(toggle.resumed, resumed);
        return rig.run_for(0.1);
    };
    using audio::TransportState;
    ASSERT_TRUE(toggled(0, false));  // nothing on air
    ASSERT_TRUE(rig.show->play_cue(*rig.item_to_cue_id("A")));
    ASSERT_TRUE(rig.show->play_cue(*rig.item_to_cue_id("B")));
    ASSERT_TRUE(rig.run_for(0.2));

    ASSERT_TRUE(toggled(2, false));
    EXPECT_EQ(rig.transport("A"), TransportState::Paused);
    EXPECT_EQ(rig.transport("B"), TransportState::Paused);
    EXPECT_EQ(rig.transport("C"), TransportState::Stopped);
    ASSERT_TRUE(rig.show->resume_cue(*rig.item_to_cue_id("B")));
    ASSERT_TRUE(toggled(1, true));
    EXPECT_EQ(rig.transport("A"), TransportState::Playing);
    EXPECT_EQ(rig.transport("B"), TransportState::Playing);

    EXPECT_FALSE(rig.show->stop_cue(audio::CueId("no-such-cue")));
    EXPECT_TRUE(rig.show->stop_cue(*rig.item_to_cue_id("A")));
    ASSERT_TRUE(rig.run_for(0.1));
    ASSERT_EQ(rig.transport("A"), TransportState::Stopped);
    ASSERT_TRUE(toggled(1, false));
    EXPECT_EQ(rig.transport("B"), TransportState::Paused);
}

}  // namespace
}  // namespace tavrosen::core
