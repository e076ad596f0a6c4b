/*
 * Follows project JSON on its way to a client document: is_client_document recognises the shape,
 * and prepare_client_document fills in defaults, migrates the cart, repairs, and hands over the
 * result with a record of what it did. An unsupported schema or excessive nesting returns false
 * with an error text, whereas a mistyped member inside an item throws json::type_error. In the
 * refusal and type-error cases tested, the caller's previous record has to survive. The depth
 * check is also tested on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/document/client_document.h"
#include "core/document/json_depth.h"
#include "core/document/prepared_document.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core::project_file {
namespace {

using nlohmann::json;

TEST(IsClientDocument, ToldApartFromCueModelsAndOtherValues) {
    // Items alone count only if an element has a type; an items array, even an empty one, also
    // counts next to a name or settings. Any one of the three cart members is enough by itself,
    // whatever its value, as the rows with 5 and null show. A name without items, items as an
    // object, or a root that is no object does not qualify.
    const struct {
        const char* document;
        bool client;
    } cases[] = {
        {R"({"items": [{"uuid": "a", "type": "audio"}]})", true},
        {R"({"items": [{"uuid": "a"}]})", false},
        {R"({"items": [], "name": "x"})", true},
        {R"({"items": [], "settings": 3})", true},
        {R"({"name": "only a name"})", false},
        {R"({"items": {}, "name": "x"})", false},
        {R"({"cartItems": 5})", true},
        {R"({"cartSlotKeys": null})", true},
        {R"({"cartOnlyItems": []})", true},
        {R"({"schema_version": 2, "cues": []})", false},
        {R"({})", false},
        {R"([{"uuid": "a", "type": "audio"}])", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_client_document(json::parse(c.document)), c.client) << c.document;
    EXPECT_TRUE(is_client_document(test::read_project_fixture("show.vexor")));
    EXPECT_FALSE(is_client_document(test::read_project_fixture("cue-model-v2.vexor")));
    EXPECT_FALSE(is_client_document(test::read_project_fixture("cue-model-v1.vexor")));
}

TEST(PrepareClientDocument, FillsMembersOfTheWrongTypeAndRepairs) {
    const json input = test::read_project_fixture("broken/wrong-types.vexor");
    PreparedDocument prepared;
    // Filled beforehand to show that success empties the error text instead of leaving an earlier
    // message behind.
    std::string error = "stale";
    ASSERT_TRUE(prepare_client_document(input, std::nullopt, prepared, error));
    EXPECT_EQ(error, "");
    const json& doc = prepared.document;
    // A settings member of the wrong type is replaced by the complete defaults; here the fixture
    // holds a string.
    EXPECT_EQ(doc["settings"], default_device_settings());
    EXPECT_EQ(doc["theme"], default_theme());
    EXPECT_EQ(doc["cartOnlyItems"], json::array());
    EXPECT_EQ(doc["lastModified"], "2026-03-05T21:07:00.000Z");
    EXPECT_FALSE(prepared.migrated_legacy_cart);
    EXPECT_TRUE(prepared.repair.repaired);
    EXPECT_EQ(prepared.repair.issues.size(), 1u);
    // Item-level oddities are kept for the readers to cope with.
    EXPECT_EQ(doc["items"][0]["volume"], "loud");
    EXPECT_EQ(doc["items"][2], "a stray string");
    // Without a folder argument, no folderPath is added.
    EXPECT_FALSE(doc.contains("folderPath"));
    EXPECT_EQ(input["settings"], "loud") << "the input is not touched";
}

TEST(PrepareClientDocument, KeepsMembersOfTheRightTypeAndOverridesTheFolder) {
    json input = json::parse(R"({"items": [], "name": "x", "folderPath": "/old", "settings": {},
                                 "theme": {"mode": "light"}, "cartOnlyItems": []})");
    PreparedDocument prepared;
    std::string error;
    ASSERT_TRUE(prepare_client_document(input, std::filesystem::path("/new/place"), prepared, error));
    // The folder passed in wins over the "/old" stored in the document.
    EXPECT_EQ(prepared.document["folderPath"], "/new/place");
    EXPECT_EQ(prepared.document["settings"], json::object()) << "an empty settings object stays empty";
    // The type decides, not the content: a theme that is an object is kept exactly as given, with
    // no defaults merged into it.
    EXPECT_EQ(prepared.document["theme"], json::parse(R"({"mode": "light"})"));
    EXPECT_FALSE(prepared.repair.repaired);
    EXPECT_FALSE(prepared.migrated_legacy_cart);
}

TEST(PrepareClientDocument, MigratesTheCartOfTheShowFixture) {
    PreparedDocument prepared;
    std::string error;
    ASSERT_TRUE(prepare_client_document(test::read_project_fixture("show.vexor"), std::nullopt, prepared, error));
    EXPECT_TRUE(prepared.migrated_legacy_cart) << "slot bindings are always folded into the one-shots";
    EXPECT_FALSE(prepared.repair.repaired);
    const json& doc = prepared.document;
    EXPECT_EQ(doc["cartItems"], json::array());
    ASSERT_EQ(doc["cartOnlyItems"].size(), 2u);
    EXPECT_EQ(doc["cartOnlyItems"][0]["uuid"], "applause");
    EXPECT_EQ(doc["cartOnlyItems"][0]["oneShot"]["hotkey"], json::parse(R"({"key": "F1"})"));
    // The path runs through three levels, so indices are also assigned inside nested groups.
    EXPECT_EQ(doc["items"][1]["children"][1]["children"][1]["index"], json::parse("[1, 1, 1]"));
    // Preparing the prepared form changes nothing more.
    PreparedDocument again;
    ASSERT_TRUE(prepare_client_document(doc, std::nullopt, again, error));
    // The first pass left cartItems empty, so no binding remains to be folded in and the flag
    // stays false.
    EXPECT_FALSE(again.migrated_legacy_cart);
    EXPECT_EQ(again.document, doc);
}

TEST(PrepareClientDocument, RefusalsLeaveTheRecordAsItWas) {
    PreparedDocument prepared;
    // A plain string cannot be a prepared document, so finding it again later proves that the
    // record was not written. The flag is preset to true for the same purpose.
    prepared.document = "previous";
    prepared.migrated_legacy_cart = true;
    std::string error;

    EXPECT_FALSE(prepare_client_document(test::read_project_fixture("cue-model-v2.vexor"), std::nullopt, prepared, error));
    EXPECT_EQ(error, "unsupported legacy project document schema");
    EXPECT_EQ(prepared.document, "previous");

    // A type error part-way through leaves it too.
    EXPECT_THROW(prepare_client_document(test::read_project_fixture("broken/bad-item-types.vexor"), std::nullopt,
                                         prepared, error),
                 json::type_error);
    EXPECT_EQ(prepared.document, "previous");
    EXPECT_TRUE(prepared.migrated_legacy_cart);
}

TEST(PrepareClientDocument, AHandedOverValueGivesTheSameDocument) {
    const json input = test::read_project_fixture("legacy.tavrosen");
    PreparedDocument copied;
    PreparedDocument moved;
    std::string error;
    ASSERT_TRUE(prepare_client_document(input, std::filesystem::path("/f"), copied, error));
    // Works on a second copy because the rvalue call may empty its argument, while input must stay
    // intact as the common source of both runs.
    json handed = input;
    ASSERT_TRUE(prepare_client_document(std::move(handed), std::filesystem::path("/f"), moved, error));
    EXPECT_EQ(moved.document, copied.document);
    EXPECT_EQ(moved.repair.issues, copied.repair.issues);
    EXPECT_EQ(moved.migrated_legacy_cart, copied.migrated_legacy_cart);

    // Refused, the value is still the caller's.
    json model = test::read_project_fixture("cue-model-v2.vexor");
    EXPECT_FALSE(prepare_client_document(std::move(model), std::nullopt, moved, error));
    // std::move is only a cast, so reading model afterwards is meaningful here: a refusal has to
    // be decided before the value is taken, otherwise model would no longer equal the fixture.
    EXPECT_EQ(model, test::read_project_fixture("cue-model-v2.vexor"));
}

TEST(PrepareClientDocument, RefusesDocumentsNestedBeyondTheBound) {
    // Copying or printing a value this deep would overflow the stack; the
    // preparation refuses it before it copies anything.
    json doc = {{"name", "deep"}, {"items", json::array()}};
    json* list = &doc["items"];
    // Grows the document in place from the outside in, without copying the nested part. Each turn
    // adds two levels, a group object and its children array, so about 200000 levels meet a bound
    // of 256.
    for (int i = 0; i < 100000; ++i) {
        list->push_back({{"type", "group"}, {"children", json::array()}});
        // Has to point into the element now stored in the list, so that the next group lands
        // inside this one and not beside it.
        list = &list->back()["children"];
    }
    PreparedDocument prepared;
    std::string error;
    EXPECT_FALSE(prepare_client_document(doc, std::nullopt, prepared, error));
    EXPECT_EQ(error, "project document is nested deeper than 256 levels");
    EXPECT_TRUE(prepared.document.is_null());
}

TEST(JsonDepth, CountsArraysAndObjects) {
    // A scalar has depth 0, and each array or object around it adds one, even when empty. In {"a":
    // [1, {"b": []}]} that makes object, array, object, array: 4, which passes a bound of 4 and
    // exceeds 3.
    EXPECT_FALSE(json_depth_exceeds(json(3), 0));
    EXPECT_TRUE(json_depth_exceeds(json::array(), 0));
    EXPECT_FALSE(json_depth_exceeds(json::array(), 1));
    EXPECT_FALSE(json_depth_exceeds(json::parse(R"({"a": [1, {"b": []}]})"), 4));
    EXPECT_TRUE(json_depth_exceeds(json::parse(R"({"a": [1, {"b": []}]})"), 3));
    // Siblings do not add up; the deepest branch counts. Here [[2]] inside the outer array gives
    // 3, whatever stands beside it.
    EXPECT_FALSE(json_depth_exceeds(json::parse(R"([[1], [[2]], 3])"), 3));
    EXPECT_TRUE(json_depth_exceeds(json::parse(R"([[1], [[2]], 3])"), 2));
    // A realistic show is far below the bound.
    EXPECT_FALSE(json_depth_exceeds(test::read_project_fixture("show.vexor"), 16));
}

}  // namespace
}  // namespace tavrosen::core::project_file
