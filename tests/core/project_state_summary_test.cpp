// The state summary and the playback snapshot: the shape with nothing open,
// the time arithmetic of each item on air, the order of "playing" and the
// "next" it implies, the cart, and the snapshot the crash-resume keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_wait.h"
#include "support/core_edit_document.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowRig;

// Items A and B that play side by side, A playing.
bool play_a_beside_b(ShowRig& rig) {
    const json alongside = {{"duckingBehavior", {{"mode", "none"}}}};
    return rig.load(test::show_document({test::audio_item("A", rig.tone(300, 30.0), alongside),
                                         test::audio_item("B", rig.tone(400, 30.0), alongside)})) &&
           rig.begin() && rig.state->play_item("A", -1.0, {}, -1.0);
}

TEST(StateSummary, WithNothingOpenAndNothingPlaying) {
    ShowRig rig;
    json summary = rig.state->state_summary();
    EXPECT_EQ(summary["project"], json({{"name", ProjectState::default_empty_document()["name"]},
                                        {"itemCount", 0},
                                        {"hasOpenProject", false},
                                        {"audioLoading", false}}));
    EXPECT_EQ(summary["playing"], json::array());
    EXPECT_EQ(summary["cart"], json::array());
    EXPECT_TRUE(summary["next"].is_null());
    EXPECT_TRUE(summary["selection"].is_null());
    EXPECT_EQ(summary["ui"], json({{"showMode", false}, {"locale", "en"}}));
    EXPECT_EQ(summary["master"]["limiterEnabled"], false);  // the rig keeps it off
    EXPECT_TRUE(summary["master"]["gainDb"].is_number());
    EXPECT_EQ(summary["preview"], json({{"active", false}, {"itemUuid", ""}}));

    rig.state->set_project_file_path("/shows/evening.vexor");
    EXPECT_EQ(rig.state->state_summary()["project"]["hasOpenProject"], true);
    const auto snapshot = rig.state->current_playback_snapshot();
    EXPECT_EQ(snapshot.project_file, "/shows/evening.vexor");
    EXPECT_EQ(snapshot.item_uuid, "");
    EXPECT_EQ(snapshot.position_sec, 0.0);
}

// One item held at a known position, its points edited between the reads.
TEST(StateSummary, TheTimesOfAnItemOnAir) {
    struct Case {
        const char* name;
        json keys;
        double position;
        double elapsed, duration, remaining;
    };
    const Case cases[] = {
        {"inside its points", {{"inPoint", 10}, {"outPoint", 30}}, 12.0, 2.0, 20.0, 18.0},
        {"before its in point", {{"inPoint", 10}, {"outPoint", 30}}, 5.0, 0.0, 20.0, 20.0},
        {"past its out point", {{"inPoint", 10}, {"outPoint", 30}}, 31.0, 21.0, 20.0, 0.0},
        {"the item's duration", {{"inPoint", 1}, {"duration", 8}}, 5.0, 4.0, 7.0, 3.0},
        {"an out point not after the in point", {{"inPoint", 4}, {"outPoint", 4}, {"duration", 6}}, 5.0, 1.0, 2.0,
         1.0},
        {"the cue's own length", {{"inPoint", 2}}, 5.0, 3.0, 38.0, 35.0},
    };
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("P", rig.tone(300, 40.0), {{"color", "#f00"}})})));
    ASSERT_TRUE(rig.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::edit_document(rig.state->data(), [&](json& doc) {
            json item = test::audio_item("P", rig.tone(300, 40.0), {{"displayName", "Overture"}, {"color", "#f00"}});
            doc["items"] = json::array({item});
        });
        ASSERT_TRUE(rig.state->play_item("P", -1.0, {}, c.position));
        test::edit_document(rig.state->data(), [&](json& doc) {
            for (const auto& [k, v] : c.keys.items()) doc["items"][0][k] = v;
        });
        const json playing = rig.state->state_summary()["playing"];
        ASSERT_EQ(playing.size(), 1u);
        const json& p = playing[0];
        EXPECT_EQ(p["itemUuid"], "P");
        EXPECT_EQ(p["cueId"], rig.state->item_to_cue_id("P")->str());
        EXPECT_EQ(p["name"], "Overture");
        EXPECT_EQ(p["color"], "#f00");
        EXPECT_EQ(p["transport"], "playing");
        EXPECT_EQ(p["paused"], false);
        EXPECT_EQ(p["index"], json({0}));
        EXPECT_TRUE(p["triggerSeq"].is_number_integer());
        EXPECT_NEAR(p["playheadSec"].get<double>(), c.position, 1e-6);
        EXPECT_NEAR(p["elapsedSec"].get<double>(), c.elapsed, 1e-6);
        EXPECT_NEAR(p["durationSec"].get<double>(), c.duration, 1e-3);
        EXPECT_NEAR(p["remainingSec"].get<double>(), c.remaining, 1e-3);
        rig.engine->find_cue(*rig.state->item_to_cue_id("P"))->stop_now();
    }
}

