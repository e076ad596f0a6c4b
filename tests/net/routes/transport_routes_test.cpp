// The transport routes over loopback HTTP on a real project state and the
// null backend: every reply and failure text, the numbers refused before
// use, the arm a GO uses up, and that nothing else is pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "net/routes/item_playback_info.h"
#include "support/audio_engine_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"
#include "support/net_show_server.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using audio::TransportState;
using nlohmann::json;
using test::body_of;

// A, B, group G of C and D, an item whose media file is missing, and the
// cart-only K on slot 2; slot 5 has an empty uuid, slot 6 none.
class TransportRoutes : public ::testing::Test {
protected:
    // Also called by hand at the start of each round of the last test, where it puts A back after
    // the round before removed it.
    void SetUp() override {
        const std::string tone = test::make_wav(dir_.path(), "tone.wav", 30.0, 1).string();
        json items = test::abgcd_items(tone);
        // M is in the document but gets no engine cue, so a route can find the item and still
        // answer "item not loaded into engine".
        items.push_back(test::audio_item("M", (dir_.path() / "missing.wav").string()));
        json doc = test::show_document(
            items, {{"cartOnlyItems", {test::side_by_side_item("K", tone)}},
                    {"cartItems", {{{"slot", 2}, {"itemUuid", "K"}}, {{"slot", 5}, {"itemUuid", ""}}, {{"slot", 6}}}}});
        // The fade a stop all falls back to when its body gives no usable number; the 700 expected
        // in StopAllBodies comes from here.
        doc["settings"]["stopAllFadeMs"] = 700;
        // Opened unarmed: each test arms what it needs.
        doc["settings"]["autoCueNextWithoutEndBehavior"] = false;
        ASSERT_TRUE(test::load_show(server_, doc));
        // Drops whatever the load pushed, so a test can compare the next take() with an exact
        // list.
        patches_.take();
    }

    // An item without a cue, or whose cue the engine does not hold, also reads as Stopped.
    // Expecting Stopped therefore does not prove that the item was ever loaded.
    TransportState transport(const std::string& uuid) {
        const auto cue = server_.project().item_to_cue_id(uuid);
        const auto item = cue ? server_.engine().find_cue(*cue) : nullptr;
        return item ? item->stats().state : TransportState::Stopped;
    }

    // Members are destroyed in reverse order: the recorder goes before the server it listens to,
    // and the server before the directory with the media it plays. Keep this order.
    test::TempDir dir_;
    test::EngineServer server_{"Main Out"};
    test::DocPatchRecorder patches_{server_};
};

// The error is matched as a prefix, since rfind(error, 0) gives 0 only at the very start. That
// lets a JSON parse failure be named by its id without its changing tail. A reply without an
// "error" field reads as "" and fails against any text that is not empty.
void expect_error(const test::HttpResponse& res, int status, const std::string& error, const std::string& what) {
    EXPECT_EQ(res.status, status) << what << ": " << res.body;
    EXPECT_EQ(body_of(res).value("error", "").rfind(error, 0), 0u) << what << ": " << res.body;
}

