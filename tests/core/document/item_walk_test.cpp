/*
 * Pins the order in which the items of a project document are reached, and which are passed over.
 * A walk takes each playlist item before its children and the cart items last, handing the
 * callback the item and its parent's uuid. The same tree is also read through index paths, a
 * search for the first audio item and a flat uuid list, which leave the cart out. Documents come
 * from a shared fixture, short JSON texts and a chain of groups too deep for recursion.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/item_walk.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using Visit = std::pair<std::string, std::string>;  // uuid, parent uuid

// Records the visits in call order. A missing uuid shows as ?, while one of another type makes
// value() throw through the walker to the test.
std::vector<Visit> walk(const json& doc) {
    std::vector<Visit> seen;
    for_each_item(doc, [&](const json& item, const std::string& parent) {
        seen.emplace_back(item.value("uuid", "?"), parent);
    });
    return seen;
}

// Groups nested n deep, an audio leaf at the bottom. Built without recursion.
json nested_groups(std::size_t depth) {
    json doc = {{"items", json::array()}};
    // Points at the innermost children list. It stays valid because an outer list gets no further
    // element once the pointer has moved below it.
    json* list = &doc["items"];
    for (std::size_t i = 0; i < depth; ++i) {
        std::string uuid = "g";
        uuid += std::to_string(i);
        list->push_back({{"uuid", uuid}, {"type", "group"}, {"children", json::array()}});
        list = &list->back()["children"];
    }
    list->push_back({{"uuid", "leaf"}, {"type", "audio"}});
    return doc;
}

TEST(ForEachItem, VisitsTheShowDepthFirstThenTheCart) {
    // An empty parent marks a top-level item; applause and airhorn come from the cart, after the
    // whole playlist.
    const std::vector<Visit> expected = {
        {"pre-show", ""},        {"house-music", "pre-show"}, {"welcome", "pre-show"},
        {"act-1", ""},           {"overture", "act-1"},       {"scene-1", "act-1"},
        {"storm", "scene-1"},    {"thunder-cues", "scene-1"}, {"thunder-1", "thunder-cues"},
        {"thunder-2", "thunder-cues"}, {"stage-note", "act-1"}, {"finale", ""},
        {"applause", ""},        {"airhorn", ""},
    };
    EXPECT_EQ(walk(test::read_project_fixture("show.vexor")), expected);
}

TEST(ForEachItem, SkipsNonObjectsAndNeverDescendsIntoCartGroups) {
    const json doc = json::parse(R"({
        "items": [17, "text", {"uuid": "g", "type": "group", "children": [null, {"uuid": "c"}]},
                  {"uuid": "leaf", "type": "note", "children": [{"uuid": "hidden"}]},
                  {"uuid": "bad-children", "type": "group", "children": {"uuid": "x"}}],
        "cartOnlyItems": [{"uuid": "cg", "type": "group", "children": [{"uuid": "cart-child"}]}, 3]})");
    // Null, numbers and strings are passed over without a visit. Children count only below a
    // playlist item of type group whose children are an array, so hidden, x and cart-child do not
    // appear, though the items holding them do.
    const std::vector<Visit> expected = {{"g", ""}, {"c", "g"}, {"leaf", ""}, {"bad-children", ""}, {"cg", ""}};
    EXPECT_EQ(walk(doc), expected);
    EXPECT_TRUE(walk(json::array()).empty());
    EXPECT_TRUE(walk(json::parse(R"({"items": {"uuid": "x"}})")).empty());
}

TEST(ForEachItem, CallbackMayEditTheItemAndStopTheWalk) {
    json doc = test::read_project_fixture("show.vexor");
    // Turning a group into a leaf before its children are reached hides them.
    for_each_item(doc, [](json& item, const std::string&) {
        if (item["uuid"] == "act-1") item["type"] = "note";
    });
    std::vector<std::string> order;
    for_each_item(doc, [&](json& item, const std::string&) {
        order.push_back(item["uuid"]);
        // A callback that returns false ends the walk. The third visit makes the size 3, so 3 < 3
        // is false and the order stops at welcome. The callbacks without a return value let the
        // walk run to its end.
        return order.size() < 3;
    });
    EXPECT_EQ(order, (std::vector<std::string>{"pre-show", "house-music", "welcome"}));
    std::size_t count = 0;
    for_each_item(doc, [&](json&, const std::string&) { ++count; });
    // The full walk makes 14 visits; 7 items lie below act-1, which leaves 7 with act-1 itself
    // still counted.
    EXPECT_EQ(count, 7u) << "act-1's subtree is no longer visited";
}

TEST(ForEachItem, MistypedTypeOrUuidRaisesTypeError) {
    EXPECT_THROW(walk(json::parse(R"({"items": [{"uuid": "a", "type": 5}]})")), json::type_error);
    // The walk helper's callback also reads the uuid as a string, so an exception raised there has
    // to pass through for_each_item.
    EXPECT_THROW(walk(json::parse(R"({"items": [{"uuid": 5, "type": "group", "children": []}]})")),
                 json::type_error);
}

TEST(ItemWalkers, DeepNestingNeverOverflowsTheStack) {
    // Far deeper than any recursion on an 8 MB stack survives.
    const json doc = nested_groups(200000);
    // 200000 groups and the leaf make 200001 visits, and the leaf is the single audio item.
    std::size_t visited = 0;
    for_each_item(doc, [&](const json&, const std::string&) { ++visited; });
    EXPECT_EQ(visited, 200001u);
    EXPECT_EQ(first_playable_item_uuid(doc), "leaf");
    EXPECT_EQ(flat_item_uuids(doc).size(), 200001u);
    EXPECT_EQ(flat_item_uuids(doc).back(), "leaf");
    // One zero picks each of the 200000 nested groups, and the last one picks the leaf.
    std::vector<int> path(200001, 0);
    EXPECT_EQ(resolve_index_path(doc, path), "leaf");
    // The library's own destructor is iterative; let it release the chain.
}

TEST(ResolveIndexPath, FollowsGroupsOnly) {
    const json show = test::read_project_fixture("show.vexor");
    const json odd = json::parse(R"({"items": [
        {"uuid": "a", "type": "audio"},
        {"uuid": "bad", "type": "group", "children": {"not": "array"}},
        "text",
        {"type": "audio"}]})");
    const struct {
        const char* name;
        // A reference, so show and odd must outlive the table.
        const json& doc;
        std::vector<int> path;
        std::string expected;
    } cases[] = {
        {"top level", show, {2}, "finale"},
        {"first child", show, {0, 0}, "house-music"},
        {"three groups deep", show, {1, 1, 1, 0}, "thunder-1"},
        {"a group itself", show, {1, 1}, "scene-1"},
        {"empty path", show, {}, ""},
        {"negative", show, {-1}, ""},
        {"past the end", show, {3}, ""},
        {"past the children", show, {0, 2}, ""},
        {"through an audio item", odd, {0, 0}, ""},
        {"children not an array", odd, {1, 0}, ""},
        {"element not an object", odd, {2}, ""},
        {"item without uuid", odd, {3}, ""},
    };
    // Each index but the last must lead into a group: 1, 1, 1, 0 goes act-1, scene-1,
    // thunder-cues, thunder-1. A path that leads nowhere and an item without uuid both give the
    // empty string, so a caller cannot tell them apart.
    for (const auto& c : cases) EXPECT_EQ(resolve_index_path(c.doc, c.path), c.expected) << c.name;
    EXPECT_EQ(resolve_index_path(json::object(), std::vector<int>{0}), "");
}

TEST(FirstPlayableItem, FollowsShowOrder) {
    const struct {
        const char* name;
        const char* document;
        const char* expected;
    } cases[] = {
        {"group child before top-level audio",
         R"({"items": [{"uuid": "g", "type": "group", "children": [{"uuid": "c", "type": "audio"}]},
                       {"uuid": "top", "type": "audio"}]})", "c"},
        {"top-level audio without uuid ends the search",
         R"({"items": [{"type": "audio"}, {"uuid": "later", "type": "audio"}]})", ""},
        {"grouped audio without uuid lets the search go on after the group",
         R"({"items": [{"uuid": "g", "type": "group", "children": [{"type": "audio"}, {"uuid": "x", "type": "audio"}]},
                       {"uuid": "after", "type": "audio"}]})", "after"},
        {"empty and non-array children are passed over",
         R"({"items": [{"uuid": "g", "type": "group", "children": []}, {"uuid": "h", "type": "group", "children": 3},
                       {"uuid": "a", "type": "audio"}]})", "a"},
        {"cart only does not count",
         R"({"items": [{"uuid": "n", "type": "note"}], "cartOnlyItems": [{"uuid": "c", "type": "audio"}]})", ""},
        {"no items", R"({})", ""},
    };
    // An audio item without uuid acts differently by level. At the top it ends the search with an
    // empty result; inside a group it ends just that group, so x is passed over and after is
    // found.
    for (const auto& c : cases) EXPECT_EQ(first_playable_item_uuid(json::parse(c.document)), c.expected) << c.name;
    EXPECT_EQ(first_playable_item_uuid(test::read_project_fixture("show.vexor")), "house-music");
}

TEST(FlatItemUuids, PreOrderOverTheShowOnly) {
    const json doc = json::parse(R"({"items": [
        {"uuid": "g", "type": "group", "children": [{"uuid": "c1", "type": "audio"}, {"uuid": "c2", "type": "audio"}]},
        {"uuid": "a", "type": "audio"}, {"type": "audio"}, {"uuid": "", "type": "audio"}],
        "cartOnlyItems": [{"uuid": "cart", "type": "audio"}]})");
    // The audio items with a missing and an empty uuid are left out, so a position in this list
    // need not match one in the document.
    EXPECT_EQ(flat_item_uuids(doc), (std::vector<std::string>{"g", "c1", "c2", "a"}));
    EXPECT_EQ(flat_item_uuids(test::read_project_fixture("show.vexor")),
              (std::vector<std::string>{"pre-show", "house-music", "welcome", "act-1", "overture", "scene-1", "storm",
                                        "thunder-cues", "thunder-1", "thunder-2", "stage-note", "finale"}));
}

}  // namespace
}  // namespace tavrosen::core
