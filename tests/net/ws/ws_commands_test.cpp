// The show commands of "/ws" on a real project state over null devices,
// through an in-process server and a raw WebSocket client: one table of
// message, replies (patches first, then the acknowledgement) and effect,
// with every failure text; then the patches of a command reaching a second
// client, and the log lines of the commands.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_document_probe.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using audio::TransportState;
using nlohmann::json;

using test::ws_ack;
using test::ws_error;
using test::ws_nack;
using test::ws_patch;
// Gives the full text of the patch that must arrive when the armed item changes. An empty uuid
// stands for no arm, so armed("") is what a GO, a disarm or a dropped automatic arm must send.
std::string armed(const std::string& uuid) { return ws_patch("next_item_set", "itemUuid", uuid); }
std::string selected(const std::string& uuid) { return ws_patch("selection_changed", "itemUuid", uuid); }
std::string show_mode(bool on) { return ws_patch("show_mode_changed", "enabled", on); }
std::string locale(const std::string& code) { return ws_patch("locale_changed", "locale", code); }

// A show of audio items, a looping item, a group and a preview device. The
// items last far longer than a test: nothing ends, or goes on to the next
// item, by itself while the rows run.
struct Show {
    // Declared before the server, so it is destroyed after it: the sound files stay on disk for as
    // long as the engine may still read from them.
    test::TempDir dir;
    // The second device is the one the document names as its preview device below; the two
    // spellings must stay equal.
    test::EngineServer s{"Main Out,default;Phones"};
    // A cue loaded straight into the engine that belongs to no item, for the commands that address
    // a cue by its id alone.
    audio::CueId orphan;

    // Returns only when every audio item can be played, so the rows never race the loading. The
    // checks in here are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    Show() {
        // All items share this one file of 20 s. The positions the rows check stay below that
        // length: a play from 12.5 s has 7.5 s left to run.
        const auto long_tone = test::make_wav(dir.path(), "long.wav", 20.0);
        // The order matters to the tests: A, B, L, then the group G holding C, then P. Stopping B
        // arms L, two steps down from A select L, and one step down from C selects P. Moving an
        // item changes those expected replies.
        json doc = test::show_document(
            {test::audio_item("A", long_tone.string()), test::audio_item("B", long_tone.string()),
             test::audio_item("L", long_tone.string(), {{"endBehavior", {{"action", "loop"}}}}),
             {{"type", "group"}, {"uuid", "G"}, {"children", {test::audio_item("C", long_tone.string())}}},
             test::audio_item("P", long_tone.string())});
        doc["settings"] = {{"previewDevice", "Phones"}};
        test::DocumentProbe probe(s.project().document());
        probe.adopt_document(doc);
        s.project().document().join_background_mirror();
        // Names the audio items alone; the group G has no sound file of its own, and its child C
        // is waited for instead.
        for (const char* uuid : {"A", "B", "L", "C", "P"}) {
            EXPECT_TRUE(test::wait_until([&] { return s.project().item_ready_to_play(uuid); })) << uuid;
        }
        // Loaded by the engine and never entered in the document, so no item leads to it.
        orphan = s.engine().load_cue(test::make_wav(dir.path(), "orphan.wav", 20.0));
    }

    // An item without a cue gives a default CueId instead of a failure, which lets the callers
    // below ask about any uuid.
    audio::CueId cue(const std::string& uuid) { return s.project().item_to_cue_id(uuid).value_or(audio::CueId()); }
    // A cue the engine does not find counts as Stopped. A check for Stopped therefore proves that
    // nothing plays, not that the cue is still loaded.
    TransportState transport(const audio::CueId& cue) {
        const auto item = s.engine().find_cue(cue);
        return item ? item->transport_state() : TransportState::Stopped;
    }
    TransportState transport(const std::string& uuid) { return transport(cue(uuid)); }
    // Only for an item whose cue the engine holds: the cue found is used directly, with no
    // fallback as in transport().
    double position(const std::string& uuid) { return s.engine().find_cue(cue(uuid))->stats().position_seconds; }
    // An item fading out does not count as sounding. After a stop this turns false as soon as the
    // fade begins, so the rows need not wait for its end.
    bool sounding(const std::string& uuid) {
        // Read once, so that both comparisons see the same state even if the engine moves on
        // between them.
        const auto t = transport(uuid);
        return t == TransportState::Playing || t == TransportState::FadingIn;
    }

    // Leaves everything the server sends to a new client unread. The tests that look at the first
    // "playback_snapshot" need this one and not connect().
    std::unique_ptr<test::WsClient> connect_raw() {
        auto client = std::make_unique<test::WsClient>(
            s.port(), "/ws", test::Headers{{"Authorization", std::string("Bearer ") + test::kTestToken}});
        EXPECT_TRUE(client->open());
        return client;
    }
    // For clients that must receive the patches of other clients' commands: without the ping's
    // round trip, a command sent right after connecting could run before the server counts this
    // client.
    std::unique_ptr<test::WsClient> connect() {
        auto client = connect_raw();
        // Counted among the clients once a ping is answered.
        EXPECT_EQ(test::replies_to(*client, R"({"type":"ping"})"), std::vector<std::string>{R"({"type":"pong"})"});
        return client;
    }
};