// The fade that reaches stop_all_cues shows in its log line; a refused body
// stops nothing.
TEST_F(TransportRoutes, StopAllBodies) {
    struct Case {
        const char* body;
        int status;
        std::string text;  // the fade of the log line, or the start of the error
    };
    // Three outcomes: a number in range is cut to whole milliseconds (250.9 gives 250); a missing
    // or non-numeric fade, or a body that is valid JSON but no object, takes the show's 700; a
    // number too large, or text that does not parse, is refused. 18446744073709551615 is 2^64 - 1,
    // an integer that still fits JSON's unsigned type, so it reaches the range check as an integer
    // and not as a float like 1e30.
    const Case cases[] = {
        {"", 200, "700"},
        {"{}", 200, "700"},
        {R"({"fade_ms":250.9})", 200, "250"},
        {R"({"fade_ms":-250.9})", 200, "0"},  // below 1 ms: at once
        {R"({"fade_ms":120})", 200, "120"},
        {R"({"fade_ms":"250"})", 200, "700"},
        {R"({"fade_ms":null})", 200, "700"},
        {"[]", 200, "700"},
        {R"("fade")", 200, "700"},
        {R"({"fade_ms":1e30})", 400, "fade_ms is out of range"},
        {R"({"fade_ms":18446744073709551615})", 400, "fade_ms is out of range"},
        {"garbage", 400, "[json.exception.parse_error.101]"},
        {R"({"fade_ms":1,})", 400, "[json.exception.parse_error.101]"},
    };
    for (const Case& c : cases) {
        // Each case needs A on air first: a 200 must take it out of Playing, and a 400 must leave
        // it there.
        ASSERT_TRUE(server_.project().play_item("A", -1.0, {}, 0.0)) << c.body;
        ASSERT_TRUE(test::wait_transport(server_, "A", TransportState::Playing)) << c.body;
        const std::string line = "stopped with a " + c.text + " ms fade";
        // Several cases expect the same 700 ms line, so the count is taken before the request and
        // must grow by exactly one.
        const std::size_t before = test::log_lines_containing(line);
        const test::HttpResponse res = server_.post("/api/transport/stop_all", c.body);
        if (c.status == 200) {
            EXPECT_EQ(res.status, 200) << c.body << ": " << res.body;
            EXPECT_EQ(res.body, R"({"ok":true})") << c.body;
            EXPECT_EQ(test::log_lines_containing(line), before + 1) << c.body;
            // Not compared with Stopped, because with a fade such as 700 ms the item may still be
            // fading out when the reply arrives.
            EXPECT_NE(transport("A"), TransportState::Playing) << c.body;
        } else {
            expect_error(res, c.status, c.text, c.body);
            EXPECT_EQ(transport("A"), TransportState::Playing) << c.body;
        }
        EXPECT_EQ(patches_.take(), std::vector<json>{}) << c.body;
        // Ends what a refused body left playing and any fade still running, so the next case
        // starts A afresh.
        server_.project().stop_all_cues(0);
    }
}

TEST_F(TransportRoutes, GoFiresTheArmAndPushesTheEmptyArm) {
    // Nothing is armed after SetUp because it turns automatic cueing off, so this first GO has
    // nothing to fire. The warning is counted as a difference, so lines logged earlier do not
    // matter.
    const std::size_t warned = test::log_lines_containing("GO — nothing armed or derivable to play");
    expect_error(server_.post("/api/transport/go", ""), 404, "nothing armed or playing to GO to", "idle GO");
    EXPECT_EQ(test::log_lines_containing("GO — nothing armed or derivable to play"), warned + 1);
    EXPECT_EQ(patches_.take(), std::vector<json>{});

    ASSERT_TRUE(server_.project().set_next_item_override("B", true));
    // Arming pushes its own patch. Taking it here leaves just the patch caused by GO for the later
    // comparison.
    EXPECT_EQ(patches_.take(), std::vector<json>{json({{"type", "doc_patch"}, {"op", "next_item_set"}, {"itemUuid", "B"}})});
    // The body is not JSON, yet the reply is 200: GO does not parse what it is sent.
    const test::HttpResponse res = server_.post("/api/transport/go", "ignored");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"uuid":"B"})");
    // GO uses up the arm, and clients learn of it through the same op with an empty itemUuid.
    EXPECT_EQ(patches_.take(), std::vector<json>{json({{"type", "doc_patch"}, {"op", "next_item_set"}, {"itemUuid", ""}})});
    EXPECT_TRUE(test::wait_transport(server_, "B", TransportState::Playing));
    EXPECT_EQ(server_.project().next_item_override(), "");
    EXPECT_EQ(test::log_lines_containing("GO: " + item_playback_info("B", server_.project())), 1u);
}