// Items on air at top-level places 3 and 1 and a cart-only one: the one at
// 1 is listed first, the cart-only one last; "next" is the follower of the
// first that has one, or the armed item; paused and fading out still count
// as on air.
TEST(StateSummary, PlayingInShowOrderAndWhatComesNext) {
    ShowRig rig;
    const json alongside = {{"duckingBehavior", {{"mode", "none"}}}};
    json next = alongside;
    next["endBehavior"] = {{"action", "next"}};
    ASSERT_TRUE(rig.load(test::show_document(
        {test::audio_item("I0", rig.tone(200, 2.0), alongside), test::audio_item("I1", rig.tone(300, 2.0), alongside),
         test::audio_item("I2", rig.tone(400, 2.0), {{"displayName", "Two"}, {"color", "blue"}}),
         test::audio_item("I3", rig.tone(500, 2.0), next), test::audio_item("I4", rig.tone(600, 2.0))},
        {{"cartOnlyItems", json::array({test::audio_item("jingle", rig.tone(700, 2.0), alongside)})},
         {"cartItems", json::array({{{"slot", 2}, {"itemUuid", "jingle"}},
                                    {{"slot", -1}, {"itemUuid", "I1"}},
                                    {{"slot", 4}},
                                    {{"slot", 5}, {"itemUuid", "I2"}}})}})));
    ASSERT_TRUE(rig.begin());
    for (const char* uuid : {"jingle", "I3", "I1"}) ASSERT_TRUE(rig.state->play_item(uuid, -1.0, {}, -1.0)) << uuid;
    rig.engine->find_cue(*rig.state->item_to_cue_id("I1"))->pause();
    rig.engine->find_cue(*rig.state->item_to_cue_id("jingle"))->stop(2000);
    ASSERT_EQ(rig.state->set_selected_item("I3"), ProjectState::SelectionChange::Changed);

    json summary = rig.state->state_summary();
    const json& playing = summary["playing"];
    ASSERT_EQ(playing.size(), 3u);
    EXPECT_EQ(playing[0]["itemUuid"], "I1");
    EXPECT_EQ(playing[0]["transport"], "paused");
    EXPECT_EQ(playing[0]["paused"], true);
    EXPECT_EQ(playing[1]["itemUuid"], "I3");
    EXPECT_EQ(playing[1]["index"], json({3}));
    EXPECT_EQ(playing[2]["itemUuid"], "jingle");
    EXPECT_EQ(playing[2]["transport"], "fading_out");
    EXPECT_FALSE(playing[2].contains("index"));
    EXPECT_EQ(summary["project"]["itemCount"], 5);
    EXPECT_EQ(summary["next"], json({{"itemUuid", "I4"}, {"source", "auto"}, {"name", ""}, {"color", ""},
                                     {"type", "audio"}, {"index", {4}}}));
    EXPECT_EQ(summary["selection"]["onAir"], true);
    EXPECT_EQ(summary["selection"]["index"], json({3}));
    EXPECT_EQ(summary["cart"], json::parse(R"([
        {"slot": 2, "itemUuid": "jingle", "name": "", "color": "", "playing": true},
        {"slot": 5, "itemUuid": "I2", "name": "Two", "color": "blue", "playing": false}])"));

    ASSERT_TRUE(rig.state->set_next_item_override("I2", true));
    EXPECT_EQ(rig.state->state_summary()["next"], json({{"itemUuid", "I2"}, {"source", "override"}, {"name", "Two"},
                                                        {"color", "blue"}, {"type", "audio"}, {"index", {2}}}));
    // The crash-resume follows an item that plays, not one paused or fading.
    const auto snapshot = rig.state->current_playback_snapshot();
    EXPECT_EQ(snapshot.item_uuid, "I3");
    EXPECT_NEAR(snapshot.position_sec, rig.position("I3"), 1e-9);
}

