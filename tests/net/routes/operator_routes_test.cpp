// The operator-state routes over loopback HTTP on a real project state and
// the null backend: replies, failure texts and exactly the doc_patch each
// change pushes (none for what changes nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/routes/selection_anchors.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"
#include "support/net_show_server.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;
using test::body_of;

// The third field's name is a parameter because it differs by operation: itemUuid, enabled or
// locale.
json patch(const char* op, const char* key, const json& value) {
    return {{"type", "doc_patch"}, {"op", op}, {key, value}};
}
json selected(const char* uuid) { return patch("selection_changed", "itemUuid", uuid); }

// One request, its reply (the whole body, or the start of the error text)
// and the patch it pushes (null: none).
struct Row {
    const char* method;
    const char* path;
    // Owned text, so rows can hold bodies joined together at run time, such as the long locale
    // ones.
    std::string body;
    int status;
    std::string reply;
    json pushed;
};

// Rows run in order on one server and build on each other's state. A failing row does not stop the
// rest, so later failures may only be its echo.
void run_rows(test::EngineServer& server, test::DocPatchRecorder& patches, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const std::string what = std::string(row.method) + " " + row.path + " " + row.body;
        // Compared as a std::string, since == on two char pointers would compare addresses.
        const bool get = row.method == std::string("GET");
        const test::HttpResponse res =
            server.request(row.method, row.path, get ? std::nullopt : std::optional<std::string_view>(row.body));
        EXPECT_EQ(res.status, row.status) << what << ": " << res.body;
        if (row.status == 200) {
            // Exact text, so key order and spacing count too.
            EXPECT_EQ(res.body, row.reply) << what;
        } else {
            // A prefix match, which lets a row give just the parser's error tag. A reply with no
            // "error" reads as "" and fails.
            EXPECT_EQ(body_of(res).value("error", "").rfind(row.reply, 0), 0u) << what << ": " << res.body;
        }
        const std::vector<json> pushed = patches.take();
        // Both sides are whole arrays, so this checks count and content at once: a missing patch,
        // a second one or a changed field fails. Taking the patches on each row keeps them from
        // spilling into the next.
        EXPECT_EQ(json(pushed), row.pushed.is_null() ? json::array() : json::array({row.pushed})) << what;
    }
}

// A, B, group G of C and D in list order, and the cart-only K.
class OperatorRoutes : public ::testing::Test {
protected:
    // Runs after the members are built and before each test body. If the show does not load, the
    // ASSERT makes GoogleTest skip the body.
    void SetUp() override {
        const std::string tone = test::make_wav(dir_.path(), "tone.wav", 30.0, 1).string();
        // K is stored outside the main list, so a step cannot land on it: a large delta stops on
        // D. It can still be selected and armed by its uuid.
        const json cart = json::array({test::side_by_side_item("K", tone)});
        ASSERT_TRUE(test::load_show(server_, test::show_document(test::abgcd_items(tone), {{"cartOnlyItems", cart}})));
        // Drops whatever loading the show pushed, so that the first row is judged on its own
        // patches.
        patches_.take();
    }

    // Declared before the server so that it is destroyed after it: the folder with the wav file
    // stays until the server is gone.
    test::TempDir dir_;
    test::EngineServer server_{"Main Out"};
    // Has to follow server_, which its initializer uses.
    test::DocPatchRecorder patches_{server_};
};