TEST_F(TransportRoutes, PlayIndexPaths) {
    struct Case {
        const char* body;
        int status;
        std::string reply;  // the whole body, or the start of the error
    };
    // The cases follow the checks in turn: the body must parse, "index" must be an array with
    // entries, each entry a non-negative integer, the path must lead to an item, and that item
    // must have a cue. [2,1] is the second child of G, so D; [0,0] fails because A has no
    // children; [3] is M, found but not loaded. Unlike stop all, an empty body is a parse error
    // here.
    const Case cases[] = {
        {R"({"index":[0]})", 200, R"({"index":[0],"ok":true,"uuid":"A"})"},
        {R"({"index":[2,1]})", 200, R"({"index":[2,1],"ok":true,"uuid":"D"})"},
        {R"({"index":[2]})", 200, R"({"index":[2],"ok":true,"uuid":"G"})"},
        {R"({"index":[]})", 400, "index must be a non-empty array of child indices"},
        {R"({"index":3})", 400, "index must be a non-empty array of child indices"},
        {"{}", 400, "index must be a non-empty array of child indices"},
        {"[0]", 400, "index must be a non-empty array of child indices"},
        {R"({"index":[0,-1]})", 400, "index must contain non-negative integers"},
        {R"({"index":[0,1.5]})", 400, "index must contain non-negative integers"},
        {R"({"index":["0"]})", 400, "index must contain non-negative integers"},
        {R"({"index":[true]})", 400, "index must contain non-negative integers"},
        {R"({"index":[null]})", 400, "index must contain non-negative integers"},
        // Beyond 32 bits: refused, not cut to item 0.
        {R"({"index":[4294967296]})", 400, "index must contain non-negative integers"},
        {R"({"index":[9]})", 404, "no item at that index"},
        {R"({"index":[2,5]})", 404, "no item at that index"},
        {R"({"index":[0,0]})", 404, "no item at that index"},
        {R"({"index":[3]})", 404, "item not loaded into engine"},
        {"", 400, "[json.exception.parse_error.101]"},
        {"nope", 400, "[json.exception.parse_error.101]"},
    };
    for (const Case& c : cases) {
        const test::HttpResponse res = server_.post("/api/transport/play_index", c.body);
        if (c.status == 200) {
            EXPECT_EQ(res.status, 200) << c.body << ": " << res.body;
            EXPECT_EQ(res.body, c.reply) << c.body;
        } else {
            expect_error(res, c.status, c.reply, c.body);
        }
        EXPECT_EQ(patches_.take(), std::vector<json>{}) << c.body;
    }
    // Checked after all cases, so the starts add up: A from [0], D from [2,1], and C from [2],
    // where the reply names the group G.
    EXPECT_NE(transport("A"), TransportState::Stopped);
    EXPECT_NE(transport("D"), TransportState::Stopped);
    EXPECT_NE(transport("C"), TransportState::Stopped);  // the group's first child
    // No accepted path names B, so B on air would mean that a refused index had started something.
    EXPECT_EQ(transport("B"), TransportState::Stopped);
}

TEST_F(TransportRoutes, CartSlots) {
    struct Case {
        const char* path;
        int status;
        std::string reply;
    };
    // 4294967298 is 2^32 + 2 and is answered as slot 2. Slots 5, 6 and 7 have an empty uuid, no
    // uuid and no entry at all, and the reply does not tell them apart.
    const Case cases[] = {
        {"/api/transport/cart/2/play", 200, R"({"ok":true,"slot":2,"uuid":"K"})"},
        {"/api/transport/cart/4294967298/play", 200, R"({"ok":true,"slot":2,"uuid":"K"})"},
        {"/api/transport/cart/5/play", 404, "cart slot is empty"},
        {"/api/transport/cart/6/play", 404, "cart slot is empty"},
        {"/api/transport/cart/7/play", 404, "cart slot is empty"},
    };
    for (const Case& c : cases) {
        const test::HttpResponse res = server_.post(c.path, "");
        if (c.status == 200) {
            EXPECT_EQ(res.status, 200) << c.path << ": " << res.body;
            EXPECT_EQ(res.body, c.reply) << c.path;
        } else {
            expect_error(res, c.status, c.reply, c.path);
        }
        EXPECT_EQ(patches_.take(), std::vector<json>{}) << c.path;
    }
    EXPECT_TRUE(test::wait_transport(server_, "K", TransportState::Playing));
}

