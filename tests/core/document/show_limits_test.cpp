/*
 * Checks the counting of a show's items and cart items, where the cart count is what the cart will
 * hold once bindings and marked items have become one-shots. The first three tests compare each
 * prediction with a written number and then with a second count, taken from the migrated document
 * or from a copy with the binding or removal made by hand. The last two cover the type errors that
 * counting raises and the view of an item under a patch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/one_shot_migration.h"
#include "core/document/show_limits.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// The extra members are there first, so uuid and type overwrite any that a caller passes.
json audio(const std::string& uuid, json extra = json::object()) {
    extra["uuid"] = uuid;
    extra["type"] = "audio";
    return extra;
}
json memo(const std::string& uuid) { return {{"uuid", uuid}, {"type", "memo"}}; }
json one_shot(const std::string& uuid, int order) { return {{"uuid", uuid}, {"type", "audio"}, {"oneShot", {{"order", order}}}}; }
// A brace list becomes a JSON object only when each element is a pair that starts with a string,
// so {-1, slot} stays an array.
json binding(int slot, const std::string& uuid) { return {{"slot", slot}, {"itemUuid", uuid}, {"index", {-1, slot}}}; }

// The size a show opens with is the size of what the cart's migration makes
// of it: each row is counted, then migrated and counted again.
TEST(ShowSize, CountsTheShowAsItOpensAgain) {
    const json group = {{"uuid", "g"}, {"type", "group"}, {"children", {audio("a"), memo("m")}}};
    struct Case {
        const char* name;
        json items;
        json cart;
        json bindings;
        std::size_t items_count, cart_count;
    };
    // The cart count is the one-shots already there, plus one for each binding that lands on an
    // unmarked audio item of the show, plus one for each marked audio item. In the third case that
    // is c and the binding of a, so 2. In the last, the two marked items give 2 and the binding
    // adds nothing.
    const Case cases[] = {
        {"items and the children of groups", {group, memo("n")}, {one_shot("c", 0)}, json::array(), 4, 1},
        {"the children of an item that is no group", {{{"uuid", "x"}, {"type", "audio"}, {"children", {memo("y")}}}},
         json::array(), json::array(), 1, 0},
        {"a binding of a show's audio item becomes a one-shot", {group}, {one_shot("c", 0)}, {binding(3, "a")}, 3, 2},
        {"each binding of it one", {group}, json::array(), {binding(3, "a"), binding(4, "a")}, 3, 2},
        {"a binding of a cart one-shot becomes none", {audio("c")}, {one_shot("c", 0)}, {binding(3, "c")}, 1, 1},
        {"nor one of an item that is no audio", {group}, json::array(), {binding(0, "m"), binding(1, "g")}, 3, 0},
        {"nor one of no item", {group}, json::array(), {binding(0, "nowhere")}, 3, 0},
        {"nor a binding without a slot", {group}, json::array(), {{{"itemUuid", "a"}}}, 3, 0},
        {"the first item of a uuid takes the binding", {memo("d"), audio("d")}, json::array(), {binding(0, "d")}, 2, 0},
        {"a marked audio item is copied", {audio("a", {{"oneShot", json::object()}}), memo("m")}, json::array(),
         json::array(), 2, 1},
        {"a marked memo is not", {{{"uuid", "m"}, {"type", "memo"}, {"oneShot", json::object()}}}, json::array(),
         json::array(), 1, 0},
        {"a marked item bound takes one copy", {audio("a", {{"oneShot", json::object()}})}, json::array(),
         {binding(0, "a")}, 1, 1},
        {"every marked item of one uuid", {audio("a", {{"oneShot", json::object()}}), audio("a", {{"oneShot", json::object()}})},
         json::array(), {binding(0, "a")}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = {{"items", c.items}, {"cartOnlyItems", c.cart}, {"cartItems", c.bindings}};
        const ShowSize size = show_size(doc);
        EXPECT_EQ(size.items, c.items_count);
        EXPECT_EQ(size.cart_items, c.cart_count);
        // The migration rewrites doc in place, so the first count has to be taken before it.
        // Marked items are copied to the cart and not moved, which is why the item count stays the
        // same.
        migrate_legacy_cart_to_one_shots(doc);
        const ShowSize opened = show_size(doc);
        EXPECT_EQ(opened.items, c.items_count);
        EXPECT_EQ(opened.cart_items, c.cart_count) << doc["cartOnlyItems"].dump();
    }
}

// A binding about to be made is counted as the show with it made: the
// slot's bindings replaced by the new one.
TEST(ShowSize, ABindingAboutToBeMadeIsCountedAsMade) {
    const json doc = {{"items", {audio("a"), audio("b"), memo("m")}},
                      {"cartItems", {binding(0, "a"), binding(1, "a"), binding(1, "b")}}};
    struct Case {
        const char* name;
        int slot;
        std::string uuid;
        std::size_t cart_count;
    };
    // The document starts with three one-shots to come, two of them from slot 1. Binding slot 1 to
    // a drops both and adds one, which leaves slots 0 and 1 and gives 2. Binding slot 0 to the
    // memo leaves the two of slot 1, again 2, and binding slot 1 to nowhere leaves slot 0 alone,
    // 1.
    const Case cases[] = {
        {"a new slot", 2, "b", 4},
        {"a slot bound twice, bound again to one item", 1, "a", 2},
        {"to an item that becomes no one-shot", 0, "m", 2},
        {"to no item", 1, "nowhere", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show_size_with_binding(doc, c.slot, c.uuid).cart_items, c.cart_count);
        json bound = doc;
        json kept = json::array();
        for (const json& entry : bound["cartItems"])
            if (entry["slot"] != c.slot) kept.push_back(entry);
        kept.push_back(binding(c.slot, c.uuid));
        bound["cartItems"] = kept;
        EXPECT_EQ(show_size(bound).cart_items, c.cart_count);
    }
}

// A removal about to be made is counted as the show with it made: the item
// gone with what stands below it, and the bindings of its uuid; the first
// item of a bound uuid left takes the binding.
TEST(ShowSize, ARemovalAboutToBeMadeIsCountedAsMade) {
    const json group = {{"uuid", "g"}, {"type", "group"}, {"children", {memo("d"), audio("e")}}};
    // Uuid d belongs to two items, the memo in the group and the audio item after it. The memo
    // comes first in document order, so it takes slots 0 and 3 and no one-shot comes of them.
    const json doc = {{"items", {group, audio("d"), memo("m")}},
                      {"cartOnlyItems", {one_shot("c", 0)}},
                      {"cartItems", {binding(0, "d"), binding(1, "e"), binding(2, "c"), binding(3, "d")}}};
    ASSERT_EQ(show_size(doc).items, 5u);
    ASSERT_EQ(show_size(doc).cart_items, 2u) << "the one-shot, and e's; d's go to the memo";
    struct Case {
        const char* name;
        std::string place;  // of the item removed
        std::size_t items;
        std::size_t cart_items;
    };
    // With the group gone, the audio item d is the first of its uuid, and slots 0 and 3 each
    // become a one-shot; with c that makes 3, since e left with the group. Removing either d by
    // itself takes both bindings away and leaves c and e, 2.
    const Case cases[] = {
        {"a group, and the memo that took two bindings", "/items/0", 2, 3},
        {"the memo that took them, and its bindings", "/items/0/children/0", 4, 2},
        {"an audio item that took none", "/items/1", 4, 2},
        {"an item of no binding", "/items/2", 4, 2},
        {"a cart one-shot", "/cartOnlyItems/0", 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json::json_pointer place(c.place);
        // This refers into doc, not into the copy made below, so it stays valid when the item is
        // erased from that copy.
        const json& removed = doc.at(place);
        const ShowSize size = show_size_without(doc, removed);
        EXPECT_EQ(size.items, c.items);
        EXPECT_EQ(size.cart_items, c.cart_items);
        json without = doc;
        // The last token of the pointer is the array index as text. Erasing by a string key is for
        // objects and would throw on an array, hence the conversion.
        without.at(place.parent_pointer()).erase(std::stoul(place.back()));
        json kept = json::array();
        // Bindings of the removed item's own uuid go. Those of a removed group's children stay,
        // like e's in slot 1, and count for nothing because they find no item.
        for (const json& entry : without["cartItems"])
            if (entry["itemUuid"] != removed["uuid"]) kept.push_back(entry);
        without["cartItems"] = kept;
        EXPECT_EQ(show_size(without).items, c.items);
        EXPECT_EQ(show_size(without).cart_items, c.cart_items);
    }
}

// What opening reads with keyed reads, and could not read, raises the
// type error the load would.
TEST(ShowSize, AMemberOpeningCouldNotReadRaisesTheTypeError) {
    struct Case {
        const char* name;
        json doc;
        bool raises;
    };
    // A keyed read falls back on its default when the key is missing, not when the value has the
    // wrong type, so a null type raises too. The two cases of a cart order differ just by the
    // unmarked memo, which makes the cart one that still has to migrate.
    const Case cases[] = {
        {"a uuid that is a number", {{"items", {{{"uuid", 5}, {"type", "memo"}}}}}, true},
        {"a type that is null", {{"items", {{{"uuid", "a"}, {"type", nullptr}}}}}, true},
        {"in a group", {{"items", {{{"uuid", "g"}, {"type", "group"}, {"children", {{{"uuid", 1}}}}}}}}, true},
        {"below a cart group", {{"cartOnlyItems", {{{"uuid", "g"}, {"type", "group"}, {"children", {{{"uuid", 1}}}}}}}},
         true},
        {"a cart item's type", {{"cartOnlyItems", {{{"uuid", "c"}, {"type", 2}}}}}, true},
        {"a binding's slot", {{"cartItems", {{{"slot", "1"}, {"itemUuid", "a"}}}}}, true},
        {"a binding's uuid", {{"cartItems", {{{"slot", 1}, {"itemUuid", 2}}}}}, true},
        {"the order of a marked item the migration copies",
         {{"items", {audio("a", {{"oneShot", {{"order", "first"}}}})}}}, true},
        {"a cart order once the cart migrates",
         {{"cartOnlyItems", {{{"uuid", "c"}, {"oneShot", {{"order", "x"}}}}, memo("unmarked")}}}, true},
        // A migrated cart is not migrated again: its orders are not read.
        {"a cart order of a migrated cart", {{"cartOnlyItems", {{{"uuid", "c"}, {"oneShot", {{"order", "x"}}}}}}}, false},
        {"a memo's marker is not read", {{"items", {{{"uuid", "m"}, {"type", "memo"}, {"oneShot", {{"order", "x"}}}}}}},
         false},
        {"members nothing reads", {{"items", {{{"uuid", "a"}, {"type", "audio"}, {"volume", "loud"}}}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.raises) {
            EXPECT_THROW(show_size(c.doc), json::type_error);
        } else {
            EXPECT_NO_THROW(show_size(c.doc));
        }
    }
}

// An item as a patch leaves it: the patch's members, but never its uuid.
TEST(ShowSize, AnItemViewTakesThePatchsMembersButItsOwnUuid) {
    const json item = {{"uuid", "a"}, {"type", "audio"}, {"children", {memo("c")}}};
    const json patch = {{"uuid", "b"}, {"type", "group"}, {"oneShot", {{"order", 1}}}};
    const ItemView plain(item), patched(item, &patch);
    EXPECT_EQ(plain.type(), "audio");
    EXPECT_EQ(plain.group_children(), nullptr);
    EXPECT_EQ(plain.one_shot(), nullptr);
    EXPECT_EQ(patched.uuid(), "a");
    EXPECT_EQ(patched.type(), "group");
    ASSERT_NE(patched.group_children(), nullptr);
    // The patch turns the item into a group but brings no children, so the item's own are seen.
    // Without the patch the same children are hidden, because an audio item is no group.
    EXPECT_EQ(*patched.group_children(), item["children"]);
    EXPECT_FALSE(patched.children_from_patch());
    EXPECT_EQ(*patched.one_shot(), patch["oneShot"]);
}

}  // namespace
}  // namespace tavrosen::core
