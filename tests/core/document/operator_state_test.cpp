/*
 * Exercises OperatorState without a document or an engine: the armed item, the selection, show
 * mode and the locale. Whether an item exists is asked through a callable passed in with the call,
 * so the state holds only uuids and a stored arm can outlive its item. Setters report their
 * outcome, and length limits are tried both at the limit and one byte beyond. Arm and stepping
 * cases each start from a fresh state, while the locale cases share one and depend on their order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/document/operator_state.h"

namespace tavrosen::core {
namespace {

using Change = OperatorState::Change;

// Plays the item lookup. A test can erase a uuid between two calls, and the next call that
// receives the lookup then finds the item gone.
struct Items {
    std::set<std::string> uuids;
    bool operator()(const std::string& uuid) const { return uuids.count(uuid) != 0; }
};

TEST(OperatorStateAlone, AnArmNamingNoItemIsNone) {
    Items items{{"A", "B"}};
    OperatorState state;
    EXPECT_EQ(state.set_arm("A", true, items), Change::Changed);
    EXPECT_EQ(state.armed(items), "A");
    EXPECT_TRUE(state.arm_is_manual());
    // The item goes: the stored arm stays until disarmed, but counts as none.
    items.uuids.erase("A");
    EXPECT_EQ(state.arm(), "A");
    EXPECT_EQ(state.armed(items), "");
    EXPECT_TRUE(state.disarm_if_gone(items));
    EXPECT_EQ(state.arm(), "");
    EXPECT_FALSE(state.arm_is_manual());
    EXPECT_FALSE(state.disarm_if_gone(items));  // nothing armed: nothing to clear
}

TEST(OperatorStateAlone, ArmingRefusesWhatNamesNoItemAndReportsChanges) {
    // One item has a uuid of exactly the maximum length, so that arming the longest allowed name
    // also finds an item.
    const Items items{{"A", std::string(OperatorState::kMaxItemUuidBytes, 'x')}};
    const std::string too_long(OperatorState::kMaxItemUuidBytes + 1, 'x');
    struct Case {
        const char* name;
        std::string uuid;
        Change change;
        std::string armed_after;
    };
    const std::vector<Case> cases = {
        {"unknown", "Z", Change::Refused, "A"},
        {"too long", too_long, Change::Refused, "A"},
        {"longest allowed", std::string(OperatorState::kMaxItemUuidBytes, 'x'), Change::Changed,
         std::string(OperatorState::kMaxItemUuidBytes, 'x')},
        {"same again", "A", Change::Unchanged, "A"},
        {"disarm", "", Change::Changed, ""},
    };
    for (const Case& c : cases) {
        OperatorState state;
        ASSERT_EQ(state.set_arm("A", false, items), Change::Changed);
        // A is armed automatically first, then each case arms manually. Naming A again is
        // Unchanged although the manual flag differs, so the result speaks of the uuid alone; a
        // refusal leaves A armed, and an empty uuid disarms without needing an item.
        EXPECT_EQ(state.set_arm(c.uuid, true, items), c.change) << c.name;
        EXPECT_EQ(state.arm(), c.armed_after) << c.name;
        // An empty arm is never manual.
        if (c.armed_after.empty()) {
            EXPECT_FALSE(state.arm_is_manual()) << c.name;
        }
    }
}

TEST(OperatorStateAlone, DisarmIfClearsOnlyTheNamedArmAndSparesTheOperatorsOnRequest) {
    const Items items{{"A", "B"}};
    struct Case {
        const char* name;
        bool manual;
        std::string named;
        bool only_automatic;
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"automatic, named", false, "A", true, true},
        {"manual, only automatic", true, "A", true, false},
        {"manual, any", true, "A", false, true},
        {"another item", false, "B", false, false},
        {"empty name", false, "", false, false},
    };
    for (const Case& c : cases) {
        OperatorState state;
        ASSERT_EQ(state.set_arm("A", c.manual, items), Change::Changed);
        // Clears only if the name equals the armed uuid and, with only_automatic, the arm was not
        // manual. An empty name matches nothing while A is armed.
        EXPECT_EQ(state.disarm_if(c.named, c.only_automatic), c.cleared) << c.name;
        EXPECT_EQ(state.arm(), c.cleared ? "" : "A") << c.name;
    }
}

TEST(OperatorStateAlone, SelectionIsBoundedAndStepsThroughTheList) {
    OperatorState state;
    using Selection = OperatorState::SelectionChange;
    EXPECT_EQ(state.select(std::string(OperatorState::kMaxItemUuidBytes + 1, 's')), Selection::TooLong);
    EXPECT_EQ(state.select("ghost"), Selection::Changed);  // not looked up
    EXPECT_EQ(state.select("ghost"), Selection::Unchanged);

    const std::vector<std::string> list = {"I1", "I2", "I3", "I4"};
    struct Case {
        const char* name;
        std::string selection;
        std::vector<std::string> anchors;
        std::int32_t delta;
        std::string expected;
    };
    // Steps stop at the ends of the list: I3 plus 5 gives I4. A selection missing from the list
    // falls back to the last anchor that is in it, so I3 plus 1 gives I4. With no usable starting
    // point the result is the first entry itself, and the delta is not added.
    const std::vector<Case> cases = {
        {"forward", "I2", {}, 1, "I3"},
        {"back", "I2", {}, -1, "I1"},
        {"clamped at the end", "I3", {}, 5, "I4"},
        {"clamped at the start", "I2", {}, -5, "I1"},
        {"nothing selected: the first", "", {}, 1, "I1"},
        {"unknown selection: from the last anchor in the list", "ghost", {"I1", "nope", "I3"}, 1, "I4"},
        {"too long an anchor is ignored", "", {std::string(OperatorState::kMaxItemUuidBytes + 1, 'a')}, 1, "I1"},
    };
    for (const Case& c : cases) {
        OperatorState stepped;
        stepped.store_selection(c.selection);
        EXPECT_EQ(stepped.stepped_selection(c.delta, c.anchors, list), c.expected) << c.name;
        EXPECT_EQ(stepped.selection(), c.selection) << c.name;  // stepping stores nothing
    }
    // An empty list gives "", even though this state still has "ghost" selected.
    EXPECT_EQ(state.stepped_selection(1, {}, {}), "");
}

TEST(OperatorStateAlone, ShowModeAndLocale) {
    OperatorState state;
    EXPECT_FALSE(state.show_mode());
    EXPECT_FALSE(state.set_show_mode(false));
    EXPECT_TRUE(state.set_show_mode(true));
    // Toggling returns the mode it has switched to, not whether something changed: on becomes
    // false, then off becomes true.
    EXPECT_FALSE(state.toggle_show_mode());
    EXPECT_TRUE(state.toggle_show_mode());

    EXPECT_EQ(state.locale(), "en");
    struct Case {
        const char* name;
        std::string locale;
        Change change;
    };
    // The rows run in sequence on one state: "same" needs the row before it, and an empty locale
    // keeps de-CH instead of clearing it. The bytes c2 85 are UTF-8 for the control character
    // U+0085 and are refused, while c3 a9 is an accented letter and passes, so bytes above 7f are
    // not refused as such.
    const std::vector<Case> cases = {
        {"new", "de-CH", Change::Changed},
        {"same", "de-CH", Change::Unchanged},
        {"empty", "", Change::Unchanged},
        {"longest", std::string(OperatorState::kMaxLocaleBytes, 'l'), Change::Changed},
        {"too long", std::string(OperatorState::kMaxLocaleBytes + 1, 'l'), Change::Refused},
        {"C0 control", "fr\nFR", Change::Refused},
        {"DEL", "fr\x7f", Change::Refused},
        {"C1 control", "fr\xc2\x85", Change::Refused},
        {"non-ASCII text", "fr-\xc3\xa9", Change::Changed},
    };
    for (const Case& c : cases) EXPECT_EQ(state.set_locale(c.locale), c.change) << c.name;
    EXPECT_EQ(state.locale(), "fr-\xc3\xa9");
}

}  // namespace
}  // namespace tavrosen::core