TEST_F(OperatorRoutes, SelectionSteps) {
    const char* p = "/api/selection";
    // Has to stay longer than kMaxItemUuidBytes, or the row that expects a refusal would select
    // it.
    const std::string long_uuid(129, 'u');
    // The steps walk the flat order A, B, G, C, D: from B, 2 passes G and lands on C, and 5 more
    // stops on D. The smallest 32-bit delta stops on A in the same way. 10000000000 is a JSON
    // integer and is refused for its range, while 1e10 is a float, so it counts as no delta and
    // the missing itemUuid is reported. 4294967297 is 2^32 + 1 and would pass for a step of 1 if
    // cut. From the unknown "ghost", a delta of 3 gives A, not the fourth item.
    run_rows(server_, patches_,
             {
                 {"GET", p, "", 200, R"({"itemUuid":""})", nullptr},
                 // Nothing selected, nothing playing: the first item, no step.
                 {"POST", p, R"({"delta":-1})", 200, R"({"itemUuid":"A","ok":true})", selected("A")},
                 {"POST", p, R"({"delta":1})", 200, R"({"itemUuid":"B","ok":true})", selected("B")},
                 // A group, then its children.
                 {"POST", p, R"({"delta":2})", 200, R"({"itemUuid":"C","ok":true})", selected("C")},
                 {"POST", p, R"({"delta":5})", 200, R"({"itemUuid":"D","ok":true})", selected("D")},
                 // Clamped on the last item: nothing changes, nothing is pushed.
                 {"POST", p, R"({"delta":5})", 200, R"({"itemUuid":"D","ok":true})", nullptr},
                 {"POST", p, R"({"delta":-2147483648})", 200, R"({"itemUuid":"A","ok":true})", selected("A")},
                 {"POST", p, R"({"delta":0})", 400, "delta must be non-zero", nullptr},
                 // An integer delta wins over itemUuid; any other falls through to it.
                 {"POST", p, R"({"delta":1,"itemUuid":"D"})", 200, R"({"itemUuid":"B","ok":true})", selected("B")},
                 {"POST", p, R"({"delta":"x","itemUuid":"G"})", 200, R"({"itemUuid":"G","ok":true})", selected("G")},
                 {"POST", p, R"({"delta":1.5})", 400, R"(expected "itemUuid" or "delta")", nullptr},
                 {"POST", p, R"({"delta":1e10})", 400, R"(expected "itemUuid" or "delta")", nullptr},
                 // An integer beyond 32 bits is refused, not cut to its low bits.
                 {"POST", p, R"({"delta":10000000000})", 400, "delta is out of range", nullptr},
                 {"POST", p, R"({"delta":4294967297})", 400, "delta is out of range", nullptr},
                 {"POST", p, R"({"itemUuid":5})", 400, R"(expected "itemUuid" or "delta")", nullptr},
                 {"POST", p, "[1]", 400, R"(expected "itemUuid" or "delta")", nullptr},
                 {"POST", p, "", 400, R"(expected "itemUuid" or "delta")", nullptr},
                 {"POST", p, "abc", 400, "[json.exception.parse_error.101]", nullptr},
                 {"GET", p, "", 200, R"({"itemUuid":"G"})", nullptr},
                 // Stored without a look-up; a step from there starts at the top.
                 {"POST", p, R"({"itemUuid":"ghost"})", 200, R"({"itemUuid":"ghost","ok":true})", selected("ghost")},
                 {"POST", "/api/transport/arm_selected", "", 404, "selected item no longer exists", nullptr},
                 {"POST", p, R"({"delta":3})", 200, R"({"itemUuid":"A","ok":true})", selected("A")},
                 {"POST", p, R"({"itemUuid":"A"})", 200, R"({"itemUuid":"A","ok":true})", nullptr},
                 {"POST", p, json({{"itemUuid", long_uuid}}).dump(), 400, "itemUuid is too long", nullptr},
                 {"POST", p, R"({"itemUuid":""})", 200, R"({"itemUuid":"","ok":true})", selected("")},
                 {"POST", "/api/transport/arm_selected", "", 404, "nothing is selected", nullptr},
             });
}

