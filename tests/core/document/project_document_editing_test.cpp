// Editing the item tree on a live show: added items load and play, patches
// reach the loaded cue and the running record (a new file reloads under a
// new cue), a removal unloads, and a partial reorder keeps the rest in
// their order, which GO then follows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_wait.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"
#include "support/core_edit_document.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowRig;

constexpr double kFull = ShowRig::kToneLevel;

json item(ShowRig& rig, const std::string& uuid, double hz, double seconds, json extra = json::object()) {
    return test::audio_item(uuid, rig.tone(hz, seconds), extra);
}

std::vector<std::string> uuids_of(const json& list) {
    std::vector<std::string> out;
    for (const json& element : list) out.push_back(element.value("uuid", ""));
    return out;
}

json document(ShowRig& rig) {
    json doc;
    test::edit_document(rig.state->data(), [&](json& live) { doc = live; });
    return doc;
}

TEST(ItemEditing, AddedItemsLoadWhereTheyAreAsked) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 1.0)},
                                             {{"cartOnlyItems", json::array({item(rig, "jingle", 700, 1.0)})}})));
    const std::string a_cue = rig.state->item_to_cue_id("A")->str();
    const std::string jingle_cue = rig.state->item_to_cue_id("jingle")->str();

    const std::string b_cue = rig.state->add_item(item(rig, "B", 500, 1.0), "", false);
    EXPECT_FALSE(b_cue.empty());
    EXPECT_EQ(rig.state->item_to_cue_id("B")->str(), b_cue);
    EXPECT_EQ(rig.state->add_item(
                  {{"type", "group"}, {"uuid", "G"}, {"children", {item(rig, "g1", 300, 1.0), item(rig, "g2", 500, 1.0)}}},
                  "", false),
              "");
    EXPECT_EQ(rig.state->add_item(item(rig, "g3", 300, 1.0), "G", false).empty(), false);
    EXPECT_FALSE(rig.state->add_item(item(rig, "cart2", 300, 1.0), "", true).empty());

    const std::size_t warned = test::log_lines_containing("add_item: parent_uuid 'A' not found, appending to root");
    EXPECT_FALSE(rig.state->add_item(item(rig, "C", 300, 1.0), "A", false).empty());
    EXPECT_EQ(test::log_lines_containing("add_item: parent_uuid 'A' not found, appending to root"), warned + 1);
    // A used uuid (here a cart-only one) adds nothing and names its cue.
    EXPECT_EQ(rig.state->add_item(item(rig, "jingle", 300, 1.0), "", false), jingle_cue);
    EXPECT_EQ(rig.state->add_item(item(rig, "A", 300, 1.0), "G", false), a_cue);
    EXPECT_EQ(rig.state->add_item(json::array(), "", false), "");
    EXPECT_EQ(rig.state->add_item({{"type", "audio"}}, "", false), "");

    const json doc = document(rig);
    EXPECT_EQ(uuids_of(doc["items"]), (std::vector<std::string>{"A", "B", "G", "C"}));
    EXPECT_EQ(uuids_of(doc["items"][2]["children"]), (std::vector<std::string>{"g1", "g2", "g3"}));
    EXPECT_EQ(uuids_of(doc["cartOnlyItems"]), (std::vector<std::string>{"jingle", "cart2"}));
    ASSERT_TRUE(test::wait_until([&] {
        for (const char* uuid : {"B", "g1", "g2", "g3", "cart2", "C"})
            if (!rig.state->item_ready_to_play(uuid)) return false;
        return true;
    }));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->trigger_item("G", -1.0, {}, true));
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_GT(rig.envelope(300).at(0.2) / kFull, 0.98);  // g1
}

