// Operator state and its announcements: selection, show mode, locale and the
// armed next item, with the exact objects the callbacks receive and how often.
// ShowControl runs on its own: the show's data and a fake of the document part.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/operator_events.h"
#include "support/audio_engine_null.h"
#include "support/core_show_control_fake.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// No file is named, because the tests in this fixture only look uuids up and never play anything.
json item(const std::string& uuid) { return {{"type", "audio"}, {"uuid", uuid}}; }

// The children become a JSON array in the order given, and that order decides where each child
// stands when the selection steps through the show.
json group(const std::string& uuid, std::vector<json> children) {
    return {{"type", "group"}, {"uuid", uuid}, {"children", std::move(children)}};
}

// Shared setup for the operator tests: both callbacks record into vectors, so a test can check
// what was announced, in which order and how often. The show starts without items; tests that look
// uuids up call load_show first.
class OperatorState : public ::testing::Test {
protected:
    // Members are built in declaration order, which this list relies on: the engine exists before
    // lone takes it, and lone before show refers to its control. Keep that order when adding
    // members.
    OperatorState() : lone(*engine.engine), show(lone.control) {
        show.set_ui_state_broadcaster([this](const json& event) { ui.push_back(event); });
        show.set_next_item_broadcaster([this](const std::string& uuid) { arms.push_back(uuid); });
    }
    // A = 0, G = 1 (G1 = 2, G2 = 3), B = 4, C = 5 in the show's item list;
    // X only in the cart.
    void load_show() {
        lone.edit_document([](json& doc) {
            doc["items"] = {item("A"), group("G", {item("G1"), item("G2")}), item("B"), item("C")};
            doc["cartOnlyItems"] = {item("X")};
        });
    }

    test::NullEngine engine;
    test::LoneShow lone;
    ShowControl& show;
    // Holds the UI events since the last clear. Tests clear it after their own setup calls, so
    // that only the call under test is counted.
    std::vector<json> ui;
    std::vector<std::string> arms;
};

// The selection is plain stored text: setting it compares with the old value and checks the
// length, but not whether such an item exists. The empty string is an ordinary value that clears
// it and is announced like the others.
TEST_F(OperatorState, SelectionAnnouncesEachChangeOnce) {
    using Change = ShowControl::SelectionChange;
    EXPECT_EQ(show.set_selected_item("anything"), Change::Changed);  // not looked up
    EXPECT_EQ(show.set_selected_item("anything"), Change::Unchanged);
    EXPECT_EQ(show.set_selected_item(""), Change::Changed);
    EXPECT_EQ(show.selected_item_uuid(), "");
    ASSERT_EQ(ui.size(), 2u);
    // The JSON library sorts object keys by default, so the dumped text doesn't depend on the
    // order in which the fields were set.
    EXPECT_EQ(ui[0].dump(), R"({"itemUuid":"anything","op":"selection_changed","type":"doc_patch"})");
    EXPECT_EQ(ui[1].dump(), R"({"itemUuid":"","op":"selection_changed","type":"doc_patch"})");

    // A uuid is at most 128 bytes: longer is refused, not stored, not sent.
    EXPECT_EQ(show.set_selected_item(std::string(128, 'u')), Change::Changed);
    EXPECT_EQ(show.set_selected_item(std::string(129, 'u')), Change::TooLong);
    EXPECT_EQ(show.selected_item_uuid(), std::string(128, 'u'));
    // Two events from above plus the one for the 128-byte uuid; the refused uuid added none.
    EXPECT_EQ(ui.size(), 3u);
}

// The step starts from the selected item's index, or else from the highest index among the
// anchors, adds delta and clamps to the list, here 0 to 5. Only when neither is found does the
// first item win without delta being applied.
TEST_F(OperatorState, StepSelectionMovesThroughTheShowInOrder) {
    struct Case {
        const char* name;
        std::string selected;
        std::vector<std::string> anchors;
        std::int32_t delta;
        std::string expected;
    };
    // Worked through: C is 5, and 5 + 1 is held at 5; G is 1, and 1 - 5 is held at 0, which is A.
    // With G1 = 2 and B = 4 as anchors the base is 4 in either order, so delta 1 gives C. The
    // stale selection falls back to G2 = 3, and 3 - 1 is G1.
    const Case cases[] = {
        {"down from the first", "A", {}, 1, "G"},
        {"into a group's children", "G", {}, 2, "G2"},
        {"past the last stays on the last", "C", {}, 1, "C"},
        {"far up from the second reaches the first", "G", {}, -5, "A"},
        {"no selection: after the anchor furthest down", "", {"G1", "B"}, 1, "C"},
        {"no selection: the anchor itself with delta 0", "", {"B", "G1"}, 0, "B"},
        {"a stale selection counts as none", "gone", {"G2"}, -1, "G1"},
        {"no anchor in the list: the first, whatever delta", "", {"X", "nowhere"}, 3, "A"},
        {"cart-only items are not in the list", "X", {}, 2, "A"},
        {"huge deltas clamp", "B", {}, INT32_MIN, "A"},
    };
    load_show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lone.edit_document([](json&) {});
        // Works for "gone" and "X" too, since setting a selection looks nothing up. The clear that
        // follows drops this call's own event.
        show.set_selected_item(c.selected);
        ui.clear();
        EXPECT_EQ(show.step_selection(c.delta, c.anchors), c.expected);
        EXPECT_EQ(show.selected_item_uuid(), c.expected);
        // Announced only when the selection moved.
        EXPECT_EQ(ui.size(), c.selected == c.expected ? 0u : 1u);
    }
}