// With nothing selected a step starts from the last item on air.
TEST_F(OperatorRoutes, StepsFromWhatIsOnAir) {
    // Played through the project and not through a route, so nothing becomes selected, which is
    // what lets the playing items act as anchors.
    ASSERT_TRUE(server_.project().play_item("B", -1.0, {}, 0.0));
    ASSERT_TRUE(server_.project().play_item("C", -1.0, {}, 0.0));
    // Starting an item and seeing it as playing are separate moments, so the test waits for C
    // before it reads the anchors.
    ASSERT_TRUE(test::wait_transport(server_, "C", audio::TransportState::Playing));
    std::vector<std::string> anchors = selection_anchors(server_.engine(), server_.project());
    // Sorted because the test relies on the set of anchors, not on the order they come in.
    std::sort(anchors.begin(), anchors.end());
    EXPECT_EQ(anchors, (std::vector<std::string>{"B", "C"}));
    // Removes what the two starts pushed, since the first row expects exactly one patch.
    patches_.take();
    // B and C are on air and the step counts from C, the later one in the list: +1 gives D and -1
    // gives G. From B the answers would be G and A. Clearing the selection in between is needed,
    // or the second step would count from D and give C.
    run_rows(server_, patches_,
             {
                 {"POST", "/api/selection", R"({"delta":1})", 200, R"({"itemUuid":"D","ok":true})", selected("D")},
                 {"POST", "/api/selection", R"({"itemUuid":""})", 200, R"({"itemUuid":"","ok":true})", selected("")},
                 {"POST", "/api/selection", R"({"delta":-1})", 200, R"({"itemUuid":"G","ok":true})", selected("G")},
             });
    // A selection, even of no item, leaves no anchors.
    ASSERT_EQ(server_.project().set_selected_item("ghost"), core::ProjectState::SelectionChange::Changed);
    EXPECT_EQ(selection_anchors(server_.engine(), server_.project()), std::vector<std::string>{});
}

// A plain TEST with its own server, because the fixture would load a show.
TEST(OperatorRoutesEmpty, StepInAnEmptyShow) {
    test::EngineServer server{"Main Out"};
    test::DocPatchRecorder patches{server};
    // With no item to land on, the step is a 404 and not a clamp, and the GET after it shows that
    // the selection stayed empty.
    run_rows(server, patches,
             {
                 {"POST", "/api/selection", R"({"delta":1})", 404, "playlist is empty", nullptr},
                 {"GET", "/api/selection", "", 200, R"({"itemUuid":""})", nullptr},
             });
}

TEST_F(OperatorRoutes, ArmSelectedPushesOnce) {
    const char* arm = "/api/transport/arm_selected";
    const json armed = patch("next_item_set", "itemUuid", "B");
    // Arming B a second time is answered with 200 but pushes nothing, because the next item is
    // already B. The body "ignored" is not valid JSON and is still accepted, so this route does
    // not depend on its body. Selecting K alone does not arm it; the last POST does, and replaces
    // B.
    run_rows(server_, patches_,
             {
                 {"POST", arm, "", 404, "nothing is selected", nullptr},
                 {"POST", "/api/selection", R"({"itemUuid":"B"})", 200, R"({"itemUuid":"B","ok":true})", selected("B")},
                 {"POST", arm, "ignored", 200, R"({"itemUuid":"B","ok":true})", armed},
                 {"POST", arm, "", 200, R"({"itemUuid":"B","ok":true})", nullptr},
                 // A cart-only item is an item of the document.
                 {"POST", "/api/selection", R"({"itemUuid":"K"})", 200, R"({"itemUuid":"K","ok":true})", selected("K")},
                 {"POST", arm, "", 200, R"({"itemUuid":"K","ok":true})", patch("next_item_set", "itemUuid", "K")},
             });
    // Confirms that the project holds the armed item, beyond what the reply and the patch say.
    EXPECT_EQ(server_.project().next_item_override(), "K");
}