// A poll of a project that has not changed reads the snapshot the last one
// made: it takes no hold of the state mutex, and answers while another
// thread holds it. The sequencer is stopped so that nothing else holds it.
TEST(StateSummary, AnUnchangedProjectIsSummedUpWithoutTheStateMutex) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 30.0))})));
    ASSERT_TRUE(rig.begin());
    rig.state->stop_sequencer();
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    ASSERT_EQ(rig.state->state_summary()["playing"].size(), 1u);

    const std::uint64_t holds = rig.state->data().holds();
    EXPECT_EQ(rig.state->state_summary()["playing"][0]["itemUuid"], "A");
    EXPECT_EQ(rig.state->data().holds(), holds);

    std::promise<void> held, release;
    std::thread holder([&] {
        core::ShowData::Writing lock(rig.state->data());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto answer = std::async(std::launch::async, [&] { return rig.state->state_summary(); });
    // Only a guard against a summary that waits for the mutex: it is let go after.
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.get()["playing"][0]["itemUuid"], "A");
}

// Every change a caller has been answered for is in the next summary, on the
// same thread with nothing in between.
TEST(StateSummary, ASummaryRightAfterAChangeShowsIt) {
    struct Case {
        const char* name;
        std::function<void(ProjectState&)> change;
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        {"an item renamed", [](ProjectState& s) { ASSERT_TRUE(s.update_item("A", {{"displayName", "Overture"}})); },
         [](const json& j) { EXPECT_EQ(j["playing"][0]["name"], "Overture"); }},
        {"a selection", [](ProjectState& s) { s.set_selected_item("B"); },
         [](const json& j) { EXPECT_EQ(j["selection"]["itemUuid"], "B"); }},
        {"an arm", [](ProjectState& s) { ASSERT_TRUE(s.set_next_item_override("B", true)); },
         [](const json& j) { EXPECT_EQ(j["next"]["itemUuid"], "B"); }},
        {"show mode", [](ProjectState& s) { s.set_show_mode(true); },
         [](const json& j) { EXPECT_EQ(j["ui"]["showMode"], true); }},
        {"a locale", [](ProjectState& s) { ASSERT_TRUE(s.set_ui_locale("de")); },
         [](const json& j) { EXPECT_EQ(j["ui"]["locale"], "de"); }},
        {"a cart slot", [](ProjectState& s) { ASSERT_TRUE(s.set_cart_slot(3, "B")); },
         [](const json& j) {
             ASSERT_EQ(j["cart"].size(), 1u);
             EXPECT_EQ(j["cart"][0]["slot"], 3);
         }},
        {"a start", [](ProjectState& s) { ASSERT_TRUE(s.play_item("B", -1.0, {}, -1.0)); },
         [](const json& j) {
             ASSERT_EQ(j["playing"].size(), 2u);
             EXPECT_EQ(j["playing"][1]["itemUuid"], "B");
             EXPECT_GT(j["playing"][1]["triggerSeq"], j["playing"][0]["triggerSeq"]);
         }},
        {"an item added", [](ProjectState& s) { s.add_item({{"type", "group"}, {"uuid", "G"}, {"children", json::array()}}, "", false); },
         [](const json& j) { EXPECT_EQ(j["project"]["itemCount"], 3); }},
        {"an item removed", [](ProjectState& s) { ASSERT_TRUE(s.remove_item("G")); },
         [](const json& j) { EXPECT_EQ(j["project"]["itemCount"], 2); }},
        // One run of many holds, counted once at its end.
        {"a GO",
         [](ProjectState& s) {
             ASSERT_TRUE(s.set_next_item_override("B", true));
             ASSERT_EQ(s.go(), "B");
         },
         [](const json& j) {
             EXPECT_TRUE(j["next"].is_null());
             ASSERT_EQ(j["playing"].size(), 2u);
             EXPECT_EQ(j["playing"][1]["itemUuid"], "B");
             EXPECT_GT(j["playing"][1]["triggerSeq"], j["playing"][0]["triggerSeq"]);
         }},
    };
    ShowRig rig;
    ASSERT_TRUE(play_a_beside_b(rig));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)rig.state->state_summary();  // the snapshot the change must retire
        c.change(*rig.state);
        c.check(rig.state->state_summary());
    }
}