// One step of a script rather than a case on its own: each row starts from the state the rows
// before it left, so rows cannot be reordered or removed without looking at those that follow.
struct Row {
    const char* name;
    std::string message;
    // The complete replies in their order. With a command_id a command ends in an acknowledgement
    // or a refusal carrying that id. Without one a failure gives an error and a success gives
    // nothing but its patches, so an empty list means "succeeded and changed no patched state".
    std::vector<std::string> replies;
    // Optional check of the state behind the replies. Some rows also use it to prepare the next
    // row, such as starting or unloading the preview.
    std::function<void()> effect = {};
};

// A mismatch is reported with the row's name and the run goes on, so one early failure can make
// later rows fail too; read the first one first.
void run_rows(test::WsClient& client, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        EXPECT_EQ(test::replies_to(client, row.message), row.replies) << row.name;
        // Runs after the replies were read, never before the command was answered.
        if (row.effect) row.effect();
    }
}

// One client walks through a whole show. B starts at "minus zero" and must survive the refused
// stop of "ghost"; stopping it arms L; triggering G drops that arm and sounds C, which the refused
// 1e30 ms fade must leave playing and the 1500.9 ms fade must take down.
TEST(WsCommands, PlayStopAndGo) {
    Show show;
    auto& project = show.s.project();
    // Both ids are fetched ahead of the table because its message texts are put together when the
    // list is built, before the first row runs. Only the effects are evaluated later.
    const std::string orphan = show.orphan.str();
    const std::string b_cue = show.cue("B").str();
    auto client = show.connect();
    run_rows(*client, {
        {"GO with nothing armed or on air", R"({"type":"go","command_id":"go0"})",
         {ws_nack("go0", "nothing armed to GO to")}},
        {"start_seconds a text", R"({"type":"play","item_uuid":"A","start_seconds":"12"})",
         {ws_error("play: start_seconds must be a number")}},
        {"start_seconds negative", R"({"type":"play","item_uuid":"A","start_seconds":-1})",
         {ws_error("play: invalid start_seconds")}},
        {"start_seconds of a group", R"({"type":"play","item_uuid":"G","start_seconds":1,"command_id":"p0"})",
         {ws_nack("p0", "play: start_seconds requires an audio item")},
         [&] { EXPECT_FALSE(show.sounding("C")); }},
        {"start_seconds of an unknown item", R"({"type":"play","item_uuid":"ghost","start_seconds":1})",
         {ws_error("play: start_seconds requires an audio item")}},
        {"unknown item, never the cue instead",
         R"({"type":"play","item_uuid":"ghost","cue_id":")" + orphan + R"("})",
         {ws_error("play: item not loaded into engine")},
         [&] { EXPECT_EQ(show.transport(show.orphan), TransportState::Stopped); }},
        {"no target", R"({"type":"play","item_uuid":7})", {ws_error("play: no valid cue target")}},
        {"unknown cue", R"({"type":"play","cue_id":"nope"})", {ws_error("play: cue not loaded into engine")}},
        {"from 12.5 s", R"({"type":"play","item_uuid":"A","start_seconds":12.5,"command_id":"p1"})", {ws_ack("p1")},
         [&] {
             // The bounds leave room on both sides of 12.5 s: 12.4 for a position reported
             // slightly early, 16.0 for a slow machine that reads it up to 3.5 s late. A start
             // from zero would fail the lower one.
             EXPECT_TRUE(show.sounding("A"));
             EXPECT_GE(show.position("A"), 12.4);
             EXPECT_LT(show.position("A"), 16.0);
         }},
        {"minus zero is the start", R"({"type":"play","item_uuid":"B","start_seconds":-0.0})", {},
         [&] {
             // -0.0 is not less than zero, so it must not be refused like the -1 above. A position
             // below 4.0 shows the item began at its start, with time to spare for a slow run.
             EXPECT_TRUE(show.sounding("B"));
             EXPECT_LT(show.position("B"), 4.0);
         }},
        {"an item's cue plays the item", R"({"type":"play","cue_id":")" + b_cue + R"(","command_id":"p2"})",
         {ws_ack("p2")}, [&] { EXPECT_TRUE(show.sounding("B")); }},
        {"an orphan cue plays itself", R"({"type":"play","cue_id":")" + orphan + R"("})", {},
         [&] { EXPECT_EQ(show.transport(show.orphan), TransportState::Playing); }},
        {"stop an orphan cue", R"({"type":"stop","cue_id":")" + orphan + R"(","command_id":"s0"})", {ws_ack("s0")},
         [&] { EXPECT_NE(show.transport(show.orphan), TransportState::Playing); }},
        {"stop an unknown cue", R"({"type":"stop","cue_id":"nope"})", {ws_error("stop: cue not loaded into engine")}},
        {"stop without a target", R"({"type":"stop","command_id":"s1"})", {ws_nack("s1", "stop: no valid cue target")}},
        {"stop an unknown item", R"({"type":"stop","item_uuid":"ghost","cue_id":")" + b_cue + R"("})",
         {ws_error("stop: item not loaded into engine")}, [&] { EXPECT_TRUE(show.sounding("B")); }},
        // Stopping an item arms its follower; a trigger of another item drops
        // that automatic arm.
        {"stop through the item's cue", R"({"type":"stop","cue_id":")" + b_cue + R"("})", {armed("L")},
         [&] { EXPECT_FALSE(show.sounding("B")); }},
        {"trigger a group", R"({"type":"play","item_uuid":"G"})", {armed("")},
         [&] { EXPECT_TRUE(show.sounding("C")); }},
        {"stop all with 1e30 ms", R"({"type":"stop_all","fade_ms":1e30,"command_id":"x0"})",
         {ws_nack("x0", "stop_all: fade_ms is out of range")}, [&] { EXPECT_TRUE(show.sounding("C")); }},
        {"stop all fading 1500.9 ms", R"({"type":"stop_all","fade_ms":1500.9,"command_id":"x1"})", {ws_ack("x1")},
         [&] { EXPECT_EQ(show.transport("C"), TransportState::FadingOut); }},
        {"stop all, a text for the fade", R"({"type":"stop_all","fade_ms":"soon"})", {},
         [&] { EXPECT_FALSE(show.sounding("C")); }},
        {"arm null", R"({"type":"set_next_item","item_uuid":null})",
         {ws_error("set_next_item: item_uuid must be a string")}},
        {"arm nothing", R"({"type":"set_next_item","command_id":"n0"})",
         {ws_nack("n0", "set_next_item: item_uuid must be a string")}},
        {"arm an unknown item", R"({"type":"set_next_item","item_uuid":"ghost"})",
         {ws_error("set_next_item: target does not exist")}, [&] { EXPECT_EQ(project.next_item_override(), ""); }},
        {"arm B: the patch before the ack", R"({"type":"set_next_item","item_uuid":"B","command_id":"n1"})",
         {armed("B"), ws_ack("n1")}, [&] { EXPECT_EQ(project.next_item_override(), "B"); }},
        {"GO fires the arm and clears it", R"({"type":"go","command_id":"go1"})", {armed(""), ws_ack("go1")},
         [&] {
             // The arm is used up by the GO: B plays and nothing is armed any more, which is also
             // what the empty patch before the acknowledgement says.
             EXPECT_TRUE(show.sounding("B"));
             EXPECT_EQ(project.next_item_override(), "");
         }},
        {"arm A, then disarm", R"({"type":"set_next_item","item_uuid":"A"})", {armed("A")}},
        {"disarm", R"({"type":"set_next_item","item_uuid":"","command_id":"n2"})", {armed(""), ws_ack("n2")}},
        {"cue-to-continue without an item", R"({"type":"cue_to_continue","item_uuid":""})",
         {ws_error("cue_to_continue: missing item_uuid")}},
        {"cue-to-continue of a number", R"({"type":"cue_to_continue","item_uuid":5})",
         {ws_error("[json.exception.type_error.302] type must be string, but is number")}},
        {"cue-to-continue of an item that does not loop", R"({"type":"cue_to_continue","item_uuid":"B"})",
         {ws_error("cue_to_continue: item cannot be cued")}},
        {"play the loop", R"({"type":"play","item_uuid":"L"})", {}, [&] { EXPECT_TRUE(show.sounding("L")); }},
        {"cue-to-continue of the loop", R"({"type":"cue_to_continue","item_uuid":"L","command_id":"c0"})",
         {ws_ack("c0")}},
        {"once per play", R"({"type":"cue_to_continue","item_uuid":"L","command_id":"c1"})",
         {ws_nack("c1", "cue_to_continue: item cannot be cued")}},
    });
    // The log is looked at once, after all rows, so these lines show that a text was written at
    // some point and not which row wrote it.
    EXPECT_TRUE(test::log_contains("[WARNING] WS go: nothing armed or derivable to play"));
    EXPECT_TRUE(test::log_contains("[WARNING] WS play: no valid cue target in message"));
    EXPECT_TRUE(test::log_contains("[WARNING] WS stop: no valid cue target in message"));
    // An item the project does not know is logged with "?" in place of its name, and with the uuid
    // the client sent.
    EXPECT_TRUE(test::log_contains("[PLAYBACK] PLAY: ? (uuid=ghost)"));
    // A cue without an item has no name to log, so its id is written with the mark "(orphan)".
    EXPECT_TRUE(test::log_contains(fmt::format("[PLAYBACK] PLAY: cue_id={} (orphan)", orphan)));
    EXPECT_TRUE(test::log_contains(fmt::format("[PLAYBACK] STOP: cue_id={} (orphan)", orphan)));
    // The line of a known item carries its cue id and the path of its sound file, here for B.
    EXPECT_TRUE(test::log_contains(fmt::format("({}) ({})", b_cue, (show.dir.path() / "long.wav").string())));
    // The fraction is cut off, not rounded: 1500.9 ms is logged as 1500.
    EXPECT_TRUE(test::log_contains("[PLAYBACK] STOP ALL (fade 1500ms)"));
    // Comes from the row whose fade is the text "soon": a fade that is not a number is no error
    // but falls back to the project's own.
    EXPECT_TRUE(test::log_contains("[PLAYBACK] STOP ALL (fade project default)"));
    EXPECT_TRUE(test::log_contains(fmt::format("[PLAYBACK] GO: ")));
    // Disarming goes through the same command with an empty uuid, which the log shows as
    // "<clear>".
    EXPECT_TRUE(test::log_contains("[PLAYBACK] SET NEXT: <clear>"));
    EXPECT_TRUE(test::log_contains("[PLAYBACK] CUE TO CONTINUE: "));
    // The fade of 1e30 ms has to be turned down by a range check. An exception caught further up
    // would leave this line in the log.
    EXPECT_FALSE(test::log_contains("WS handler threw: stop_all"));
}