// Without items there is nothing to land on: the empty result reports that, while the old
// selection stays stored even though it names no item.
TEST_F(OperatorState, StepSelectionOnAnEmptyShowChangesNothing) {
    show.set_selected_item("A");
    ui.clear();
    EXPECT_EQ(show.step_selection(1, {"A"}), "");
    EXPECT_EQ(show.selected_item_uuid(), "A");
    EXPECT_TRUE(ui.empty());
}

// Setting an equal value is silent, whereas a toggle changes the value each time and returns the
// new one. The five calls that change or repeat the mode give four events: on, (repeat), off, on,
// off.
TEST_F(OperatorState, ShowModeAnnouncesChangesAndEveryToggle) {
    show.set_show_mode(true);
    show.set_show_mode(true);
    EXPECT_TRUE(show.show_mode());
    EXPECT_FALSE(show.toggle_show_mode());
    EXPECT_TRUE(show.toggle_show_mode());
    show.set_show_mode(false);
    ASSERT_EQ(ui.size(), 4u);
    EXPECT_EQ(ui[0].dump(), R"({"enabled":true,"op":"show_mode_changed","type":"doc_patch"})");
    EXPECT_EQ(ui[1].dump(), R"({"enabled":false,"op":"show_mode_changed","type":"doc_patch"})");
    EXPECT_EQ(ui[2]["enabled"], true);
    EXPECT_EQ(ui[3]["enabled"], false);
}