// What the summary reads of the document is kept across changes of the
// operator state and of what plays; every change of the document itself is
// in the next summary, however it was made.
TEST(StateSummary, EveryKindOfDocumentChangeIsInTheNextSummary) {
    struct Case {
        const char* name;
        std::function<void(ProjectState&)> change;
        std::function<void(const json&)> check;
    };
    ShowRig rig;
    const json alongside = {{"duckingBehavior", {{"mode", "none"}}}};
    const json show = test::show_document(
        {test::audio_item("A", rig.tone(300, 30.0), alongside), test::audio_item("B", rig.tone(400, 30.0), alongside)});
    json renamed = show;
    renamed["name"] = "Second half";
    const Case cases[] = {
        {"a recoloured item", [](ProjectState& s) { ASSERT_TRUE(s.update_item("A", {{"color", "#ff0000"}})); },
         [](const json& j) { EXPECT_EQ(j["playing"][0]["color"], "#ff0000"); }},
        {"a reorder", [](ProjectState& s) { ASSERT_TRUE(s.reorder_items({"B", "A"}, "")); },
         [](const json& j) { EXPECT_EQ(j["playing"][0]["index"], json::array({1})); }},
        {"a cart slot set", [](ProjectState& s) { ASSERT_TRUE(s.set_cart_slot(2, "A")); },
         [](const json& j) {
             ASSERT_EQ(j["cart"].size(), 1u);
             EXPECT_EQ(j["cart"][0]["playing"], true);
         }},
        {"a cart slot cleared", [](ProjectState& s) { ASSERT_TRUE(s.clear_cart_slot(2)); },
         [](const json& j) { EXPECT_EQ(j["cart"], json::array()); }},
        {"a replaced document",
         [&](ProjectState& s) { ASSERT_TRUE(s.replace_full_document(renamed)); },
         [](const json& j) { EXPECT_EQ(j["project"]["name"], "Second half"); }},
        {"a reset", [](ProjectState& s) { s.reset(); },
         [](const json& j) {
             EXPECT_EQ(j["project"]["itemCount"], 0);
             EXPECT_EQ(j["playing"], json::array());
         }},
    };
    ASSERT_TRUE(rig.load(show));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    bool selected = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)rig.state->state_summary();
        // A snapshot of a new operator state over the same document.
        selected = !selected;
        rig.state->set_selected_item(selected ? "B" : "");
        ASSERT_EQ(rig.state->state_summary()["selection"].is_null(), !selected);
        c.change(*rig.state);
        c.check(rig.state->state_summary());
    }
}

