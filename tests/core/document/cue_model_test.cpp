/*
 * Checks the cue model's JSON form in both directions, and the upgrade of older documents to it. A
 * legacy document is recognised first, then upgraded to JSON of schema version 2, and then read by
 * the same reader as a current one, so the rules for ids, defaults and type errors apply to both.
 * The writing tests pin down the exact keys and number kinds, and read the output back to show
 * that the model survives the trip.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/document/cue_model.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// Returns a set so that two key lists compare equal regardless of order, and both a missing and an
// extra key make the comparison fail.
std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

TEST(CueModelReading, TheFirstRecordOfAnIdWinsAndDefaultsFillTheRest) {
    const CueModelDocument read = read_cue_model_document(test::read_project_fixture("cue-model-v2.vexor"));
    EXPECT_EQ(read.project_name, "Touring Playback Rig");
    EXPECT_EQ(read.media_root, std::optional<std::string>("/srv/rig/media"));
    ASSERT_EQ(read.cues.size(), 2u);

    const CueMeta& intro = read.cues.at("cue-intro");
    EXPECT_EQ(intro.display_name, "Intro") << "the second record of the id is dropped";
    EXPECT_EQ(intro.file_path, "/srv/rig/media/intro.wav");
    EXPECT_EQ(intro.artist, "House Band");
    EXPECT_DOUBLE_EQ(intro.duration_sec, 61.5);
    EXPECT_FLOAT_EQ(intro.gain_db, -3.0f);
    EXPECT_EQ(intro.fade_in_ms, 250);
    EXPECT_EQ(intro.fade_out_ms, 1500);
    EXPECT_TRUE(intro.ltc_enabled);
    EXPECT_EQ(intro.ltc_fps, 2);
    // One hour in nanoseconds: 3600 seconds times 1000000000. It does not fit in 32 bits.
    EXPECT_EQ(intro.ltc_offset_ns, 3600000000000);

    const CueMeta& walkin = read.cues.at("cue-walkin");
    EXPECT_EQ(walkin.ltc_fps, 4);
    EXPECT_EQ(walkin.ltc_start_timecode, "00:00:00:00");
    EXPECT_FALSE(walkin.ltc_enabled);
    EXPECT_EQ(walkin.gain_db, 0.0f);

    ASSERT_EQ(read.mixer_channels.size(), 2u);
    EXPECT_TRUE(read.mixer_channels.at("mix-fx").muted);
    EXPECT_EQ(read.mixer_channels.at("mix-fx").id.str(), "mix-fx");
    ASSERT_EQ(read.item_routes.size(), 3u);
    EXPECT_EQ(read.item_routes[1].lane, 1u);
    // Absence must not be read as lane 0, which would feed a single lane.
    EXPECT_EQ(read.item_routes[2].lane, audio::kAllMixerLanes) << "a route without lane feeds both";
    EXPECT_EQ(read.item_routes[2].destination_mixer, "mix-fx");
    ASSERT_EQ(read.mixer_routes.size(), 3u);
    EXPECT_EQ(read.mixer_routes[2].master_channel, 2u);
    EXPECT_EQ(read.mixer_routes[2].lane, audio::kAllMixerLanes);
    ASSERT_EQ(read.master_assignments.size(), 3u);
    EXPECT_EQ(read.master_assignments[2].device, "unassigned-device");
    EXPECT_EQ(read.master_assignments[2].hw_channel, 4u);
}

// Cues without an id used to share the id "" and collapse into the first.
TEST(CueModelReading, EveryCueWithoutAnIdIsKeptUnderANewId) {
    // The cue count is what reveals lost cues: if two records shared an id, the first would win
    // and the count would drop. The legacy row adds up one cart, two playlist entries and one
    // older cue to 4. Ids listed in kept_ids must survive unchanged.
    const struct {
        const char* name;
        const char* document;
        std::size_t cues;
        std::set<std::string> kept_ids;
    } cases[] = {
        {"server model, ids missing", R"({"cues": [{"display_name": "a"}, {"display_name": "b"}, {"id": "c"}]})", 3,
         {"c"}},
        {"server model, ids empty", R"({"cues": [{"id": ""}, {"id": ""}]})", 2, {}},
        {"legacy, ids missing",
         R"({"carts": [{"name": "a"}], "playlist": [{"name": "b"}, {"id": "p"}], "cues_legacy": [{}]})", 4, {"p"}},
    };
    for (const auto& c : cases) {
        json document = json::parse(c.document);
        // The upgrade has to come before reading, because the reader takes its cues from the
        // "cues" list, which the legacy row does not have.
        if (is_legacy_cue_document(document)) document = upgrade_legacy_cue_document(document, "/media");
        const CueModelDocument read = read_cue_model_document(document);
        EXPECT_EQ(read.cues.size(), c.cues) << c.name;
        std::set<std::string> names;
        for (const auto& [key, cue] : read.cues) {
            EXPECT_FALSE(key.empty()) << c.name;
            EXPECT_EQ(key, cue.id.str()) << c.name;
            if (c.kept_ids.count(key) == 0) {
                // An id that was not in the input is recognised by its length of 33 characters, as
                // its value cannot be predicted here.
                EXPECT_EQ(key.size(), 33u) << c.name << ": a generated id";
            }
            names.insert(cue.display_name);
        }
        for (const std::string& id : c.kept_ids) EXPECT_EQ(read.cues.count(id), 1u) << c.name << ": " << id;
        if (std::string(c.name) == "legacy, ids missing") {
            // Four cues give three names: the playlist entry p and the empty record both have no
            // name and become "Cue", and the set merges them.
            EXPECT_EQ(names, (std::set<std::string>{"a", "b", "Cue"})) << "no cue dropped";
        }
    }
}

TEST(CueModelReading, MistypedMembersAndNonObjectsRaiseTypeErrors) {
    // The first eight texts each hold one value of the wrong type, and the last two are not
    // objects at all. A number is not accepted as a boolean, so 1 for ltc_enabled throws too.
    const char* bad[] = {
        R"({"cues": [{"id": "a", "gain_db": "loud"}]})",
        R"({"cues": [{"id": 5}]})",
        R"({"cues": [{"id": "a", "ltc_enabled": 1}]})",
        R"({"cues": ["not a record"]})",
        R"({"mixer_channels": [{"id": "m", "muted": "yes"}]})",
        R"({"item_routes": [{"lane": "left"}]})",
        R"({"master_assignments": [7]})",
        R"({"project_name": 3})",
        R"([])",
        R"(42)",
    };
    for (const char* text : bad) EXPECT_THROW(read_cue_model_document(json::parse(text)), json::type_error) << text;

    // Missing or non-array lists are simply empty; no "schema_version" check.
    const CueModelDocument read = read_cue_model_document(json::parse(R"({"cues": {"id": "x"}, "media_root": 5})"));
    // An object in place of the cue list is not walked as if it were one. A mistyped media_root is
    // ignored as well, in contrast to a mistyped project_name, which throws above.
    EXPECT_TRUE(read.cues.empty());
    EXPECT_EQ(read.project_name, "Untitled");
    EXPECT_EQ(read.media_root, std::nullopt);
}

// A non-empty folderPath wins and has "media" appended, so /show gives /show/media. The stored
// media_root is used as it stands, without anything appended. An empty or mistyped folderPath
// falls back to it, or to no root when there is none.
TEST(CueModelReading, FolderPathDecidesTheMediaRootOverMediaRoot) {
    const struct {
        const char* document;
        std::optional<std::filesystem::path> root;
    } cases[] = {
        {R"({"media_root": "/a/media", "folderPath": "/show"})", std::filesystem::path("/show/media")},
        {R"({"media_root": "/a/media", "folderPath": ""})", std::filesystem::path("/a/media")},
        {R"({"media_root": "/a/media"})", std::filesystem::path("/a/media")},
        {R"({"folderPath": 3})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_cue_model_document(json::parse(c.document)).effective_media_root(), c.root) << c.document;
}

TEST(CueModelWriting, RoundTripsWithExactKeysAndJsonTypes) {
    const json original = test::read_project_fixture("cue-model-v2.vexor");
    const CueModelDocument read = read_cue_model_document(original);
    // The media root is passed as its own argument, not taken from the model that was read.
    const json written = cue_model_to_json(read.project_name, "/srv/rig/media", read.cues, read.mixer_channels,
                                           read.item_routes, read.mixer_routes, read.master_assignments);

    EXPECT_EQ(keys_of(written), (std::set<std::string>{"schema_version", "project_name", "media_root", "cues",
                                                        "mixer_channels", "item_routes", "mixer_routes",
                                                        "master_assignments"}));
    EXPECT_EQ(written["schema_version"], 2);
    ASSERT_EQ(written["cues"].size(), 2u);
    for (const json& cue : written["cues"]) {
        EXPECT_EQ(keys_of(cue).size(), 13u);
        EXPECT_TRUE(cue["duration_sec"].is_number_float());
        EXPECT_TRUE(cue["gain_db"].is_number_float());
        // The library's is_number_integer is also true for unsigned values, so the second check is
        // needed to show that the field is written as signed.
        EXPECT_TRUE(cue["fade_in_ms"].is_number_integer() && !cue["fade_in_ms"].is_number_unsigned());
        EXPECT_TRUE(cue["ltc_fps"].is_number_integer() && !cue["ltc_fps"].is_number_unsigned());
        EXPECT_TRUE(cue["ltc_enabled"].is_boolean());
    }
    // This route had no lane in the source. It is written with the explicit value for both lanes,
    // 4294967295, so the written form no longer depends on the default.
    const json& fx_route = written["item_routes"][2];
    EXPECT_EQ(fx_route["lane"], 4294967295u);
    EXPECT_TRUE(fx_route["lane"].is_number_unsigned());
    EXPECT_TRUE(fx_route["source_channel"].is_number_unsigned());
    EXPECT_EQ(keys_of(written["mixer_channels"][0]),
              (std::set<std::string>{"id", "display_name", "gain_db", "muted", "soloed"}));
    EXPECT_EQ(keys_of(written["master_assignments"][0]),
              (std::set<std::string>{"master_channel", "device", "hw_channel"}));

    // Reading the written form back gives the same model, routes in order.
    const CueModelDocument again = read_cue_model_document(written);
    // Records are compared through their JSON form, so a difference in any written member shows
    // up.
    EXPECT_EQ(json(again.cues.at("cue-intro")), json(read.cues.at("cue-intro")));
    EXPECT_EQ(json(again.item_routes), json(read.item_routes));
    EXPECT_EQ(json(again.mixer_routes), json(read.mixer_routes));
    EXPECT_EQ(json(again.master_assignments), json(read.master_assignments));
    json expected_routes = original["item_routes"];
    // The filled-in lane is the one difference allowed between the original routes and the written
    // ones.
    expected_routes[2]["lane"] = 4294967295u;
    EXPECT_EQ(written["item_routes"], expected_routes);
    EXPECT_EQ(written["master_assignments"], original["master_assignments"]);
}

TEST(CueModelWriting, GainsAreSinglePrecisionWidened) {
    CueMeta cue;
    cue.gain_db = -0.1f;
    const json written = cue;
    // The float nearest to -0.1 is about -0.10000000149 once widened to double. That value is
    // expected in the output, not the shorter -0.1, so a comparison with a double literal would
    // fail.
    EXPECT_EQ(written["gain_db"].get<double>(), static_cast<double>(-0.1f));
    EXPECT_NE(written["gain_db"].get<double>(), -0.1);
}

TEST(LegacyCueDocument, RecognisedByItsListsAndVersion) {
    // Two things must hold: one of the legacy lists is present, and the version is missing, not a
    // number, or below 2. The list needs only to be there, as the playlist holding 3 shows. 1.9
    // still counts as old while 2.0 does not, and the text "7" is not taken as version 7. A
    // cartItems key rules the document out even when carts is present.
    const struct {
        const char* document;
        bool legacy;
    } cases[] = {
        {R"({"schema_version": 1, "carts": []})", true},
        {R"({"schema_version": 0, "playlist": 3})", true},
        {R"({"schema_version": 1.9, "cues_legacy": []})", true},
        {R"({"schema_version": "7", "carts": []})", true},
        {R"({"playlist": []})", true},
        {R"({"schema_version": 2, "carts": []})", false},
        {R"({"schema_version": 2.0, "playlist": []})", false},
        {R"({"schema_version": 1})", false},
        {R"({"cartItems": [], "carts": []})", false},
        {R"([{"carts": []}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_legacy_cue_document(json::parse(c.document)), c.legacy) << c.document;
}

TEST(LegacyCueDocument, UpgradesEveryListInOrder) {
    const json upgraded = upgrade_legacy_cue_document(test::read_project_fixture("cue-model-v1.vexor"), "/cwd/media");
    EXPECT_EQ(upgraded["schema_version"], 2);
    EXPECT_EQ(upgraded["project_name"], "Old Cart Show");
    // The document's own root is kept; the /cwd/media argument serves only when the document has
    // none, as in the minimal case below.
    EXPECT_EQ(upgraded["media_root"], "/srv/old-show/media");
    // Two master channels are assigned in advance with an empty device text, and the minimal
    // document below gets two entries as well.
    EXPECT_EQ(upgraded["master_assignments"], json::parse(R"([
        {"master_channel": 0, "device": "", "hw_channel": 0},
        {"master_channel": 1, "device": "", "hw_channel": 1}])"));

    const CueModelDocument read = read_cue_model_document(upgraded);
    ASSERT_EQ(read.cues.size(), 4u);
    std::vector<std::string> order;
    // The order is read from the upgraded JSON because the model's cues are looked up by id. Carts
    // come first, then the playlist, then the older cues.
    for (const json& cue : upgraded["cues"]) order.push_back(cue["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"cart-1", "pl-1", "pl-2", "old-1"}));

    const CueMeta& opening = read.cues.at("pl-1");  // only "title", "file" and "volume_db"
    EXPECT_EQ(opening.display_name, "Opening");
    EXPECT_EQ(opening.file_path, "/srv/old-show/media/opening.wav");
    // The level comes from "volume_db" here, so that older key must end up in the same gain field.
    EXPECT_FLOAT_EQ(opening.gain_db, -6.0f);
    EXPECT_DOUBLE_EQ(opening.duration_sec, 62.5);
    EXPECT_EQ(opening.artist, "House Band");
    // When both spellings are present, "name" and "path" take precedence; "title" and "file" fill
    // in where they are absent, as for pl-1.
    const CueMeta& interval = read.cues.at("pl-2");  // "name" over "title", "path" over "file"
    EXPECT_EQ(interval.display_name, "Interval");
    EXPECT_EQ(interval.file_path, "/srv/old-show/media/interval.mp3");
    EXPECT_EQ(interval.fade_out_ms, 3000);
    EXPECT_FLOAT_EQ(read.cues.at("cart-1").gain_db, -3.0f);
    EXPECT_EQ(read.cues.at("cart-1").fade_in_ms, 10);
    const CueMeta& bare = read.cues.at("old-1");
    EXPECT_EQ(bare.display_name, "Cue");
    EXPECT_EQ(bare.ltc_fps, 4);

    // An empty list is enough to be upgraded, and the result is a complete document with a name, a
    // root and no cues.
    const json minimal = upgrade_legacy_cue_document(json::parse(R"({"playlist": []})"), "/cwd/media");
    EXPECT_EQ(minimal["project_name"], "Untitled (upgraded)");
    EXPECT_EQ(minimal["media_root"], "/cwd/media");
    EXPECT_TRUE(minimal["cues"].empty());
    EXPECT_EQ(minimal["master_assignments"].size(), 2u);

    // A list entry that is not an object makes the upgrade itself throw, before the reader sees
    // anything.
    EXPECT_THROW(upgrade_legacy_cue_document(json::parse(R"({"carts": [3]})"), ""), json::type_error);
}

}  // namespace
}  // namespace tavrosen::core
