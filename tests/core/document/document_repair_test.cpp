/*
 * Pins how a parsed client document is repaired in place and what the returned report says. The
 * tests build a JSON document or load a broken fixture, pass it to repair_client_document, then
 * compare the changed document and the issue texts. Repair covers two things: a lastModified that
 * is no string, and items sharing a uuid in the playlist or the cart. The last test checks the
 * timestamp conversion by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/document_repair.h"
#include "core/document/item_walk.h"
#include "core/utc_time.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core::project_file {
namespace {

using nlohmann::json;

// A missing displayName falls back to the uuid, and a missing uuid to the empty string. The inner
// value() call runs even when displayName exists, so a uuid that is no string raises type_error
// here.
std::vector<std::string> display_names(const json& list) {
    std::vector<std::string> names;
    for (const json& item : list) names.push_back(item.value("displayName", item.value("uuid", "")));
    return names;
}

TEST(RepairClientDocument, RemovesDuplicatesAndReportsEachRepair) {
    json doc = test::read_project_fixture("broken/duplicate-uuids.vexor");
    const DocumentRepair report = repair_client_document(doc);

    EXPECT_TRUE(report.repaired);
    EXPECT_EQ(report.issues, (std::vector<std::string>{
                                 "lastModified was stored as a number; converted to ISO 8601 string",
                                 "Removed 3 duplicate item(s) from the playlist",
                                 "Removed 2 duplicate item(s) from the cart",
                             }));
    EXPECT_EQ(doc["lastModified"], "") << "a float is no timestamp";
    // The later sibling of a uuid stays; a group repeated by a later item goes with its children.
    EXPECT_EQ(display_names(doc["items"]),
              (std::vector<std::string>{"B", "scene", "A (later, kept)", "Later item with the group's uuid"}));
    EXPECT_EQ(display_names(doc["items"][1]["children"]), (std::vector<std::string>{"x (later, kept)"}));
    // The removed group's children were never recorded, so a cart item with such a uuid stays.
    EXPECT_EQ(display_names(doc["cartOnlyItems"]),
              (std::vector<std::string>{"jingle (later, kept)", "uuid only inside the removed group (kept)"}));

    // A second repair finds nothing.
    const DocumentRepair again = repair_client_document(doc);
    // The empty lastModified left by the first repair is a string, so it is not converted or
    // reported again.
    EXPECT_FALSE(again.repaired);
    EXPECT_TRUE(again.issues.empty());
}

TEST(RepairClientDocument, LastModifiedOfEveryJsonType) {
    // One text serves each stored type that is no string, so the boolean, null, array and object
    // cases expect it too.
    const std::string issue = "lastModified was stored as a number; converted to ISO 8601 string";
    const struct {
        const char* name;
        json stored;
        json repaired;
        bool reported;
    } cases[] = {
        {"integer", 1772744820, "2026-03-05T21:07:00.000Z", true},
        {"zero", 0, "1970-01-01T00:00:00.000Z", true},
        {"negative", -1, "1969-12-31T23:59:59.000Z", true},
        {"unsigned", json(std::uint64_t{1772744820}), "2026-03-05T21:07:00.000Z", true},
        {"unsigned beyond int64", json(std::uint64_t{18446744073709551615u}), "", true},
        {"float", 1772744820.5, "", true},
        {"boolean", true, "", true},
        {"null", nullptr, "", true},
        {"array", json::array({1}), "", true},
        {"object", json::object(), "", true},
        {"string stays", "yesterday", "yesterday", false},
    };
    // Integers become a date: 1772744820 is 20517 days and 76020 seconds, thus 2026-03-05 at
    // 21:07:00. The largest uint64 does not fit signed seconds, and a float is not rounded, so
    // both end as the empty string. A string is kept even when it is no date.
    for (const auto& c : cases) {
        json doc = {{"lastModified", c.stored}};
        const DocumentRepair report = repair_client_document(doc);
        EXPECT_EQ(doc["lastModified"], c.repaired) << c.name;
        EXPECT_EQ(report.repaired, c.reported) << c.name;
        EXPECT_EQ(report.issues, c.reported ? std::vector<std::string>{issue} : std::vector<std::string>{}) << c.name;
    }
    json absent = json::object();
    EXPECT_FALSE(repair_client_document(absent).repaired);
    EXPECT_FALSE(absent.contains("lastModified"));
}

TEST(RepairClientDocument, NonObjectsAndOddMembersAreLeftAlone) {
    json array = json::array({1, 2});
    EXPECT_FALSE(repair_client_document(array).repaired);
    EXPECT_EQ(array, json::array({1, 2}));

    // Of the two objects with uuid a the first goes, while the number 3 and the bare string "a"
    // stay. The cart here is an object, not a list, so it is left as it is.
    json doc = json::parse(R"({"items": [3, {"uuid": "a"}, "a", {"uuid": "a"}], "cartOnlyItems": {"uuid": "a"}})");
    const DocumentRepair report = repair_client_document(doc);
    EXPECT_EQ(report.issues, std::vector<std::string>{"Removed 1 duplicate item(s) from the playlist"});
    EXPECT_EQ(doc["items"], json::parse(R"([3, "a", {"uuid": "a"}])"));

    // Cart items are checked against the playlist even without duplicates in it.
    json cart = json::parse(R"({"items": {"not": "array"}, "cartOnlyItems": [{"uuid": "a"}, {"uuid": "a"}]})");
    EXPECT_EQ(repair_client_document(cart).issues,
              std::vector<std::string>{"Removed 1 duplicate item(s) from the cart"});
}

TEST(RepairClientDocument, MistypedUuidRaisesTypeError) {
    // The exception reaches the caller instead of becoming an issue; read_legacy_project turns the
    // same fixture into an error text.
    json doc = test::read_project_fixture("broken/bad-item-types.vexor");
    EXPECT_THROW(repair_client_document(doc), json::type_error);
}

TEST(RepairClientDocument, DeepDuplicatesAreFoundWithoutRecursion) {
    // Two copies of one uuid at the bottom of a very deep chain of groups.
    json doc = {{"items", json::array()}};
    // Each list gets its single group before the pointer moves down, and no outer list grows
    // afterwards, so the pointer never dangles.
    json* list = &doc["items"];
    for (int i = 0; i < 100000; ++i) {
        list->push_back({{"type", "group"}, {"children", json::array()}});
        list = &list->back()["children"];
    }
    list->push_back({{"uuid", "same"}});
    list->push_back({{"uuid", "same"}});
    // The groups carry no uuid, so the one removal must come from the bottom list. Comparing whole
    // documents would recurse once per level in the library's operator==.
    EXPECT_EQ(repair_client_document(doc).issues,
              std::vector<std::string>{"Removed 1 duplicate item(s) from the playlist"});
}

TEST(UnixTimestampToIso, FormatsUtcWithZeroMilliseconds) {
    EXPECT_EQ(unix_timestamp_to_iso(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(unix_timestamp_to_iso(951782400), "2000-02-29T00:00:00.000Z");
    // The largest int64 lies some 292 billion years ahead, more than the int year of std::tm
    // holds.
    EXPECT_EQ(unix_timestamp_to_iso(std::numeric_limits<std::int64_t>::max()), "") << "beyond what gmtime breaks down";
}

}  // namespace
}  // namespace tavrosen::core::project_file