// Changes the range of a preview while it plays. The preview is started and unloaded from inside
// the rows, so that the same command is tried before there is one, during it and after its cue is
// gone.
TEST(WsCommands, PreviewRange) {
    Show show;
    auto& project = show.s.project();
    auto client = show.connect();
    // Filled by the effect of the second row and captured by reference, so the later effects and
    // the checks between the two tables see the running preview's id.
    audio::CueId preview;
    run_rows(*client, {
        {"no preview", R"({"type":"preview_range","in_seconds":1,"out_seconds":2,"command_id":"r0"})",
         {ws_nack("r0", "preview_range: no preview cue")}},
        {"the members are read first", R"({"type":"preview_range","in_seconds":"x"})",
         {ws_error("[json.exception.type_error.302] type must be number, but is string")},
         [&] {
             // Started only here, after two rows without a preview. The row just answered shows
             // the order of the checks: with no preview running, "x" still brings the type error
             // and not "no preview cue". A failed ASSERT leaves this effect only, not the test.
             ASSERT_TRUE(project.start_preview("P"));
             preview = project.current_preview_cue_id();
         }},
        {"empty range", R"({"type":"preview_range","in_seconds":2,"out_seconds":2})",
         {ws_error("preview_range: invalid In/Out range")}},
        {"in before the start", R"({"type":"preview_range","in_seconds":-1,"out_seconds":2})",
         {ws_error("preview_range: invalid In/Out range")}},
        {"no out point", R"({"type":"preview_range","in_seconds":1})", {ws_error("preview_range: invalid In/Out range")}},
        {"a loop from 0.5 s to 1.5 s",
         R"({"type":"preview_range","in_seconds":0.5,"out_seconds":1.5,"loop":true,"command_id":"r1"})", {ws_ack("r1")},
         [&] {
             // It comes round: past 1.2 s, then back before 1.0 s, still playing.
             const auto item = show.s.engine().find_cue(preview);
             // The order of the two waits is the proof. With the range 0.5 to 1.5 the position
             // climbs past 1.2 and can be below 1.0 afterwards only by jumping back from the out
             // point to 0.5.
             EXPECT_TRUE(test::wait_until([&] { return item->stats().position_seconds > 1.2; }));
             EXPECT_TRUE(test::wait_until([&] { return item->stats().position_seconds < 1.0; }));
             // Rules out that the position fell because the preview stopped.
             EXPECT_EQ(item->transport_state(), TransportState::Playing);
         }},
    });
    // The preview is what a new client's snapshot names, and it is metered.
    auto late = show.connect_raw();
    // Uses a fresh connection because the snapshot is sent to a new client; the first client has
    // already read past its own.
    const json snapshot = json::parse(test::next_of_type(*late, "playback_snapshot").payload);
    EXPECT_EQ(snapshot["preview"], json({{"cue_id", preview.str()}, {"item_uuid", "P"}}));
    const json meters = json::parse(test::next_of_type(*late, "meters").payload);
    // ASSERT, since the next line indexes the first entry. Exactly one is expected because this
    // test plays nothing but the preview.
    ASSERT_EQ(meters["items"].size(), 1u);
    EXPECT_EQ(meters["items"][0]["cue_id"], preview.str());
    // Needs the preview left looping by the first table, so it has to stay behind it.
    run_rows(*client, {
        // The out point moves before the flag is read; the loop stays on.
        {"a loop flag of another type", R"({"type":"preview_range","in_seconds":0.5,"out_seconds":2.5,"loop":"yes"})",
         {ws_error("[json.exception.type_error.302] type must be boolean, but is string")},
         [&] {
             const auto item = show.s.engine().find_cue(preview);
             // More than 2.0 s lies beyond the old out point of 1.5, so reaching it proves that
             // the new one of 2.5 was taken although the command was answered with an error.
             EXPECT_TRUE(test::wait_until([&] { return item->stats().position_seconds > 2.0; }));
             // Coming back below 1.5 shows that the loop set by the earlier row still holds.
             EXPECT_TRUE(test::wait_until([&] { return item->stats().position_seconds < 1.5; }));
             EXPECT_EQ(item->transport_state(), TransportState::Playing);
             // Takes the cue from the engine but does not end the preview in the project, which is
             // why the next row gets an error of its own rather than "no preview cue".
             show.s.engine().unload_cue(preview);
         }},
        {"preview cue gone from the engine", R"({"type":"preview_range","in_seconds":0,"out_seconds":1})",
         {ws_error("preview_range: preview cue not loaded into engine")}},
    });
}