// Patches of a playing item: its record and its cue follow at once.
TEST(ItemEditing, APatchReachesThePlayingCueAndItsRecord) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 2.0, {{"fadeOutDuration", 0.25}, {"stopFade", 0.5}, {"outPoint", 1.9}}),
         item(rig, "B", 500, 1.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    const auto cue = rig.engine->find_cue(*rig.state->item_to_cue_id("A"));
    ASSERT_TRUE(rig.run_for(0.3));

    EXPECT_FALSE(rig.state->update_item("A", json::array()));
    EXPECT_FALSE(rig.state->update_item("ghost", {{"displayName", "x"}}));
    EXPECT_TRUE(rig.state->update_item("A", {{"uuid", "renamed"}}));  // the uuid never changes
    EXPECT_EQ(document(rig)["items"][0]["uuid"], "A");

    // A rename still sets the fade-out from the item, and the cue plays on
    // without a gap: its out point, unchanged, is not set again (which
    // would throw away what the cue has read ahead). The clock is held, so
    // the read-ahead fills up; a full one that stays full kept everything.
    const auto read_ahead_full = [&] {
        return cue->stats().buffered_blocks == audio::PlaybackItem::kReadAheadBlocks;
    };
    cue->set_fade_out_ms(0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(test::wait_until(read_ahead_full)) << cue->stats().buffered_blocks;
        EXPECT_TRUE(rig.state->update_item("A", {{"displayName", test::numbered("Overture ", i)}}));
        EXPECT_TRUE(read_ahead_full()) << cue->stats().buffered_blocks;  // nothing read ahead was dropped
        ASSERT_TRUE(rig.run_for(0.02));
    }
    EXPECT_EQ(cue->fade_out_ms(), 500);
    ASSERT_TRUE(rig.run_for(0.1));
    EXPECT_GT(rig.envelope(300, 0.001).min_between(0.05, rig.now() - 0.01) / kFull, 0.98);
    EXPECT_EQ(cue->stats().underruns, 0u);

    EXPECT_TRUE(rig.state->update_item("A", {{"crossFade", 0.4}, {"volume", 0.5}}));
    auto records = rig.state->show().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(records[0].cross_fade_sec, 0.4);
    EXPECT_DOUBLE_EQ(records[0].stop_fade_sec, 0.5);
    EXPECT_DOUBLE_EQ(records[0].end_sec, 1.9);
    ASSERT_TRUE(rig.run_for(0.3));
    EXPECT_NEAR(rig.envelope(300, 0.001).at(rig.now() - 0.05) / kFull, 0.5, 0.01);  // the volume

    // A loop patched in: no windows for the rest of this play, and the cue
    // loops past its end.
    EXPECT_TRUE(rig.state->update_item("A", {{"endBehavior", {{"action", "loop"}}}}));
    records = rig.state->show().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cross_fade_sec, 0.0);
    EXPECT_EQ(records[0].stop_fade_sec, 0.0);
    EXPECT_EQ(records[0].end_sec, 0.0);
    ASSERT_TRUE(rig.run_for(2.0));
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
    EXPECT_EQ(rig.state->item_trigger_seq("B"), std::nullopt);
}

TEST(ItemEditing, ANewMediaFileReloadsUnderANewCue) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 2.0)})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    const audio::CueId first = *rig.state->item_to_cue_id("A");
    EXPECT_TRUE(rig.state->update_item("A", {{"mediaPath", rig.tone(300, 2.0)}}));  // the same path
    EXPECT_EQ(*rig.state->item_to_cue_id("A"), first);
    EXPECT_EQ(rig.state->show().records().size(), 1u);

    EXPECT_TRUE(rig.state->update_item("A", {{"mediaPath", rig.tone(500, 1.0)}}));
    const audio::CueId second = *rig.state->item_to_cue_id("A");
    EXPECT_NE(second, first);
    EXPECT_EQ(rig.engine->find_cue(first), nullptr);
    EXPECT_TRUE(rig.state->show().records().empty());
    EXPECT_EQ(rig.state->show().fence().count("A"), 0u);
    ASSERT_TRUE(test::wait_until([&] { return rig.state->item_ready_to_play("A"); }));
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.2));
    EXPECT_GT(rig.envelope(500).at(rig.now() - 0.05) / kFull, 0.98);
}

TEST(ItemEditing, AnLtcFrameRateOutOfRangeRunsTheCueAt30AndIsKeptAsGiven) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 1.0, {{"ltcEnabled", true}, {"ltcFrameRate", 1}})})));
    const audio::CueId cue = *rig.state->item_to_cue_id("A");
    EXPECT_TRUE(rig.state->update_item("A", {{"ltcFrameRate", 7}, {"ltcStartTimecode", "01:00:00:00"}}));
    const auto meta = rig.state->find_cue(cue);
    ASSERT_TRUE(meta.has_value());
    EXPECT_TRUE(meta->ltc_enabled);
    EXPECT_EQ(meta->ltc_fps, 7);
    EXPECT_EQ(meta->ltc_start_timecode, "01:00:00:00");
    EXPECT_EQ(meta->ltc_offset_ns, 3600LL * 1000000000LL);
    EXPECT_TRUE(rig.engine->find_cue(cue)->ltc_enabled());
    EXPECT_TRUE(rig.state->update_item("A", {{"ltcEnabled", false}}));
    EXPECT_FALSE(rig.state->find_cue(cue)->ltc_enabled);
    EXPECT_FALSE(rig.engine->find_cue(cue)->ltc_enabled());
    EXPECT_THROW(rig.state->update_item("A", {{"ltcEnabled", "yes"}}), json::type_error);
}