// The summary built last is shared while nothing it shows has changed: the
// clock is held, so what plays stands still. Lookups and the other read
// views leave it current; a change of the project or of the engine's side
// (what plays and where, the master bus, the load) is in the next one.
TEST(StateSummary, AnUnchangedShowSharesOneSummaryUntilWhatItShowsChanges) {
    struct Case {
        const char* name;
        std::function<void(ShowRig&)> change;
        std::function<void(const json&, ShowRig&)> check;
    };
    const auto cue = [](ShowRig& rig, const char* uuid) { return rig.engine->find_cue(*rig.state->item_to_cue_id(uuid)); };
    const Case cases[] = {
        {"the playhead moves", [](ShowRig& rig) { ASSERT_TRUE(rig.run_for(0.1)); },
         [](const json& j, ShowRig& rig) { EXPECT_EQ(j["playing"][0]["playheadSec"], rig.position("A")); }},
        {"a pause", [&](ShowRig& rig) { cue(rig, "A")->pause(); },
         [](const json& j, ShowRig&) { EXPECT_EQ(j["playing"][0]["transport"], "paused"); }},
        {"a resume", [&](ShowRig& rig) { cue(rig, "A")->resume(); },
         [](const json& j, ShowRig&) { EXPECT_EQ(j["playing"][0]["transport"], "playing"); }},
        {"the master gain", [](ShowRig& rig) { rig.engine->set_master_gain_db(-6.0f); },
         [](const json& j, ShowRig&) { EXPECT_EQ(j["master"]["gainDb"], -6.0); }},
        {"the limiter", [](ShowRig& rig) { rig.engine->set_limiter_enabled(true); },
         [](const json& j, ShowRig&) { EXPECT_EQ(j["master"]["limiterEnabled"], true); }},
        {"a second item starts", [](ShowRig& rig) { ASSERT_TRUE(rig.state->play_item("B", -1.0, {}, -1.0)); },
         [](const json& j, ShowRig&) { EXPECT_EQ(j["playing"].size(), 2u); }},
        {"a stop", [&](ShowRig& rig) { cue(rig, "A")->stop_now(); },
         [](const json& j, ShowRig&) {
             ASSERT_EQ(j["playing"].size(), 1u);
             EXPECT_EQ(j["playing"][0]["itemUuid"], "B");
         }},
    };
    ShowRig rig;
    ASSERT_TRUE(play_a_beside_b(rig));
    ASSERT_TRUE(rig.run_for(0.1));

    const std::shared_ptr<const json> first = rig.state->shared_state_summary();
    EXPECT_EQ(rig.state->shared_state_summary(), first);
    (void)rig.state->selected_item_uuid();
    (void)rig.state->item_to_cue_id("A");
    (void)rig.state->item_ready_to_play("B");
    (void)rig.state->list_cues();
    (void)rig.state->current_playback_snapshot();
    (void)rig.state->header_document();
    EXPECT_EQ(rig.state->shared_state_summary(), first) << "a read changed nothing";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const json> before = rig.state->shared_state_summary();
        c.change(rig);
        const std::shared_ptr<const json> after = rig.state->shared_state_summary();
        EXPECT_NE(after, before);
        c.check(*after, rig);
        EXPECT_EQ(rig.state->shared_state_summary(), after);
    }
}

// The bindings a summary read are compared with the project's at each copy,
// not read again: an item bound, or bound to another cue, after a summary is
// in the next one with its cue.
TEST(StateSummary, ABindingMadeAfterASummaryIsInTheNext) {
    ShowRig rig;
    ASSERT_TRUE(play_a_beside_b(rig));
    ASSERT_EQ(rig.state->state_summary()["playing"].size(), 1u);
    rig.state->add_item(test::audio_item("C", rig.tone(500, 30.0), {{"duckingBehavior", {{"mode", "none"}}}}), "", false);
    ASSERT_TRUE(test::wait_until([&] { return rig.state->item_ready_to_play("C"); }));
    ASSERT_TRUE(rig.state->play_item("C", -1.0, {}, -1.0));
    const json playing = rig.state->state_summary()["playing"];
    ASSERT_EQ(playing.size(), 2u);
    EXPECT_EQ(playing[1]["itemUuid"], "C");
    EXPECT_EQ(playing[1]["cueId"], rig.state->item_to_cue_id("C")->str());
    EXPECT_NEAR(playing[1]["durationSec"].get<double>(), 30.0, 1e-3);
}

// Whoever a GO tells of the arm it used up may read the summary at once:
// what the GO changed is counted before the callback, not at the end of its run.
TEST(StateSummary, TheHearerOfAGoReadsItInTheSummary) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 30.0))})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->set_next_item_override("A", true));
    std::vector<json> heard;
    rig.state->set_next_item_broadcaster([&](const std::string&) { heard.push_back(rig.state->state_summary()); });
    ASSERT_EQ(rig.state->state_summary()["next"]["itemUuid"], "A");  // the summary the GO must retire
    ASSERT_EQ(rig.state->go(), "A");
    rig.state->set_next_item_broadcaster({});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0]["next"].is_null());
    ASSERT_EQ(heard[0]["playing"].size(), 1u);
    EXPECT_TRUE(heard[0]["playing"][0].contains("triggerSeq"));
}

TEST(StateSummary, AMistypedItemMemberFailsTheSummary) {
    ShowRig rig;
    test::edit_document(rig.state->data(), [](json& doc) {
        doc["items"] = json::array({{{"type", "audio"}, {"uuid", "X"}, {"displayName", 5}}});
    });
    EXPECT_THROW(rig.state->state_summary(), json::type_error);
}

}  // namespace
}  // namespace tavrosen::core