// Selection, show mode and locale in one sequence. From A, a step of 2.7 is cut to 2 and passes B
// to reach L; a step of -100 halts at A. After clearing, the step of 1 counts from the playing C
// and lands on P. The show mode goes from off to on, off by the toggle, and on again.
TEST(WsCommands, OperatorState) {
    Show show;
    auto& project = show.s.project();
    auto client = show.connect();
    // One character over the limit of 128; the refused message must leave A selected.
    const std::string long_uuid(129, 'u');
    run_rows(*client, {
        {"select A", R"({"type":"set_selection","item_uuid":"A","command_id":"e0"})", {selected("A"), ws_ack("e0")},
         [&] { EXPECT_EQ(project.selected_item_uuid(), "A"); }},
        {"select A again: no patch", R"({"type":"set_selection","item_uuid":"A","command_id":"e1"})", {ws_ack("e1")}},
        {"an over-long uuid is refused", R"({"type":"set_selection","item_uuid":")" + long_uuid + R"("})",
         {ws_error("set_selection: item_uuid exceeds 128 characters")},
         [&] { EXPECT_EQ(project.selected_item_uuid(), "A"); }},
        {"step 0", R"({"type":"select_step","delta":0,"command_id":"t0"})",
         {ws_nack("t0", "select_step: delta must be non-zero")}},
        {"no step", R"({"type":"select_step"})", {ws_error("select_step: delta must be non-zero")}},
        {"step 1e10", R"({"type":"select_step","delta":1e10})", {ws_error("select_step: delta is out of range")},
         [&] { EXPECT_EQ(project.selected_item_uuid(), "A"); }},
        {"step of a text", R"({"type":"select_step","delta":"1"})",
         {ws_error("[json.exception.type_error.302] type must be number, but is string")}},
        {"step 2.7 moves 2", R"({"type":"select_step","delta":2.7,"command_id":"t1"})", {selected("L"), ws_ack("t1")}},
        {"steps stop at the first item", R"({"type":"select_step","delta":-100})", {selected("A")}},
        {"no uuid clears", R"({"type":"set_selection","command_id":"e2"})", {selected(""), ws_ack("e2")}},
        // With nothing selected a step starts from the last item on air.
        {"play C", R"({"type":"play","item_uuid":"C"})", {}},
        {"step from what plays", R"({"type":"select_step","delta":1})", {selected("P")}},
        {"show mode toggles", R"({"type":"set_show_mode","command_id":"m0"})", {show_mode(true), ws_ack("m0")},
         [&] { EXPECT_TRUE(project.show_mode()); }},
        {"a text toggles too", R"({"type":"set_show_mode","enabled":"yes"})", {show_mode(false)}},
        {"set on", R"({"type":"set_show_mode","enabled":true})", {show_mode(true)}},
        {"empty locale", R"({"type":"set_locale","locale":"","command_id":"l0"})",
         {ws_nack("l0", "set_locale: locale must be a non-empty string")}},
        {"no locale", R"({"type":"set_locale","locale":5})", {ws_error("set_locale: locale must be a non-empty string")}},
        {"a locale", R"({"type":"set_locale","locale":"de-DE","command_id":"l1"})", {locale("de-DE"), ws_ack("l1")},
         [&] { EXPECT_EQ(project.ui_locale(), "de-DE"); }},
        // Any printable text within 64 bytes is a locale; more, or a control
        // character, is refused with the bound.
        {"a POSIX locale", R"({"type":"set_locale","locale":"pt_BR","command_id":"l2"})",
         {locale("pt_BR"), ws_ack("l2")}, [&] { EXPECT_EQ(project.ui_locale(), "pt_BR"); }},
        {"65 bytes", R"({"type":"set_locale","locale":")" + std::string(65, 'x') + R"("})",
         {ws_error("set_locale: locale must be at most 64 bytes of printable text")},
         [&] { EXPECT_EQ(project.ui_locale(), "pt_BR"); }},
        {"a control character", R"({"type":"set_locale","locale":"de\tDE","command_id":"l3"})",
         {ws_nack("l3", "set_locale: locale must be at most 64 bytes of printable text")},
         [&] { EXPECT_EQ(project.ui_locale(), "pt_BR"); }},
        {"back to de-DE", R"({"type":"set_locale","locale":"de-DE"})", {locale("de-DE")}},
    });
    // The new operator state is what a new client's snapshot carries.
    EXPECT_EQ(test::replies_to(*client, R"({"type":"set_next_item","item_uuid":"B"})"),
              std::vector<std::string>{armed("B")});
    // Connected after all changes, so whatever it is told must come from the stored state and not
    // from patches it happened to receive.
    auto late = show.connect_raw();
    const json snapshot = json::parse(test::next_of_type(*late, "playback_snapshot").payload);
    // Each value is the last one set above: P by the step from C, the show mode by the explicit
    // true, the locale by the final row, and B by the arm just sent.
    EXPECT_EQ(snapshot["selected_item_uuid"], "P");
    EXPECT_EQ(snapshot["show_mode"], true);
    EXPECT_EQ(snapshot["locale"], "de-DE");
    EXPECT_EQ(snapshot["next_item_uuid"], "B");
}