TEST(ItemEditing, RemovingAPlayingItemUnloadsItAndItsCartSlots) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 2.0), item(rig, "B", 500, 2.0)},
        {{"cartItems", json::array({{{"slot", 0}, {"itemUuid", "A"}}, {{"slot", 1}, {"itemUuid", "gone"}}})}})));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    const audio::CueId cue = *rig.state->item_to_cue_id("A");

    EXPECT_FALSE(rig.state->remove_item("gone"));  // its cart slot goes all the same
    EXPECT_EQ(document(rig)["cartItems"].size(), 1u);
    EXPECT_TRUE(rig.state->remove_item("A"));
    EXPECT_EQ(rig.engine->find_cue(cue), nullptr);
    EXPECT_EQ(rig.state->item_to_cue_id("A"), std::nullopt);
    EXPECT_TRUE(rig.state->show().records().empty());
    EXPECT_EQ(rig.state->show().fence().count("A"), 0u);
    const json doc = document(rig);
    EXPECT_EQ(uuids_of(doc["items"]), (std::vector<std::string>{"B"}));
    EXPECT_EQ(doc["cartItems"], json::array());
    EXPECT_TRUE(rig.state->item_ready_to_play("B"));
}

// A removal unloads what it removed and nothing more: items whose load
// failed are left to the loader, not tried again on every removal under
// the transport lock (which kept GO and the sequencer waiting).
TEST(ItemEditing, ARemovalDoesNotTryFailedLoadsAgain) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 2.0), item(rig, "B", 500, 2.0)})));
    for (int i = 0; i < 3; ++i) {
        const std::string uuid = test::numbered("bad", i);
        const auto broken = test::make_corrupt(rig.dir.path(), uuid + ".wav");
        EXPECT_EQ(rig.state->add_item(test::audio_item(uuid, broken.string()), "", false).empty(), false);
    }
    ASSERT_TRUE(test::wait_until([&] { return rig.state->audio_readiness()["failedCount"] == 3; }));
    const audio::CueId b_cue = *rig.state->item_to_cue_id("B");
    const std::size_t tries = test::log_lines_containing("failed to load item uuid='bad");

    EXPECT_TRUE(rig.state->remove_item("B"));
    EXPECT_EQ(rig.engine->find_cue(b_cue), nullptr);
    EXPECT_EQ(rig.state->item_to_cue_id("B"), std::nullopt);
    EXPECT_EQ(test::log_lines_containing("failed to load item uuid='bad"), tries);
    const json readiness = rig.state->audio_readiness();
    EXPECT_EQ(readiness["failedCount"], 3);
    EXPECT_TRUE(rig.state->item_ready_to_play("A"));
    // A failed item that goes takes its failure with it.
    EXPECT_TRUE(rig.state->remove_item("bad1"));
    EXPECT_EQ(rig.state->audio_readiness()["failedCount"], 2);
}

// An add queues what it brings and nothing more: items whose load failed
// are not looked up and loaded again on every add (each a file-system
// lookup under the state mutex, across the whole show).
TEST(ItemEditing, AnAddQueuesOnlyWhatItBrings) {
    ShowRig rig;
    ASSERT_TRUE(rig.load(test::show_document({item(rig, "A", 300, 2.0)})));
    for (int i = 0; i < 3; ++i) {
        const std::string uuid = test::numbered("bad", i);
        const auto broken = test::make_corrupt(rig.dir.path(), uuid + ".wav");
        EXPECT_EQ(rig.state->add_item(test::audio_item(uuid, broken.string()), "", false).empty(), false);
    }
    ASSERT_TRUE(test::wait_until([&] { return rig.state->audio_readiness()["failedCount"] == 3; }));
    const std::size_t tries = test::log_lines_containing("failed to load item uuid='bad");

    const std::string b_cue = rig.state->add_item(item(rig, "B", 500, 1.0), "", false);
    EXPECT_FALSE(b_cue.empty());
    EXPECT_EQ(rig.state->add_item({{"type", "group"}, {"uuid", "G"}, {"children", {item(rig, "g1", 700, 1.0)}}}, "", false),
              "");
    ASSERT_TRUE(test::wait_until([&] { return rig.state->item_ready_to_play("B") && rig.state->item_ready_to_play("g1"); }));
    EXPECT_EQ(rig.state->item_to_cue_id("B")->str(), b_cue);
    EXPECT_EQ(test::log_lines_containing("failed to load item uuid='bad"), tries);
    EXPECT_EQ(rig.state->audio_readiness()["failedCount"], 3);
}

