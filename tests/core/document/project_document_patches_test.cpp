// Cart slot bindings, theme patches and settings patches of the live
// document, with the engine settings a settings patch reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/project_document.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_document_fake.h"
#include "support/core_edit_document.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// Patches are sent to a live document and checked in two places: the JSON it stores, read back
// through stored(), and, for settings, the values the engine then runs with. A refused patch
// returns false, while values of the wrong JSON type in some places raise json::type_error; in
// both cases the stored part must stay as it was. Some tests first write a state with
// edit_document that the setters would not produce, since that bypasses their checks and does not
// touch the engine. The last test plays a real tone, because loudness metering shows only in
// measured values.
class DocumentPatches : public ::testing::Test {
protected:
    DocumentPatches() : lone(*engine.engine), state(lone.document) {}

    json stored(const char* key) {
        json value;
        // The value is copied out inside the edit, so nothing refers to the document afterwards. A
        // key that is not there reads as null, which differs from an empty array.
        test::edit_document(lone.data, [&](json& doc) { value = doc.value(key, json()); });
        return value;
    }

    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
};

TEST_F(DocumentPatches, CartSlotsBindOneEntryPerSlotInRange) {
    // Slots run from 0 to 63, so 64 and -1 are the nearest values outside.
    EXPECT_FALSE(state.set_cart_slot(64, "a"));
    EXPECT_FALSE(state.set_cart_slot(-1, "a"));
    EXPECT_EQ(stored("cartItems"), json::array());
    ASSERT_TRUE(state.set_cart_slot(63, "a"));
    ASSERT_TRUE(state.set_cart_slot(2, "b"));
    ASSERT_TRUE(state.set_cart_slot(63, "c"));  // the second binding replaces the first, at the end
    // An empty item id is stored as an entry of its own; removing an entry takes clear_cart_slot.
    ASSERT_TRUE(state.set_cart_slot(7, ""));
    // Entries stand in the order they were written, not by slot number: rebinding 63 moved it
    // behind 2, and 7 came last.
    EXPECT_EQ(stored("cartItems"), json::parse(R"([
        {"slot": 2, "itemUuid": "b", "index": [-1, 2]},
        {"slot": 63, "itemUuid": "c", "index": [-1, 63]},
        {"slot": 7, "itemUuid": "", "index": [-1, 7]}])"));
    EXPECT_EQ(state.cart_slot_item_uuid(63), "c");
    EXPECT_EQ(state.cart_slot_item_uuid(5), "");

    // The result tells whether an entry was removed, so an unbound slot gives false.
    EXPECT_FALSE(state.clear_cart_slot(5));
    EXPECT_TRUE(state.clear_cart_slot(2));
    EXPECT_EQ(state.cart_slot_item_uuid(2), "");
    // A stored document may bind a slot twice: both go.
    test::edit_document(lone.data, [](json& doc) {
        doc["cartItems"] = json::parse(R"([{"slot": 9, "itemUuid": "x"}, {"slot": 9, "itemUuid": "y"}])");
    });
    // Of two entries for one slot, the lookup takes the first.
    EXPECT_EQ(state.cart_slot_item_uuid(9), "x");
    EXPECT_TRUE(state.clear_cart_slot(9));
    EXPECT_EQ(stored("cartItems"), json::array());
    test::edit_document(lone.data, [](json& doc) { doc.erase("cartItems"); });
    // Without the array there is nothing to clear, which counts as an unbound slot and not as an
    // error.
    EXPECT_FALSE(state.clear_cart_slot(9));
}

TEST_F(DocumentPatches, MalformedCartEntriesRaiseForEditsAndAreSkippedByTheLookup) {
    test::edit_document(lone.data,
                        [](json& doc) { doc["cartItems"] = json::parse(R"([5, {"slot": 1, "itemUuid": "a"}])"); });
    EXPECT_EQ(state.cart_slot_item_uuid(1), "a");
    // Edits have to read the slot of the entries they pass, and the bare 5 has none, so they
    // raise. The size checked below shows that neither call dropped or added an entry before
    // raising.
    EXPECT_THROW(state.set_cart_slot(1, "b"), json::type_error);
    EXPECT_THROW(state.clear_cart_slot(1), json::type_error);
    EXPECT_EQ(stored("cartItems").size(), 2u);
    test::edit_document(lone.data,
                        [](json& doc) { doc["cartItems"] = json::parse(R"([{"slot": true, "itemUuid": "t"}])"); });
    EXPECT_EQ(state.cart_slot_item_uuid(1), "t");  // a boolean slot counts as 0 or 1
    test::edit_document(lone.data,
                        [](json& doc) { doc["cartItems"] = json::parse(R"([{"slot": "1", "itemUuid": "s"}])"); });
    EXPECT_THROW(state.set_cart_slot(1, "b"), json::type_error);
}