// A command's patches reach every client; the sender has them before its
// acknowledgement, and the push loop's "cue_state" of a GO names the item
// with its trigger number.
TEST(WsCommands, PatchesReachEveryClientAndTheSenderFirst) {
    // Both clients are connected and counted before the first command; otherwise the second could
    // miss its patch.
    Show show;
    auto sender = show.connect();
    auto other = show.connect();
    EXPECT_EQ(test::replies_to(*sender, R"({"type":"set_next_item","item_uuid":"B","command_id":"a"})"),
              (std::vector<std::string>{armed("B"), ws_ack("a")}));
    // The very next frame apart from the regular pushes must be the patch. An acknowledgement sent
    // here by mistake would turn up in this read, in the next one or before the pong at the end.
    EXPECT_EQ(test::next_non_push(*other).payload, armed("B"));
    EXPECT_EQ(test::replies_to(*sender, R"({"type":"go","command_id":"b"})"),
              (std::vector<std::string>{armed(""), ws_ack("b")}));
    EXPECT_EQ(test::next_non_push(*other).payload, armed(""));
    const std::string b_cue = show.cue("B").str();
    // Read after the GO was acknowledged, so it is the number of that trigger.
    const auto seq = show.s.project().item_trigger_seq("B");
    ASSERT_TRUE(seq.has_value());
    // "cue_state" frames of other cues may come in between and are passed over; the first one for
    // B is checked and ends the loop. The bound keeps the test from reading on forever.
    for (int i = 0; i < 300; ++i) {
        const json state = json::parse(test::next_of_type(*other, "cue_state").payload);
        if (state["cue_id"] != b_cue) continue;
        EXPECT_EQ(state["item_uuid"], "B");
        EXPECT_EQ(state["trigger_seq"], *seq);
        break;
    }
    // Nothing else was sent to the other client meanwhile.
    EXPECT_TRUE(test::replies_to(*other, R"({"type":"ping"})") == std::vector<std::string>{R"({"type":"pong"})"});
}