TEST_F(OperatorState, LocaleTakesBoundedPrintableText) {
    struct Case {
        std::string locale;
        bool accepted;
    };
    // The check is for control characters, not for language tag syntax, so "fr CA" passes. Refused
    // are bytes below 0x20, 0x7f, and U+0080 to U+009F, which UTF-8 writes as c2 80 to c2 9f; c2
    // a0 is the first character past that range and passes. The entry with a zero byte gives its
    // length, as the string would otherwise end at "de" and be accepted.
    const Case cases[] = {
        {"de", true},           {"pt-BR", true},      {"pt_BR", true},         {"zh-Hant-TW", true},
        {"es-419", true},       {"x-private", true},  {"en_US.UTF-8", true},   {"fr CA", true},
        {"d\xc3\xa9", true},    {"e", true},          {"<script>", true},      {"\xc2\xa0", true},
        {"de\n", false},        {"\tde", false},      {"de\x7f", false},       {std::string("de\0x", 4), false},
        {"de\xc2\x85", false},  {"\xc2\x9f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.locale));
        // Each case starts from "en", which is not among the cases, so an accepted locale is
        // always a change and a refused one must leave "en" behind.
        show.set_ui_locale("en");
        ui.clear();
        EXPECT_EQ(show.set_ui_locale(c.locale), c.accepted);
        EXPECT_EQ(show.ui_locale(), c.accepted ? c.locale : "en");
        ASSERT_EQ(ui.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(ui[0], (json{{"type", "doc_patch"}, {"op", "locale_changed"}, {"locale", c.locale}}));
        }
    }

    // 64 bytes is the bound.
    const std::string longest = "en-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcdefg";
    // Guards the literal itself: 2 + 6 * 9 + 8 = 64 bytes, so one more byte is the first length
    // refused.
    ASSERT_EQ(longest.size(), 64u);
    EXPECT_TRUE(show.set_ui_locale(longest));
    EXPECT_FALSE(show.set_ui_locale(longest + "b"));
    EXPECT_EQ(show.ui_locale(), longest);

    // Empty or unchanged: nothing happens.
    ui.clear();
    // True here means not refused, rather than changed: an empty locale keeps the stored one.
    EXPECT_TRUE(show.set_ui_locale(""));
    EXPECT_TRUE(show.set_ui_locale(longest));
    EXPECT_EQ(show.ui_locale(), longest);
    EXPECT_TRUE(ui.empty());
}

// Unlike the selection, an arm must name an item of the show or the cart. A refused uuid leaves
// the earlier arm in place, and the empty string disarms, which is announced once.
TEST_F(OperatorState, ArmingAnnouncesChangesOfTheArmedItemOnly) {
    load_show();
    EXPECT_FALSE(show.set_next_item_override("nowhere", true));
    EXPECT_FALSE(show.set_next_item_override(std::string(129, 'B'), true));
    EXPECT_TRUE(arms.empty());

    EXPECT_TRUE(show.set_next_item_override("B", true));
    EXPECT_TRUE(show.set_next_item_override("B", false));  // flag stored, no second call
    EXPECT_TRUE(show.set_next_item_override("G2", true));  // any depth
    EXPECT_TRUE(show.set_next_item_override("X", true));   // cart-only
    EXPECT_FALSE(show.set_next_item_override("nowhere", true));
    EXPECT_EQ(show.next_item_override(), "X");
    EXPECT_TRUE(show.set_next_item_override("", true));
    EXPECT_TRUE(show.set_next_item_override("", true));
    EXPECT_EQ(arms, (std::vector<std::string>{"B", "G2", "X", ""}));
    EXPECT_EQ(show.next_item_override(), "");
}

// Passing {} stores an empty std::function, and calling one throws std::bad_function_call, so each
// announcement has to test for a callback first.
TEST_F(OperatorState, WithoutCallbacksTheStateStillChanges) {
    load_show();
    show.set_ui_state_broadcaster({});
    show.set_next_item_broadcaster({});
    EXPECT_EQ(show.set_selected_item("B"), ShowControl::SelectionChange::Changed);
    show.set_show_mode(true);
    EXPECT_TRUE(show.set_ui_locale("fr"));
    EXPECT_TRUE(show.set_next_item_override("C", true));
    EXPECT_EQ(show.selected_item_uuid(), "B");
    EXPECT_TRUE(show.show_mode());
    EXPECT_EQ(show.ui_locale(), "fr");
    EXPECT_EQ(show.next_item_override(), "C");
    EXPECT_TRUE(ui.empty());
    EXPECT_TRUE(arms.empty());
}

// The new value is stored before the callback runs, and the callback's exception reaches the
// caller. A throw therefore doesn't mean that the change was undone.
TEST_F(OperatorState, AThrowingCallbackLeavesTheNewStateStored) {
    load_show();
    show.set_ui_state_broadcaster([](const json&) { throw std::runtime_error("client gone"); });
    show.set_next_item_broadcaster([](const std::string&) { throw std::runtime_error("client gone"); });
    EXPECT_THROW(show.set_selected_item("B"), std::runtime_error);
    EXPECT_EQ(show.selected_item_uuid(), "B");
    EXPECT_THROW(show.set_show_mode(true), std::runtime_error);
    EXPECT_TRUE(show.show_mode());
    EXPECT_THROW(show.toggle_show_mode(), std::runtime_error);
    EXPECT_FALSE(show.show_mode());
    EXPECT_THROW(show.set_ui_locale("fr"), std::runtime_error);
    EXPECT_EQ(show.ui_locale(), "fr");
    // Steps from B, which was stored although its announcement threw: 4 + 1 is C.
    EXPECT_THROW(show.step_selection(1, {}), std::runtime_error);
    EXPECT_EQ(show.selected_item_uuid(), "C");
    EXPECT_THROW(show.set_next_item_override("A", true), std::runtime_error);
    EXPECT_EQ(show.next_item_override(), "A");
    // The state mutex was released before the call: everything still works.
    EXPECT_EQ(show.set_selected_item("C"), ShowControl::SelectionChange::Unchanged);
    // A is armed already, so only the flag changes and the throwing callback isn't called.
    EXPECT_TRUE(show.set_next_item_override("A", false));
}

// The playback errors' wire form: clients match these keys and texts.
TEST(OperatorEvents, PlaybackErrorObjects) {
    EXPECT_EQ(events::sequence_target_invalid(events::kStartTargetUnavailable, "a", "b").dump(),
              R"({"code":"sequence_target_invalid","item_uuid":"a","message":"Start action target was unavailable )"
              R"(or cyclic","target_uuid":"b","type":"playback_error"})");
    // An empty target stays in the object as "", so the key is present for a group end without a
    // target.
    EXPECT_EQ(events::sequence_target_invalid(events::kGroupEndTargetUnavailable, "g", "").dump(),
              R"({"code":"sequence_target_invalid","item_uuid":"g","message":"Group end target was unavailable",)"
              R"("target_uuid":"","type":"playback_error"})");
    EXPECT_EQ(events::decoder_read_failed("a", "cue-7", 1.5, -17).dump(),
              R"({"code":"decoder_read_failed","cue_id":"cue-7","decoder_result":-17,"item_uuid":"a",)"
              R"("playhead_seconds":1.5,"type":"playback_error"})");
}

}  // namespace
}  // namespace tavrosen::core
