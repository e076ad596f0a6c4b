/*
 * Pins down how migrate_legacy_cart_to_one_shots folds old slot bindings, cart-only items and
 * marked tree items into cartOnlyItems, where each result carries an order and a matching index.
 * Documents come from inline JSON or fixtures, are migrated in place, and are then compared whole
 * or through the uuid and order lists the helpers pull out. The bool result tells whether there
 * was anything to migrate, so no-op input and second runs are tested as well. Further tests call
 * the uuid generator directly, feed mistyped members, and stop a migration through the shared
 * shutdown flag.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/shutdown_flag.h"
#include "core/document/one_shot_migration.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// A fatal ASSERT needs a function returning void, so this one can only EXPECT: a migration that
// reports no change is logged with its text and the test goes on with the document as it stands.
json migrated(const char* text) {
    json doc = json::parse(text);
    EXPECT_TRUE(migrate_legacy_cart_to_one_shots(doc)) << text;
    return doc;
}

// A missing uuid is listed as "", which keeps positions aligned with the list. An element that is
// no object would make value() throw, so stray entries such as 1 or null must already have been
// dropped by the migration.
std::vector<std::string> uuids_of(const json& list) {
    std::vector<std::string> uuids;
    for (const json& item : list) uuids.push_back(item.value("uuid", ""));
    return uuids;
}

// The const operator[] does not insert: both keys have to exist, so this is for lists that have
// already been migrated.
std::vector<int> orders_of(const json& list) {
    std::vector<int> orders;
    for (const json& item : list) orders.push_back(item["oneShot"]["order"]);
    return orders;
}

TEST(OneShotMigration, GoldenOutputForEveryKindOfBinding) {
    json doc = test::read_project_fixture("broken/cart-bindings.vexor");
    ASSERT_TRUE(migrate_legacy_cart_to_one_shots(doc));
    EXPECT_EQ(doc, test::read_project_fixture("broken/cart-bindings.migrated.json"));
}

TEST(OneShotMigration, RunningItTwiceChangesNothingTheSecondTime) {
    for (const char* name : {"broken/cart-bindings.vexor", "legacy.tavrosen", "show.vexor"}) {
        json doc = test::read_project_fixture(name);
        ASSERT_TRUE(migrate_legacy_cart_to_one_shots(doc)) << name;
        // Taken after the first run, because a false result alone would not reveal a second run
        // that rewrites something silently.
        const json once = doc;
        EXPECT_FALSE(migrate_legacy_cart_to_one_shots(doc)) << name;
        EXPECT_EQ(doc, once) << name;
    }
}

TEST(OneShotMigration, LeavesDocumentsThatNeedNothingUntouched) {
    // Each row resembles legacy data but gives nothing to do: an entry with order 9 is neither
    // renumbered nor given an index, a oneShot on a note does not mark it, a oneShot that is no
    // object does not count, and cartItems as an object is not read as bindings. An array at the
    // root is left alone too, without an exception.
    const char* untouched[] = {
        R"({"cartOnlyItems": [{"uuid": "a", "oneShot": {"order": 9}}], "cartItems": [], "items": [{"uuid": "x"}]})",
        R"({"items": [{"uuid": "g", "type": "group", "children": [{"uuid": "n", "type": "note", "oneShot": {}}]}]})",
        R"({"items": [{"uuid": "a", "type": "audio", "oneShot": "not an object"}]})",
        R"({"cartItems": {"0": "x"}, "cartOnlyItems": []})",
        R"({})",
        R"([1, 2])",
    };
    for (const char* text : untouched) {
        json doc = json::parse(text);
        EXPECT_FALSE(migrate_legacy_cart_to_one_shots(doc)) << text;
        EXPECT_EQ(doc, json::parse(text)) << text;
    }
}

TEST(OneShotMigration, BindingsToThePlaylistAndTheCart) {
    // Slot 0 to a playlist item, slot 3 to an unmarked cart-only item with a hotkey.
    const json doc = migrated(R"({
        "items": [{"uuid": "u1", "type": "audio", "oneShot": {"order": 7}}],
        "cartItems": [{"slot": 3, "itemUuid": "c1"}, {"slot": 0, "itemUuid": "u1"}],
        "cartSlotKeys": {"3": {"key": "K"}},
        "cartOnlyItems": [{"uuid": "c1", "type": "audio"}]})");
    // The bindings name slot 3 first, yet the result comes in slot order. u1 lives in the
    // playlist, so it is copied under a new uuid with sourceUuid pointing back, and slot 0 wins
    // over its own order 7. c1 is already cart-only, so it keeps its uuid and takes over the key
    // stored for slot 3.
    EXPECT_EQ(doc["cartOnlyItems"], json::parse(R"([
        {"uuid": "u1-one-shot", "type": "audio", "index": [-1, 0],
         "oneShot": {"order": 0, "retrigger": "restart", "sourceUuid": "u1"}},
        {"uuid": "c1", "type": "audio", "index": [-1, 3],
         "oneShot": {"order": 3, "retrigger": "restart", "hotkey": {"key": "K"}}}])"));
    // The original stays in the playlist but loses its oneShot mark; left in place, the mark would
    // have the next run copy the item again.
    EXPECT_EQ(doc["items"], json::parse(R"([{"uuid": "u1", "type": "audio", "index": [0]}])"));
    EXPECT_EQ(doc["cartItems"], json::array());
    EXPECT_EQ(doc["cartSlotKeys"], json::object());
}

TEST(OneShotMigration, FreeOrdersAndUniqueness) {
    // An unbound item without an order goes one past the highest bound slot, even if that binding
    // finds nothing to place: slot 6 gives 7, and a bound group in slot 2 gives 3. One past
    // 2147483647 no longer fits an int, so there the item gets 0.
    const struct {
        const char* name;
        const char* document;
        std::vector<std::string> uuids;
        std::vector<int> orders;
    } cases[] = {
        {"invalid bindings move nothing",
         R"({"cartItems": [{"slot": -1, "itemUuid": "a"}, {"slot": 4, "itemUuid": ""}],
             "cartOnlyItems": [{"uuid": "a"}]})",
         {"a"}, {0}},
        {"a binding to nothing still moves the next free order",
         R"({"cartItems": [{"slot": 6, "itemUuid": "ghost"}], "cartOnlyItems": [{"uuid": "a"}]})", {"a"}, {7}},
        {"the largest slot moves the next free order beyond every valid one",
         R"({"cartItems": [{"slot": 2147483647, "itemUuid": "ghost"}], "cartOnlyItems": [{"uuid": "a"}]})", {"a"},
         {0}},
        {"one playlist item in two slots",
         R"({"items": [{"uuid": "u", "type": "audio"}],
             "cartItems": [{"slot": 2, "itemUuid": "u"}, {"slot": 1, "itemUuid": "u"}]})",
         {"u-one-shot", "u-one-shot-2"}, {1, 2}},
        {"copies never collide with existing uuids",
         R"({"items": [{"uuid": "u", "type": "audio"}, {"uuid": "u-one-shot", "type": "audio"}],
             "cartItems": [{"slot": 0, "itemUuid": "u"}]})",
         {"u-one-shot-2"}, {0}},
        {"two marked one-shots of order 0",
         R"({"cartOnlyItems": [{"uuid": "a", "oneShot": {"order": 0}}, {"uuid": "b", "oneShot": {"order": 0}}, 1]})",
         {"a", "b"}, {0, 1}},
        {"orders out of range take the lowest free, earlier elements first",
         R"({"cartOnlyItems": [{"uuid": "a", "oneShot": {"order": 256}}, {"uuid": "b", "oneShot": {"order": -5}},
                               {"uuid": "c", "oneShot": {"order": 1}}, {"uuid": "d"}]})",
         {"a", "b", "c", "d"}, {0, 1, 2, 3}},
        {"a valid order is kept when nothing took it",
         R"({"cartOnlyItems": [{"uuid": "a", "oneShot": {"order": 255}}, {"uuid": "b", "oneShot": {"order": 3.7}}, null]})",
         {"a", "b"}, {255, 3}},
        {"a marked one-shot takes its binding's slot",
         R"({"cartItems": [{"slot": 9, "itemUuid": "m"}], "cartOnlyItems": [{"uuid": "m", "oneShot": {"order": 2}}]})",
         {"m"}, {9}},
        {"a bound group is not copied",
         R"({"items": [{"uuid": "g", "type": "group", "children": []}],
             "cartItems": [{"slot": 2, "itemUuid": "g"}], "cartOnlyItems": [{"uuid": "z"}]})",
         {"z"}, {3}},
        {"a legacy cart item named in the tree stays out",
         R"({"items": [{"uuid": "n", "type": "note"}], "cartOnlyItems": [{"uuid": "n"}, {"uuid": "k"}]})",
         {"k"}, {0}},
        {"a legacy cart item is placed once",
         R"({"cartItems": [{"slot": 1, "itemUuid": "c"}, {"slot": 4, "itemUuid": "c"}], "cartOnlyItems": [{"uuid": "c"}]})",
         {"c"}, {1}},
        {"marked tree items are copied after the bindings",
         R"({"items": [{"uuid": "g", "type": "group", "children": [{"uuid": "t", "type": "audio", "oneShot": {"order": 0}}]}],
             "cartOnlyItems": [{"uuid": "a", "oneShot": {"order": 0}}]})",
         {"a", "t-one-shot"}, {0, 1}},
        {"an item without uuid in the tree",
         R"({"items": [{"type": "audio", "oneShot": {}}]})", {"one-shot"}, {0}},
    };
    // Own orders are settled in list order and count only from 0 to 255. In the out-of-range row,
    // 256 becomes 0 and -5 becomes 1; c's valid 1 is then gone, so it gets 2, and d follows with
    // 3. A fraction is cut off, 3.7 to 3.
    for (const auto& c : cases) {
        const json doc = migrated(c.document);
        EXPECT_EQ(uuids_of(doc["cartOnlyItems"]), c.uuids) << c.name;
        EXPECT_EQ(orders_of(doc["cartOnlyItems"]), c.orders) << c.name;
        // The index has to repeat the final order behind the -1, so an entry that was renumbered
        // while keeping its former index would fail here.
        for (const json& one_shot : doc["cartOnlyItems"])
            EXPECT_EQ(one_shot["index"], json::array({-1, one_shot["oneShot"]["order"]})) << c.name;
    }
}

TEST(OneShotMigration, LegacyFixtureBecomesOneShots) {
    json doc = test::read_project_fixture("legacy.tavrosen");
    ASSERT_TRUE(migrate_legacy_cart_to_one_shots(doc));
    // slot 0: copy of the playlist intro; slot 2: the cart-only slapstick;
    // then the unbound doorbell; then the tree's marked "boo".
    EXPECT_EQ(uuids_of(doc["cartOnlyItems"]),
              (std::vector<std::string>{"intro-one-shot", "slapstick", "doorbell", "boo-one-shot"}));
    // List position and order are independent: doorbell gets 3, one past the highest bound slot 2,
    // while the boo copy is placed last and still holds order 1.
    EXPECT_EQ(orders_of(doc["cartOnlyItems"]), (std::vector<int>{0, 2, 3, 1}));
    EXPECT_EQ(doc["cartOnlyItems"][0]["oneShot"]["hotkey"], json::parse(R"({"key": "1", "modifiers": []})"));
    EXPECT_EQ(doc["cartOnlyItems"][3]["oneShot"]["retrigger"], "overlap");
    EXPECT_EQ(doc["cartOnlyItems"][3]["oneShot"]["sourceUuid"], "boo");
    EXPECT_FALSE(doc["items"][1]["children"][0].contains("oneShot"));
    // An index is the path of zero-based positions from the root: the second child of the second
    // item.
    EXPECT_EQ(doc["items"][1]["children"][1]["index"], json::parse("[1, 1]"));
}

TEST(OneShotMigration, MistypedMembersRaiseTypeErrors) {
    // A container of the wrong shape may be ignored, but a mistyped scalar in an entry that is
    // read has to throw: the string "3" is not converted to slot 3, nor the number 5 to a uuid.
    const char* bad[] = {
        R"({"cartItems": [{"slot": "3", "itemUuid": "a"}]})",
        R"({"cartItems": [{"slot": 3, "itemUuid": 5}]})",
        R"({"cartOnlyItems": [{"uuid": 5}]})",
        R"({"cartOnlyItems": [{"uuid": "a", "oneShot": {"order": "first"}}], "cartItems": [{"slot": 0, "itemUuid": "b"}]})",
        R"({"items": [{"uuid": "a", "type": 3}], "cartItems": [{"slot": 0, "itemUuid": "a"}]})",
    };
    for (const char* text : bad) {
        json doc = json::parse(text);
        EXPECT_THROW(migrate_legacy_cart_to_one_shots(doc), json::type_error) << text;
    }
}

TEST(OneShotMigrationDetail, IndependentUuidCounts) {
    one_shot_migration_detail::UuidSet used{"u1-one-shot", "u1-one-shot-2"};
    EXPECT_EQ(one_shot_migration_detail::independent_uuid("u1", used), "u1-one-shot-3");
    EXPECT_EQ(one_shot_migration_detail::independent_uuid("u1", used), "u1-one-shot-4");
    // An empty base gets no leading hyphen, which is also how a tree item without a uuid ends up
    // as "one-shot".
    EXPECT_EQ(one_shot_migration_detail::independent_uuid("", used), "one-shot");
    // Two seeded names plus three handed out. The function records each result in the set itself,
    // which is why the second call for u1 moved on to 4.
    EXPECT_EQ(used.size(), 5u);
}

// A cart wall of one sound: every copy gets the next free number, also
// past numbers the tree already holds, and none collides.
TEST(OneShotMigration, ThousandsOfSlotsOfOneItemGetDistinctUuidsInTurn) {
    constexpr int kSlots = 20000;
    json doc = {{"items", json::array({{{"uuid", "u1"}, {"type", "audio"}},
                                       {{"uuid", "u1-one-shot-3"}, {"type", "audio"}},
                                       {{"uuid", "u1-one-shot-7"}, {"type", "audio"}}})},
                {"cartItems", json::array()}};
    for (int slot = 0; slot < kSlots; ++slot) doc["cartItems"].push_back({{"slot", slot}, {"itemUuid", "u1"}});
    ASSERT_TRUE(migrate_legacy_cart_to_one_shots(doc));
    const std::vector<std::string> uuids = uuids_of(doc["cartOnlyItems"]);
    ASSERT_EQ(uuids.size(), static_cast<std::size_t>(kSlots));
    EXPECT_EQ(std::vector<std::string>(uuids.begin(), uuids.begin() + 6),
              (std::vector<std::string>{"u1-one-shot", "u1-one-shot-2", "u1-one-shot-4", "u1-one-shot-5",
                                        "u1-one-shot-6", "u1-one-shot-8"}));
    // The plain name counts as number 1 and the tree already holds 3 and 7, so the last of 20000
    // copies is number 20002.
    EXPECT_EQ(uuids.back(), "u1-one-shot-" + std::to_string(kSlots + 2));
    EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size());
    // A binding's slot is kept as the order even at 19999; the ceiling of 255 applies to an item's
    // own order.
    EXPECT_EQ(orders_of(doc["cartOnlyItems"])[kSlots - 1], kSlots - 1);
}

TEST(OneShotMigration, GivesUpWhenTheProcessIsStopping) {
    json doc = {{"items", json::array({{{"uuid", "u1"}, {"type", "audio"}}})}, {"cartItems", json::array()}};
    for (int slot = 0; slot < 5000; ++slot) doc["cartItems"].push_back({{"slot", slot}, {"itemUuid", "u1"}});
    request_shutdown();
    // Stopping is an exception rather than false, since false already means that nothing needed
    // migrating.
    EXPECT_THROW(migrate_legacy_cart_to_one_shots(doc), ShutdownInProgress);
    // The flag is shared by the whole process, so leaving it set would reach tests that run later.
    // EXPECT_THROW is not fatal, so this line runs even when the expectation fails.
    clear_shutdown_request();
}

TEST(OneShotMigrationDetail, IndependentUuidResumesPerBase) {
    one_shot_migration_detail::UuidSet used{"a-one-shot", "a-one-shot-2", "b-one-shot-2"};
    one_shot_migration_detail::NextSuffix next;
    // A braced list evaluates its elements from left to right, which these calls rely on, as each
    // changes used and next for the following ones. Base a finds its first two names taken and
    // gets 3, b gets its plain name and then skips 2 for 3, and a resumes at 4.
    const std::vector<std::string> got = {
        one_shot_migration_detail::independent_uuid("a", used, next),
        one_shot_migration_detail::independent_uuid("b", used, next),
        one_shot_migration_detail::independent_uuid("b", used, next),
        one_shot_migration_detail::independent_uuid("a", used, next),
    };
    EXPECT_EQ(got, (std::vector<std::string>{"a-one-shot-3", "b-one-shot", "b-one-shot-3", "a-one-shot-4"}));
}

}  // namespace
}  // namespace tavrosen::core