TEST_F(TransportRoutes, PlaySelected) {
    expect_error(server_.post("/api/transport/play_selected", ""), 404, "nothing is selected", "no selection");
    // M can be selected although it has no cue, which separates this failure from having no
    // selection: same status, different text.
    ASSERT_EQ(server_.project().set_selected_item("M"), core::ProjectState::SelectionChange::Changed);
    expect_error(server_.post("/api/transport/play_selected", ""), 404, "item not loaded into engine", "missing media");
    ASSERT_EQ(server_.project().set_selected_item("B"), core::ProjectState::SelectionChange::Changed);
    // Clears what the selection changes pushed, so the last check speaks for the play request
    // alone.
    patches_.take();
    const test::HttpResponse res = server_.post("/api/transport/play_selected", "");
    EXPECT_EQ(res.body, R"({"itemUuid":"B","ok":true})");
    EXPECT_TRUE(test::wait_transport(server_, "B", TransportState::Playing));
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

// Paused items only resume while anything is paused; then everything on
// air pauses.
TEST_F(TransportRoutes, PauseToggleInTwoSteps) {
    expect_error(server_.post("/api/transport/pause_toggle", ""), 404, "nothing is on air", "idle");
    ASSERT_TRUE(server_.project().play_item("A", -1.0, {}, 0.0));
    ASSERT_TRUE(server_.project().play_item("B", -1.0, {}, 0.0));
    ASSERT_TRUE(test::wait_transport(server_, "A", TransportState::Playing));
    ASSERT_TRUE(test::wait_transport(server_, "B", TransportState::Playing));
    // Pauses A directly on its cue, not through the route, to get the mixed state the toggle must
    // decide on: A paused while B plays.
    server_.engine().find_cue(*server_.project().item_to_cue_id("A"))->pause();
    ASSERT_TRUE(test::wait_transport(server_, "A", TransportState::Paused));

    EXPECT_EQ(server_.post("/api/transport/pause_toggle", "").body, R"({"ok":true,"resumed":true})");
    EXPECT_TRUE(test::wait_transport(server_, "A", TransportState::Playing));
    // Read without waiting, since B should never have left Playing; the log line below confirms
    // that one item was resumed, not two.
    EXPECT_EQ(transport("B"), TransportState::Playing);
    EXPECT_EQ(test::log_lines_containing("PAUSE TOGGLE: resumed 1 item(s)"), 1u);

    // Nothing is paused any more, so the same request now takes the other branch and pauses both.
    EXPECT_EQ(server_.post("/api/transport/pause_toggle", "").body, R"({"ok":true,"resumed":false})");
    EXPECT_TRUE(test::wait_transport(server_, "A", TransportState::Paused));
    EXPECT_TRUE(test::wait_transport(server_, "B", TransportState::Paused));
    EXPECT_EQ(test::log_lines_containing("PAUSE TOGGLE: paused 2 item(s)"), 1u);
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

TEST_F(TransportRoutes, SummaryCarriesTheServerBlock) {
    ASSERT_TRUE(server_.project().play_item("A", -1.0, {}, 0.0));
    const test::HttpResponse res = server_.get("/api/state/summary");
    ASSERT_EQ(res.status, 200) << res.body;
    const json summary = body_of(res);
    // Compares the whole block, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(summary.at("server"), json({{"meterBroadcastHz", 30}, {"version", VEXOR_VERSION}}));
    EXPECT_EQ(summary.at("playing").at(0).at("itemUuid"), "A");
    // Set against the project's own summary instead of a fixed number, so the fixture can gain
    // items without breaking this test.
    EXPECT_EQ(summary.at("project").at("itemCount"), server_.project().state_summary().at("project").at("itemCount"));
}

// Whatever a route changes is in the next poll; once the show stands still
// (paused), polls answer the same bytes until the next change.
TEST_F(TransportRoutes, APollAfterAChangeShowsIt) {
    struct Case {
        const char* name;
        const char* target;
        const char* body;
        std::function<void(const json&)> check;
    };
    // The cases build on each other and their order matters: the pause needs the A started before
    // it, and A stays paused through the rest, which the comparison after the loop relies on.
    const Case cases[] = {
        {"a start", "/api/transport/play_index", R"({"index":[0]})",
         [](const json& s) { EXPECT_EQ(s.at("playing").at(0).at("itemUuid"), "A"); }},
        {"a pause", "/api/transport/pause_toggle", "",
         [](const json& s) { EXPECT_EQ(s.at("playing").at(0).at("paused"), true); }},
        {"a selection", "/api/selection", R"({"itemUuid":"B"})",
         [](const json& s) { EXPECT_EQ(s.at("selection").at("itemUuid"), "B"); }},
        {"show mode", "/api/ui/showmode", R"({"enabled":true})",
         [](const json& s) { EXPECT_EQ(s.at("ui").at("showMode"), true); }},
        {"a locale", "/api/ui/locale", R"({"locale":"fr"})",
         [](const json& s) { EXPECT_EQ(s.at("ui").at("locale"), "fr"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Polls before the change too, so a summary kept from that poll and served again
        // afterwards would fail the check.
        ASSERT_EQ(server_.get("/api/state/summary").status, 200);
        const test::HttpResponse change = server_.post(c.target, c.body);
        ASSERT_EQ(change.status, 200) << change.body;
        const test::HttpResponse poll = server_.get("/api/state/summary");
        ASSERT_EQ(poll.status, 200) << poll.body;
        const json summary = body_of(poll);
        c.check(summary);
        EXPECT_EQ(summary.at("server"), json({{"meterBroadcastHz", 30}, {"version", VEXOR_VERSION}}));
    }
    // With A paused no position moves on, so two polls in a row must match byte for byte.
    EXPECT_EQ(server_.get("/api/state/summary").body, server_.get("/api/state/summary").body);
}

TEST_F(TransportRoutes, ItemLabels) {
    const std::string cue = server_.project().item_to_cue_id("A")->str();
    const auto record = server_.project().find_cue(audio::CueId(cue));
    ASSERT_TRUE(record);
    // A loaded item is labelled with display name, cue id and file path. Without a cue the label
    // falls back to "?" and the uuid, whether the item exists (M) or not (nobody).
    EXPECT_EQ(item_playback_info("A", server_.project()),
              record->display_name + " (" + cue + ") (" + record->file_path.string() + ")");
    EXPECT_EQ(item_playback_info("M", server_.project()), "? (uuid=M)");
    EXPECT_EQ(item_playback_info("nobody", server_.project()), "? (uuid=nobody)");
}


// A cue that leaves the show while it sounds is announced stopped once more,
// so a client's cue table does not keep it on air: removed playing or fading
// out, by a DELETE, by a document put without it, or by a load of another
// show, before the push of its removal. A document put leaves its cues to
// the background mirror, which unloads them after the push of the change:
// there the stopped state follows on the next tick.
TEST_F(TransportRoutes, ACueLeavingTheShowWhileItSoundsIsAnnouncedStoppedBeforeItsRemoval) {
    struct Case {
        const char* name;
        bool fading_out;
        std::function<test::HttpResponse(test::EngineServer&)> remove;
        // A document put and a load both announce "project_changed", so the op cannot tell the two
        // orders apart; before_removal does.
        std::string removal;  // the doc_patch op that announces it
        bool before_removal = true;
    };
    // Builds on the document as it stands when the request is made. A is the first item, so
    // erasing index 0 removes it and keeps the others.
    const auto without_a = [](test::EngineServer& server) {
        json doc = server.project().full_document();
        doc["items"].erase(0);
        return doc;
    };
    const Case cases[] = {
        {"a DELETE of a playing item", false, [](test::EngineServer& s) { return s.del("/api/project/items/A"); },
         "item_removed"},
        {"a DELETE of an item fading out", true, [](test::EngineServer& s) { return s.del("/api/project/items/A"); },
         "item_removed"},
        {"a document put without it", false,
         [&](test::EngineServer& s) { return s.request("PUT", "/api/project/document", without_a(s).dump()); },
         "project_changed", false},
        {"a load of another show", false,
         [&](test::EngineServer& s) {
             return s.post("/api/project/load", json({{"document", without_a(s)}}).dump());
         },
         "project_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A new socket for each case, opened before the play request, so no state of this round is
        // missed and no frames of the last round are read.
        test::WsClient ws(server_.port(), "/ws", {{"Authorization", std::string("Bearer ") + test::kTestToken}});
        ASSERT_TRUE(ws.open());
        ASSERT_EQ(server_.post("/api/project/items/A/play", "").status, 200);
        // Kept as a copy now, because once A is removed the project no longer maps it to a cue.
        const std::string cue = server_.project().item_to_cue_id("A")->str();
        // Gives nothing for other message types and other cues. A cue_state without a transport
        // gives -1, which matches none of the states waited for: 1 on air, 3 fading out, 0
        // stopped.
        const auto cue_transport = [&](const json& message) -> std::optional<int> {
            if (message.value("type", "") != "cue_state" || message.value("cue_id", "") != cue) return std::nullopt;
            return message.value("transport", -1);
        };
        // Announced on air before it goes.
        for (;;) {
            const auto transport = cue_transport(json::parse(test::next_of_type(ws, "cue_state").payload));
            if (transport == 1) break;
        }
        if (c.fading_out) {
            // The long fade of 5000 ms keeps A in FadingOut while the removal request is handled;
            // a short one could end by itself and hide what is tested.
            server_.engine().find_cue(audio::CueId(cue))->stop(5000);
            ASSERT_EQ(transport("A"), TransportState::FadingOut);
            for (;;) {
                const auto transport = cue_transport(json::parse(test::next_of_type(ws, "cue_state").payload));
                if (transport == 3) break;
            }
        }
        ASSERT_EQ(c.remove(server_).status, 200);
        std::optional<int> last;
        // Reads every frame in arrival order instead of skipping to one type, since the order of
        // the cue's last state and the removal push is the very thing under test.
        for (;;) {
            const json message = json::parse(ws.read_frame().payload);
            if (const auto transport = cue_transport(message)) last = transport;
            if (message.value("type", "") == "doc_patch" && message.value("op", "") == c.removal) break;
        }
        if (c.before_removal) {
            // If no state of the cue came before the removal, last is still empty, and that fails
            // here just as a state other than 0 does.
            EXPECT_EQ(last, 0) << "the last state of its cue before its removal";
            continue;
        }
        // An empty optional also differs from 0, so this waits when no state has come yet, and is
        // skipped if the stopped state was already read ahead of the push.
        while (last != 0) {
            if (const auto transport = cue_transport(json::parse(test::next_of_type(ws, "cue_state", 5s).payload)))
                last = transport;
        }
        EXPECT_EQ(server_.project().item_to_cue_id("A"), std::nullopt);
    }
}

}  // namespace
}  // namespace tavrosen::net