// Command ids are each connection's own: a second client numbering its
// commands like the first, or the first after a reconnect, has its commands
// run; a repeat on one connection is still answered from its record.
TEST(WsCommands, CommandIdsAreEachConnectionsOwn) {
    // The first client uses the ids "1" and "2", then the second uses the same two. If the record
    // were shared, the second would get bare acknowledgements without patches, and B would be
    // neither armed nor played.
    Show show;
    auto& project = show.s.project();
    auto first = show.connect();
    run_rows(*first, {
        {"A arms A", R"({"type":"set_next_item","item_uuid":"A","command_id":"1"})", {armed("A"), ws_ack("1")}},
        {"A goes", R"({"type":"go","command_id":"2"})", {armed(""), ws_ack("2")},
         [&] { EXPECT_TRUE(test::wait_until([&] { return show.sounding("A"); })); }},
    });
    // Joins only after the first client's rows, so it never sees their patches. The first client
    // does receive the patches caused from here on, and they wait unread until its next row.
    auto second = show.connect();
    // The last row sends id "1" again with another item, L. The answer follows the id and not the
    // content: an acknowledgement alone, no patch, and nothing armed.
    run_rows(*second, {
        {"B arms B under the same id", R"({"type":"set_next_item","item_uuid":"B","command_id":"1"})",
         {armed("B"), ws_ack("1")}, [&] { EXPECT_EQ(project.next_item_override(), "B"); }},
        {"B goes under the same id", R"({"type":"go","command_id":"2"})", {armed(""), ws_ack("2")},
         [&] { EXPECT_TRUE(test::wait_until([&] { return show.sounding("B"); })); }},
        {"a repeat on B's connection runs nothing",
         R"({"type":"set_next_item","item_uuid":"L","command_id":"1"})", {ws_ack("1")},
         [&] { EXPECT_EQ(project.next_item_override(), ""); }},
    });
    // A's own record still holds its id, whatever B sent (B's patches
    // reached A meanwhile).
    run_rows(*first, {
        {"A's repeat", R"({"type":"set_next_item","item_uuid":"L","command_id":"1"})",
         {armed("B"), armed(""), ws_ack("1")},
         [&] { EXPECT_EQ(project.next_item_override(), ""); }},
    });
    // A reconnects: a new connection, with nothing recorded.
    first.reset();
    // The old connection recorded "1" for arming A. If that record outlived the connection, the
    // row below would get only an acknowledgement and L would not be armed.
    auto again = show.connect();
    run_rows(*again, {
        {"A again arms L under its old id", R"({"type":"set_next_item","item_uuid":"L","command_id":"1"})",
         {armed("L"), ws_ack("1")}, [&] { EXPECT_EQ(project.next_item_override(), "L"); }},
    });
}

// The extra member "n" plays no part in the commands; it marks each message so that its text can
// be found in the log.
TEST(WsCommands, SelectionStepsLogAtDebugOnly) {
    Show show;
    auto client = show.connect();
    // With nothing selected and nothing on air, a step of 1 selects the first item.
    EXPECT_EQ(test::replies_to(*client, R"({"type":"select_step","delta":1,"n":"first"})"),
              std::vector<std::string>{selected("A")});
    EXPECT_FALSE(test::log_contains(R"("n":"first")"));
    // The counterpart: a plain selection is logged as received, which shows that the missing line
    // above is due to the kind of command and not to a log without requests.
    EXPECT_EQ(test::replies_to(*client, R"({"type":"set_selection","item_uuid":"B","n":"second"})"),
              std::vector<std::string>{selected("B")});
    // The message has to appear word for word as the client sent it, together with the client's
    // address and the server's label.
    EXPECT_TRUE(test::log_contains(R"([API REQUEST] Client (127.0.0.1) -> Server ()" + show.s.server().server_label() +
                                   R"() : {"type":"set_selection","item_uuid":"B","n":"second"})"));
}

}  // namespace
}  // namespace tavrosen::net