// Slot bindings are migrated into one-shots whenever a document is loaded
// or replaced; the one-shot with the slot's order is then the slot's item.
TEST_F(DocumentPatches, AMigratedBindingIsFoundByItsOrder) {
    ASSERT_TRUE(state.replace_full_document(test::show_document(
        {test::audio_item("song", "song.wav")},
        {{"cartItems", {{{"slot", 4}, {"itemUuid", "song"}, {"index", {-1, 4}}}}}})));
    // The binding of slot 4 has become a one-shot of "song" with the order 4, and its entry is
    // gone. The lookup on the next line therefore finds the new item's id and not "song".
    EXPECT_EQ(stored("cartItems"), json::array());
    EXPECT_EQ(state.cart_slot_item_uuid(4), "song-one-shot");
    EXPECT_EQ(state.cart_slot_item_uuid(0), "");
    // A binding made since wins over the one-shot of its slot.
    ASSERT_TRUE(state.set_cart_slot(4, "song"));
    EXPECT_EQ(state.cart_slot_item_uuid(4), "song");
}

TEST_F(DocumentPatches, ThemePatchesMergeKeyByKey) {
    EXPECT_FALSE(state.patch_theme(json::array({1})));
    EXPECT_FALSE(state.patch_theme("dark"));
    // A null is stored as a value here and does not erase the key. accentColor, which the patch
    // does not name, keeps its default.
    ASSERT_TRUE(state.patch_theme({{"mode", "light"}, {"fontScale", nullptr}}));
    EXPECT_EQ(stored("theme"), json({{"mode", "light"}, {"accentColor", "#315FCF"}, {"fontScale", nullptr}}));
    test::edit_document(lone.data, [](json& doc) { doc["theme"] = 3; });
    // A stored theme that is no object cannot be merged into, so the patch starts from an empty
    // one and the defaults do not come back.
    ASSERT_TRUE(state.patch_theme({{"mode", "dark"}}));
    EXPECT_EQ(stored("theme"), json({{"mode", "dark"}}));
}

TEST_F(DocumentPatches, InvalidSettingsPatchesChangeNothing) {
    const json before = stored("settings");
    // The entries sit just outside a limit or have the wrong type: the ceiling runs from -60 to 0,
    // the slot count is a whole number from 1 to 64, so even 16.0 is refused, and latencies of 0.5
    // and 1001 are out of range. Infinity can be held in a json value though JSON text cannot
    // express it; dump() prints it as null.
    const std::vector<json> refused = {
        json::array(),
        {{"limiterCeilingDb", -60.5}},
        {{"limiterCeilingDb", 0.5}},
        {{"limiterCeilingDb", "-3"}},
        {{"limiterCeilingDb", std::numeric_limits<double>::infinity()}},
        {{"cartSlotCount", 0}},
        {{"cartSlotCount", 65}},
        {{"cartSlotCount", 16.0}},
        {{"cartSlotCount", "16"}},
        // Its valid key goes nowhere either.
        {{"cartSlotCount", 0}, {"defaultOutputDevice", "Main Out"}},
        {{"deviceLatencyMs", 0.5}},
        {{"deviceLatencyMs", 1001}},
        {{"deviceLatencyMs", -20}},
        {{"deviceLatencyMs", "20"}},
        {{"deviceLatencyMsByDevice", {{"Main Out", 2000}}}},
        {{"deviceLatencyMsByDevice", {{"", 20}}}},
        {{"deviceLatencyMsByDevice", json::array({20})}},
    };
    for (const json& patch : refused) {
        EXPECT_FALSE(state.patch_settings(patch)) << patch.dump();
        EXPECT_EQ(stored("settings"), before) << patch.dump();
    }
    // A mistyped output target fails before the settings change.
    EXPECT_THROW(state.patch_settings({{"outputTarget", 5}, {"cartSlotCount", 20}}), json::type_error);
    EXPECT_EQ(stored("settings"), before);

    // Both ends of each range are valid, and null is accepted for the slot count.
    EXPECT_TRUE(state.patch_settings({{"limiterCeilingDb", -60}}));
    EXPECT_TRUE(state.patch_settings({{"limiterCeilingDb", 0}}));
    EXPECT_TRUE(state.patch_settings({{"cartSlotCount", 64}}));
    EXPECT_TRUE(state.patch_settings({{"cartSlotCount", 1}}));
    EXPECT_TRUE(state.patch_settings({{"cartSlotCount", nullptr}}));
    EXPECT_EQ(stored("settings")["cartSlotCount"], nullptr);
}

TEST_F(DocumentPatches, TheDeviceLatencyReachesTheEngine) {
    ASSERT_TRUE(state.patch_settings({{"deviceLatencyMs", 25}, {"deviceLatencyMsByDevice", {{"main", 12.5}}}}));
    EXPECT_EQ(engine->device_latency().all_ms, 25.0);
    ASSERT_EQ(engine->device_latency().by_device.size(), 1u);
    EXPECT_EQ(engine->device_latency().by_device[0].second, 12.5);
    EXPECT_EQ(stored("settings")["deviceLatencyMs"], 25);
    // Zero and null together lead back to the default settings, so the entry for "main" must be
    // gone and not just set to 0.
    ASSERT_TRUE(state.patch_settings({{"deviceLatencyMs", 0}, {"deviceLatencyMsByDevice", nullptr}}));
    EXPECT_EQ(engine->device_latency(), audio::DeviceLatencySettings{});
}