TEST_F(OperatorRoutes, ShowModeSetsOrToggles) {
    const char* p = "/api/ui/showmode";
    const auto mode = [](bool on) { return patch("show_mode_changed", "enabled", on); };
    // The mode starts off. An empty body, a non-boolean "enabled" and an array each flip it, so
    // "yes" turns it off here and [true] turns it on only because it was off. A boolean sets it,
    // and setting true while it is true pushes nothing, unlike the limiter route, which pushes
    // even then.
    run_rows(server_, patches_,
             {
                 {"GET", p, "", 200, R"({"enabled":false})", nullptr},
                 {"POST", p, "", 200, R"({"enabled":true,"ok":true})", mode(true)},
                 {"POST", p, R"({"enabled":"yes"})", 200, R"({"enabled":false,"ok":true})", mode(false)},
                 {"POST", p, "[true]", 200, R"({"enabled":true,"ok":true})", mode(true)},
                 // Set to what it is: answered, not pushed.
                 {"POST", p, R"({"enabled":true})", 200, R"({"enabled":true,"ok":true})", nullptr},
                 {"POST", p, R"({"enabled":false})", 200, R"({"enabled":false,"ok":true})", mode(false)},
                 {"POST", p, "abc", 400, "[json.exception.parse_error.101]", nullptr},
                 {"GET", p, "", 200, R"({"enabled":false})", nullptr},
             });
}

TEST_F(OperatorRoutes, Locale) {
    const char* p = "/api/ui/locale";
    // One text covers both reasons for refusal, too long and not printable, so the rows below
    // cannot tell which check fired.
    const std::string kLocaleRefused = "locale must be at most 64 bytes of printable text";
    // Exactly at the limit of 64 bytes; the row with 65 is the first length refused.
    const std::string longest(64, 'x');
    run_rows(server_, patches_,
             {
                 {"GET", p, "", 200, R"({"locale":"en"})", nullptr},
                 {"POST", p, R"({"locale":"de"})", 200, R"({"locale":"de","ok":true})",
                  patch("locale_changed", "locale", "de")},
                 {"POST", p, R"({"locale":"de"})", 200, R"({"locale":"de","ok":true})", nullptr},
                 // Empty: the current locale stays.
                 {"POST", p, R"({"locale":""})", 200, R"({"locale":"de","ok":true})", nullptr},
                 // Any printable text within 64 bytes is stored: a POSIX name too.
                 {"POST", p, R"({"locale":"pt_BR"})", 200, R"({"locale":"pt_BR","ok":true})",
                  patch("locale_changed", "locale", "pt_BR")},
                 {"POST", p, R"({"locale":"fr CA"})", 200, R"({"locale":"fr CA","ok":true})",
                  patch("locale_changed", "locale", "fr CA")},
                 {"POST", p, R"({"locale":")" + longest + R"("})", 200, R"({"locale":")" + longest + R"(","ok":true})",
                  patch("locale_changed", "locale", longest)},
                 {"POST", p, R"({"locale":"de"})", 200, R"({"locale":"de","ok":true})",
                  patch("locale_changed", "locale", "de")},
                 // Longer, or with a control character: refused with the reason.
                 {"POST", p, R"({"locale":")" + std::string(65, 'x') + R"("})", 400, kLocaleRefused, nullptr},
                 {"POST", p, R"({"locale":")" + std::string(100, 'x') + R"("})", 400, kLocaleRefused, nullptr},
                 {"POST", p, R"({"locale":"de\n"})", 400, kLocaleRefused, nullptr},
                 {"POST", p, R"({"locale":"de\u0000x"})", 400, kLocaleRefused, nullptr},
                 {"POST", p, R"({"locale":"de\u007f"})", 400, kLocaleRefused, nullptr},
                 {"POST", p, R"({"locale":"de\u0085"})", 400, kLocaleRefused, nullptr},
                 {"POST", p, "{}", 400, R"(expected "locale")", nullptr},
                 {"POST", p, "", 400, R"(expected "locale")", nullptr},
                 {"POST", p, R"({"locale":7})", 400, R"(expected "locale")", nullptr},
                 {"POST", p, "abc", 400, "[json.exception.parse_error.101]", nullptr},
                 {"GET", p, "", 200, R"({"locale":"de"})", nullptr},
             });
}

}  // namespace
}  // namespace tavrosen::net
