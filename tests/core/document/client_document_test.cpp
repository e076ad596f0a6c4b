/*
 * Checks the readers of the client's JSON document, from the default document through single
 * values to media file paths. Two styles of reading are set against each other: json_get_or
 * answers a wrong type with its fallback, while keyed_string and keyed_number keep the default for
 * a missing key and throw on a wrong type. The path tests build on a folder text and an item's own
 * paths, and resolve_media_path is run against real files in a temporary directory because its
 * answer depends on what exists.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/document/client_document.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"
#include "support/common_temp_dir.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

TEST(DefaultEmptyDocument, HoldsEveryTopLevelKeyWithItsDefault) {
    const json doc = default_empty_document();
    const json expected = json::parse(R"({
        "name": "Untitled", "version": "2.0.0", "folderPath": "",
        "items": [], "cartItems": [], "cartSlotKeys": {}, "playbackKeys": {}, "cartOnlyItems": [],
        "theme": {"mode": "dark", "accentColor": "#315FCF"},
        "settings": {
            "defaultOutputDevice": null, "previewDevice": null, "ltcDevice": null,
            "outputTarget": "live", "meterMode": "dBFS", "cartSlotCount": 16,
            "autoTrimSilenceOnImport": false, "autoMatchLoudnessOnImport": false,
            "autoReduceTruePeaksOnImport": true, "cycleTrackColors": true},
        "createdAt": "", "lastModified": ""})");
    // Equality in the JSON library compares numbers across their kinds, so a slot count of 16.0
    // would pass here. The integer check below closes that gap.
    EXPECT_EQ(doc, expected);
    // The JSON types matter to the client, not only the values.
    EXPECT_TRUE(doc["settings"]["cartSlotCount"].is_number_integer());
    EXPECT_TRUE(doc["settings"]["defaultOutputDevice"].is_null());
}

TEST(SettingsOf, ReadsAnythingButAnObjectAsEmpty) {
    const struct {
        const char* name;
        const char* document;
        bool empty;
    } cases[] = {
        {"object", R"({"settings": {"meterMode": "LUFS"}})", false},
        {"string", R"({"settings": "loud"})", true},
        {"array", R"({"settings": [1, 2]})", true},
        {"null", R"({"settings": null})", true},
        {"missing", R"({})", true},
        {"document not an object", R"([1])", true},
    };
    for (const auto& c : cases) {
        const json doc = json::parse(c.document);
        // The document is a named local, so a reference into it stays valid for both checks. The
        // result must be an object even when the source is a string, an array or absent, which
        // lets callers look up keys without a type check first.
        const json& settings = settings_of(doc);
        EXPECT_TRUE(settings.is_object()) << c.name;
        EXPECT_EQ(settings.empty(), c.empty) << c.name;
    }
}

TEST(JsonGetOr, TakesOnlyTheRequestedJsonType) {
    const json item = json::parse(R"({
        "int": 3, "unsigned": 18446744073709551615, "float": 2.5, "true": true,
        "text": "abc", "null": null, "array": [1], "object": {}})");
    // Each row lists what the three typed reads return for one key. At most one column differs
    // from its fallback, which shows that no value is converted from one kind to another. The
    // unsigned row holds 2^64 - 1, which a double cannot represent; both sides round to 2^64, so
    // exact equality still holds.
    const struct {
        const char* key;
        double as_double;
        bool as_bool;
        std::string as_string;
    } cases[] = {
        // fallbacks: -1.0, false, "dflt"
        {"int", 3.0, false, "dflt"},
        {"unsigned", 18446744073709551615.0, false, "dflt"},
        {"float", 2.5, false, "dflt"},
        {"true", -1.0, true, "dflt"},
        {"text", -1.0, false, "abc"},
        {"null", -1.0, false, "dflt"},
        {"array", -1.0, false, "dflt"},
        {"object", -1.0, false, "dflt"},
        {"missing", -1.0, false, "dflt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_get_or<double>(item, c.key, -1.0), c.as_double) << c.key;
        EXPECT_EQ(json_get_or<bool>(item, c.key, false), c.as_bool) << c.key;
        // No template argument is given here; the text fallback alone selects a string read.
        EXPECT_EQ(json_get_or(item, c.key, "dflt"), c.as_string) << c.key;
    }
    // A boolean true is no number and 1 is no boolean.
    EXPECT_TRUE(json_get_or<bool>(json{{"k", 1}}, "k", true));
    // The same value is read with both fallbacks on purpose. Had 1 been converted to true, this
    // second read would return true instead of false.
    EXPECT_FALSE(json_get_or<bool>(json{{"k", 1}}, "k", false));
    // Not an object: always the fallback, never a throw.
    EXPECT_EQ(json_get_or<double>(json::array({1}), "k", 7.0), 7.0);
    // A default-constructed json is null, so this covers a document that was never filled.
    EXPECT_EQ(json_get_or<double>(json(), "k", 7.0), 7.0);
}

// A null value counts as present but mistyped, so it throws where a missing key gives the default.
// A container that is not an object throws as well, unlike with json_get_or.
TEST(KeyedReads, DefaultWhenMissingTypeErrorWhenMistyped) {
    const json item = json::parse(R"({"s": "x", "n": 5, "f": 2.9, "big": 1e300, "b": true, "nul": null})");
    EXPECT_EQ(keyed_string(item, "s"), "x");
    EXPECT_EQ(keyed_string(item, "missing"), "");
    EXPECT_THROW(keyed_string(item, "n"), json::type_error);
    EXPECT_THROW(keyed_string(item, "nul"), json::type_error);
    EXPECT_THROW(keyed_string(json::array(), "s"), json::type_error);

    EXPECT_EQ(keyed_number<int>(item, "n", -1), 5);
    // Fractions are cut off, not rounded: 2.9 becomes 2. On the next line a boolean is accepted as
    // a number, so true reads as 1.
    EXPECT_EQ(keyed_number<int>(item, "f", -1), 2);
    EXPECT_EQ(keyed_number<int>(item, "b", -1), 1);
    EXPECT_EQ(keyed_number<int>(item, "missing", -1), -1);
    EXPECT_EQ(keyed_number<int>(item, "big", -1), -1) << "a number that does not fit is never cast";
    EXPECT_THROW(keyed_number<int>(item, "s", -1), json::type_error);
    EXPECT_THROW(keyed_number<int>(item, "nul", -1), json::type_error);

    EXPECT_FLOAT_EQ(keyed_number<float>(item, "f", 0.0f), 2.9f);
    // 1e300 lies far above the largest float, about 3.4e38, so the fallback 4.0 comes back. The
    // double read below can hold it and returns it unchanged.
    EXPECT_EQ(keyed_number<float>(item, "big", 4.0f), 4.0f);
    EXPECT_THROW(keyed_number<float>(item, "s", 0.0f), json::type_error);
    EXPECT_EQ(keyed_number<double>(item, "big", 0.0), 1e300);

    // These values sit on the edges of the 32-bit unsigned range. A plain cast would wrap -1 to
    // 4294967295 and 4294967296 to 0, both of which look like real values; the fallback 9 shows
    // that neither cast happened. -0.5 is accepted because it truncates to 0.
    const json lanes = json::parse(R"({"neg": -1, "max": 4294967295, "over": 4294967296, "f": -0.5})");
    EXPECT_EQ(keyed_number<std::uint32_t>(lanes, "neg", 9u), 9u);
    EXPECT_EQ(keyed_number<std::uint32_t>(lanes, "max", 9u), 4294967295u);
    EXPECT_EQ(keyed_number<std::uint32_t>(lanes, "over", 9u), 9u);
    EXPECT_EQ(keyed_number<std::uint32_t>(lanes, "f", 9u), 0u) << "truncates toward zero like the library";
    // 2^64 - 1 is above the signed 64-bit maximum and would become -1 in a cast, so the fallback 3
    // is expected.
    EXPECT_EQ(keyed_number<std::int64_t>(json{{"k", 18446744073709551615u}}, "k", 3), 3);
}

TEST(ResolveMediaPath, JoinsAsWrittenAndPrefersWhatExists) {
    test::TempDir dir;
    // Just these two files are created. The rows below rely on gone.wav and server/none.wav not
    // existing.
    test::write_text_file(dir / "local/a.wav", "x");
    test::write_text_file(dir / "server/a.wav", "x");
    const std::string root = dir.path().string();
    const std::string server = (dir / "server/a.wav").string();
    const std::string missing_server = (dir / "server/none.wav").string();

    // The media path is joined to the folder and wins if something exists there; otherwise the
    // server path wins if it exists; if neither does, the joined path is returned. With gone.wav
    // under root, an existing server file is chosen, but with missing_server the answer falls back
    // to root/gone.wav. An empty or mistyped media path counts as absent, and then the server path
    // is taken without regard to existence.
    const struct {
        const char* name;
        json item;
        std::string folder;
        std::string expected;
    } cases[] = {
        {"folder with slash", {{"mediaPath", "a/b.wav"}}, "/show/", "/show/a/b.wav"},
        {"folder without slash", {{"mediaPath", "a/b.wav"}}, "/show", "/show/a/b.wav"},
        {"folder ending in backslash", {{"mediaPath", "b.wav"}}, "C:\\show\\", "C:\\show\\b.wav"},
        {"no folder", {{"mediaPath", "a/b.wav"}}, "", "a/b.wav"},
        {"absolute media path as it is", {{"mediaPath", "/abs/b.wav"}}, "/show", "/abs/b.wav"},
        {"absolute media path, folder with slash", {{"mediaPath", "/abs/b.wav"}}, "/show/", "/abs/b.wav"},
        {"absolute and existing beats the server path", {{"mediaPath", root + "/local/a.wav"}, {"mediaServerPath", server}},
         "/elsewhere", root + "/local/a.wav"},
        {"not normalised", {{"mediaPath", "./x/../b.wav"}}, "/show", "/show/./x/../b.wav"},
        {"local exists", {{"mediaPath", "local/a.wav"}, {"mediaServerPath", server}}, root, root + "/local/a.wav"},
        {"only server exists", {{"mediaPath", "gone.wav"}, {"mediaServerPath", server}}, root, server},
        {"neither exists: local", {{"mediaPath", "gone.wav"}, {"mediaServerPath", missing_server}}, root,
         root + "/gone.wav"},
        {"no mediaPath: server even when missing", {{"mediaServerPath", missing_server}}, root, missing_server},
        {"a folder counts as something", {{"mediaPath", "local"}, {"mediaServerPath", server}}, root,
         root + "/local"},
        {"empty mediaPath", {{"mediaPath", ""}, {"mediaServerPath", server}}, root, server},
        {"mistyped keys are ignored", {{"mediaPath", 5}, {"mediaServerPath", false}}, root, ""},
        {"nothing", json::object(), root, ""},
    };
    // Compared as text because path equality ignores repeated separators: /show//a/b.wav would
    // equal /show/a/b.wav, and a doubled slash would go unnoticed.
    for (const auto& c : cases) EXPECT_EQ(resolve_media_path(c.item, c.folder).string(), c.expected) << c.name;
}

TEST(FindItemMediaPath, FirstItemWithAPathWins) {
    const json doc = json::parse(R"({
        "folderPath": "/show",
        "items": [
            {"uuid": "a", "type": "group", "children": [{"uuid": "x", "type": "audio"}]},
            {"uuid": "x", "type": "audio", "mediaPath": "second.wav"}],
        "cartOnlyItems": [{"uuid": "c", "type": "audio", "mediaServerPath": "/srv/c.wav"}]})");
    // The id x occurs twice, first inside the group without a path. The search has to go on past
    // that match to reach second.wav, which is then joined to the folder.
    EXPECT_EQ(find_item_media_path(doc, "x"), std::filesystem::path("/show/second.wav"));
    EXPECT_EQ(find_item_media_path(doc, "c"), std::filesystem::path("/srv/c.wav"));
    // An item that exists but has no path gives the same answer as an unknown id.
    EXPECT_EQ(find_item_media_path(doc, "a"), std::nullopt);
    EXPECT_EQ(find_item_media_path(doc, "nobody"), std::nullopt);
}

// A folder of the wrong type is treated like an empty or missing one and does not throw.
TEST(MediaRootForFolder, FollowsOnlyANonEmptyFolderText) {
    EXPECT_EQ(media_root_for_folder(json{{"folderPath", "/show"}}), std::filesystem::path("/show/media"));
    EXPECT_EQ(media_root_for_folder(json{{"folderPath", ""}}), std::nullopt);
    EXPECT_EQ(media_root_for_folder(json{{"folderPath", 3}}), std::nullopt);
    EXPECT_EQ(media_root_for_folder(json::object()), std::nullopt);
}

}  // namespace
}  // namespace tavrosen::core