TEST_F(DocumentPatches, TheCeilingAndTheLimiterFollowThePatch) {
    // The output target brings a ceiling of its own, -2 as seen further down, but a stored
    // limiterCeilingDb goes before it. outputTargetLevels reports the ceiling in force, not the
    // target's own.
    ASSERT_TRUE(state.patch_settings({{"outputTarget", "netflix"}, {"limiterCeilingDb", -6.5}}));
    EXPECT_FLOAT_EQ(engine->config().ceiling_db, -6.5f);
    EXPECT_EQ(stored("settings")["outputTargetLevels"]["limiterCeilingDb"], -6.5);
    // Erasing the stored ceiling hands it back to the output target.
    ASSERT_TRUE(state.patch_settings({{"limiterCeilingDb", nullptr}}));
    // For this key null means erase, unlike in a theme patch.
    EXPECT_FALSE(stored("settings").contains("limiterCeilingDb"));
    EXPECT_FLOAT_EQ(engine->config().ceiling_db, -2.0f);

    ASSERT_TRUE(state.patch_settings({{"disableLimiter", true}}));
    EXPECT_FALSE(engine->limiter_enabled());
    ASSERT_TRUE(state.patch_settings({{"disableLimiter", "yes"}}));
    // A value that is not a boolean does not count as true, so "yes" turns the limiter back on
    // although it is stored as given.
    EXPECT_TRUE(engine->limiter_enabled());
    EXPECT_EQ(stored("settings")["disableLimiter"], "yes");
    // Keys the server does not know are stored as given, and change no engine setting.
    engine->set_master_ceiling_db(-9.0f);
    // The ceiling was just set to -9 on the engine, past the document. A patch that applied the
    // settings again would bring back -2, so the -9 that remains shows that this one left the
    // engine alone.
    ASSERT_TRUE(state.patch_settings({{"clientColumnWidths", {1, 2}}}));
    EXPECT_EQ(stored("settings")["clientColumnWidths"], json({1, 2}));
    EXPECT_FLOAT_EQ(engine->config().ceiling_db, -9.0f);
}

// The output target decides the meter mode where none is stored: "radio"
// meters in LUFS, so loudness metering goes on.
TEST(SettingsPatchMetering, TheOutputTargetSwitchesLoudnessMeteringWhereNoMeterModeIsStored) {
    test::TempDir dir;
    test::NullEngine rig("Main Out,default");
    test::LoneDocument lone(*rig.engine);
    ProjectDocument& show = lone.document;
    ASSERT_TRUE(rig->start());
    const audio::CueId cue = rig->load_cue(test::make_wav(dir.path(), "tone.wav", 3.0));
    ASSERT_FALSE(cue.empty());
    // The loop keeps the 3 s tone sounding however long the waits below take; silence would look
    // the same as metering switched off.
    rig->find_cue(cue)->set_loop(true, 0.0);
    rig->play(cue);
    // The tone must have reached the master before loudness is judged, or the first "not measured"
    // would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return rig->read_master_meter(0).peak_db > -40.0f; }));
    const auto loudness_measured = [&] {
        // The consuming read comes first so that the second one speaks for the 100 ms in between
        // and not for earlier sound.
        rig->read_master_meter_consume(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return rig->read_master_meter(0).kw_ms > 0.0f;
    };

    // The default document stores "meterMode" "dBFS": both meters stay off.
    ASSERT_TRUE(show.patch_settings({{"outputTarget", "radio"}}));
    // The target did reach the engine, as its ceiling of -1 shows, so the loudness metering stays
    // off because of the stored meter mode.
    EXPECT_FLOAT_EQ(rig->config().ceiling_db, -1.0f);
    EXPECT_FALSE(loudness_measured());

    test::edit_document(lone.data, [](json& doc) { doc["settings"].erase("meterMode"); });
    // Erasing the mode in the JSON does not reach the engine, so the same patch is sent again to
    // have the mode worked out anew, this time from the target.
    ASSERT_TRUE(show.patch_settings({{"outputTarget", "radio"}}));
    EXPECT_TRUE(test::wait_until([&] { return loudness_measured(); }));
    // A stored mode wins over the target again: the target is still "radio", but metering in dBTP
    // needs no loudness. The change may take a moment to show in the readings, hence the wait.
    ASSERT_TRUE(show.patch_settings({{"meterMode", "dBTP"}}));
    EXPECT_TRUE(test::wait_until([&] { return !loudness_measured(); }));
}

}  // namespace
}  // namespace tavrosen::core