// Whether a uuid is used follows every change of the tree: what a removal
// takes out (a group with its children) is free again, what a patch of a
// group's children or a new document brings is used, and the children of a
// cart-only group are no items of the show.
TEST(ItemEditing, UsedUuidsFollowEveryChangeOfTheTree) {
    ShowRig rig;
    const json cart_group = {{"type", "group"}, {"uuid", "CG"}, {"children", {item(rig, "cg1", 300, 1.0)}}};
    ASSERT_TRUE(rig.load(test::show_document(
        {item(rig, "A", 300, 1.0), {{"type", "group"}, {"uuid", "G"}, {"children", {item(rig, "g1", 300, 1.0)}}}},
        {{"cartOnlyItems", {cart_group}}})));
    const auto used = [&](const std::string& uuid) {
        const std::size_t before = test::log_lines_containing("uuid '" + uuid + "' already exists");
        rig.state->add_item(test::audio_item(uuid, rig.tone(300, 1.0)), "", true);
        const bool refused = test::log_lines_containing("uuid '" + uuid + "' already exists") > before;
        if (!refused) {
            EXPECT_TRUE(rig.state->remove_item(uuid));
        }
        return refused;
    };
    struct Step {
        const char* name;
        std::function<void()> edit;
        std::vector<std::pair<std::string, bool>> expected;  // uuid, used
    };
    const std::vector<Step> steps = {
        {"as loaded", [] {}, {{"A", true}, {"G", true}, {"g1", true}, {"CG", true}, {"x", false}}},
        {"a cart-only group's child added to the show",
         [&] { EXPECT_FALSE(rig.state->add_item(item(rig, "cg1", 300, 1.0), "", false).empty()); },
         {{"cg1", true}}},
        {"a group removed", [&] { EXPECT_TRUE(rig.state->remove_item("G")); }, {{"G", false}, {"g1", false}, {"A", true}}},
        {"an item added to a group",
         [&] {
             rig.state->add_item({{"type", "group"}, {"uuid", "H"}, {"children", json::array()}}, "", false);
             rig.state->add_item(item(rig, "h1", 300, 1.0), "H", false);
         },
         {{"H", true}, {"h1", true}}},
        {"a group's children patched",
         [&] { EXPECT_TRUE(rig.state->update_item("H", {{"children", {item(rig, "h2", 300, 1.0)}}})); },
         {{"h1", false}, {"h2", true}}},
        {"a child removed from its group", [&] { EXPECT_TRUE(rig.state->remove_item("h2")); }, {{"h2", false}, {"H", true}}},
        {"a duplicate removed, its twin stays",
         [&] {
             test::edit_document(rig.state->data(),
                                 [&](json& live) { live["items"].push_back(item(rig, "A", 500, 1.0)); });
             EXPECT_TRUE(rig.state->remove_item("A"));
         },
         {{"A", true}}},
        {"the document replaced",
         [&] { EXPECT_TRUE(rig.state->replace_full_document(test::show_document({item(rig, "R", 300, 1.0)}))); },
         {{"R", true}, {"A", false}, {"H", false}, {"CG", false}}},
        {"the project reset", [&] { rig.state->reset(); }, {{"R", false}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.edit();
        for (const auto& [uuid, expected] : step.expected) EXPECT_EQ(used(uuid), expected) << uuid;
    }
}

// E, named alone, goes first; A to D keep their order, and GO follows it.
TEST(ItemEditing, APartialReorderKeepsTheRestInOrderAndGoFollowsIt) {
    ShowRig rig;
    const json next = {{"endBehavior", {{"action", "next"}}}};
    std::vector<json> items;
    json settings = next;
    settings["fadeOutDuration"] = 0;  // each start stops the one before at once
    for (const char* uuid : {"A", "B", "C", "D", "E", "F", "G", "H"}) items.push_back(item(rig, uuid, 300, 2.0, settings));
    items.push_back({{"type", "group"}, {"uuid", "grp"}, {"children", {item(rig, "k1", 300, 1.0), item(rig, "k2", 300, 1.0), item(rig, "k3", 300, 1.0)}}});
    ASSERT_TRUE(rig.load(test::show_document(items)));

    EXPECT_TRUE(rig.state->reorder_items({"E", "nobody", "E"}, ""));
    EXPECT_EQ(uuids_of(document(rig)["items"]),
              (std::vector<std::string>{"E", "A", "B", "C", "D", "F", "G", "H", "grp"}));
    EXPECT_TRUE(rig.state->reorder_items({"k3"}, "grp"));
    EXPECT_EQ(uuids_of(document(rig)["items"][8]["children"]), (std::vector<std::string>{"k3", "k1", "k2"}));
    EXPECT_TRUE(rig.state->reorder_items({}, ""));  // keeps everything
    EXPECT_EQ(document(rig)["items"].size(), 9u);
    EXPECT_FALSE(rig.state->reorder_items({"A"}, "A"));  // no group of that uuid
    EXPECT_FALSE(rig.state->reorder_items({"A"}, "nowhere"));

    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("E", -1.0, {}, -1.0));
    std::vector<std::string> went;
    for (int i = 0; i < 7; ++i) went.push_back(rig.state->go());
    EXPECT_EQ(went, (std::vector<std::string>{"A", "B", "C", "D", "F", "G", "H"}));
}

}  // namespace
}  // namespace tavrosen::core
