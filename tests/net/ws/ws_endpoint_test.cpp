// "/ws" end to end on an in-process server over real sockets: the snapshot
// first, the frame's replies and the commands that exist so far with their
// effect on engine cues, binary frames, and the message size limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/core_document_probe.h"
#include "support/core_show_media.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using audio::TransportState;
using nlohmann::json;

// Each test starts an in-process server, connects clients with the bearer header built here and
// compares the frames that come back with exact JSON text. The two command tests walk a table of
// rows in order over one connection: the message is sent, its replies are compared, then an
// optional effect reads the engine's playback item directly. Rows share the cue's state and the
// record of used command ids, so a row may depend on those before it. After the tables come checks
// of the log and, for a project item, of the pushes.
const std::string kBearer = std::string("Bearer ") + test::kTestToken;

// A fatal gtest assertion cannot be used in a function that returns a value, so a failed upgrade
// is reported with EXPECT and the client is still handed back. The caller owns it.
std::unique_ptr<test::WsClient> connect(const test::TestServer& s) {
    auto client = std::make_unique<test::WsClient>(s.port(), "/ws", test::Headers{{"Authorization", kBearer}});
    EXPECT_TRUE(client->open());
    return client;
}

TEST(WsEndpoint, ANewClientGetsItsSnapshotFirst) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    auto client = connect(s);
    // Read without a filter on the type, so a push that overtook the snapshot would fail the
    // comparison below.
    const auto first = client->read_frame();
    // The text is compared whole, with its keys in the alphabetical order in which nlohmann's
    // default object type dumps them. A field added or dropped, or a gain written as 0 instead of
    // 0.0, fails here.
    EXPECT_EQ(first.payload,
              R"({"cues":[],"locale":"en","master_gain_db":0.0,"next_item_uuid":"","output_channel_gains":[],)"
              R"("preview":{"cue_id":"","item_uuid":""},"selected_item_uuid":"","show_mode":false,"type":"playback_snapshot"})");
    EXPECT_EQ(test::frame_type(client->read_frame()), "meters");
    EXPECT_TRUE(test::log_contains("WS client connected (1 total)"));
}

TEST(WsEndpoint, FrameRepliesAndEngineCueCommands) {
    test::TempDir dir;
    test::ToneSpec tone;
    // Long enough for the seek to 7.5 s to land inside the tone and for the cue not to run out
    // during the rows.
    tone.seconds = 20.0;
    const auto file = test::make_tone(dir.path(), "tone.wav", tone);
    ASSERT_FALSE(file.empty());
    test::TestServer s;
    ASSERT_TRUE(s.started);
    auto& engine = *s.engine.engine;
    const auto cue = engine.load_cue(file);
    ASSERT_FALSE(cue.empty());
    const std::string c = cue.str();
    auto item = engine.find_cue(cue);
    auto client = connect(s);

    // The longest command_id accepted. One more character gives a plain error frame, not a
    // command_ack that would repeat the id.
    const std::string id128(128, 'i');
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> replies;
        // Empty in rows that check replies alone. The loop tests it first, because calling an
        // empty std::function throws.
        std::function<void()> effect = {};
    };
    // Order matters. A failure comes back as an error frame without a command_id and as a
    // command_ack with ok false when there is one; a success without an id is silent, apart from
    // ping's pong. The last rows lean on ids used earlier: s2 failed on an unknown cue, so s2 sent
    // again with a loaded cue still returns that failure, and s1, recorded for a seek, is refused
    // for a resume.
    const Case cases[] = {
        {"array", "[1,2]", {R"({"message":"message must be a JSON object","type":"error"})"}},
        {"bad json", "{bad json",
         {R"({"message":"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{b'; expected string literal","type":"error"})"}},
        {"type not a string", R"({"type":5})", {}},
        {"ping", R"({"type":"ping"})", {R"({"type":"pong"})"}},
        {"ping with a numeric id", R"({"type":"ping","command_id":7})", {R"({"type":"pong"})"}},
        {"id of 128", R"({"type":"ping","command_id":")" + id128 + "\"}", {R"({"type":"pong"})"}},
        {"id of 129", R"({"type":"ping","command_id":")" + id128 + "i\"}",
         {R"({"message":"command_id exceeds 128 characters","type":"error"})"}},
        {"capital P", R"({"type":"Play"})", {R"({"message":"unknown type","type":"error"})"}},
        {"pause without a target", R"({"type":"pause"})", {R"({"message":"pause: no valid cue target","type":"error"})"}},
        {"pausing a stopped cue", R"({"type":"pause","cue_id":")" + c + R"(","command_id":"p0"})",
         {R"({"command_id":"p0","ok":true,"type":"command_ack"})"},
         [&] { EXPECT_EQ(item->transport_state(), TransportState::Stopped); }},
        {"resume an unknown cue", R"({"type":"resume","cue_id":"nope"})",
         {R"({"message":"resume: cue not loaded into engine","type":"error"})"}},
        {"no fall back from an item to the cue",
         R"({"type":"pause","item_uuid":"no-such-item","cue_id":")" + c + R"(","command_id":"p1"})",
         {R"({"command_id":"p1","error":"pause: no valid cue target","ok":false,"type":"command_ack"})"}},
        {"pause", R"({"type":"pause","cue_id":")" + c + R"("})", {},
         [&] { EXPECT_EQ(item->transport_state(), TransportState::Paused); }},
        {"resume", R"({"type":"resume","cue_id":")" + c + R"(","command_id":"r1"})",
         {R"({"command_id":"r1","ok":true,"type":"command_ack"})"},
         [&] { EXPECT_EQ(item->transport_state(), TransportState::Playing); }},
        {"seek", R"({"type":"seek","cue_id":")" + c + R"(","seconds":7.5})", {},
         [&] { EXPECT_NEAR(item->stats().position_seconds, 7.5, 0.1); }},
        {"seek before the start", R"({"type":"seek","cue_id":")" + c + R"(","seconds":-3,"command_id":"s1"})",
         {R"({"command_id":"s1","ok":true,"type":"command_ack"})"},
         [&] { EXPECT_LT(item->stats().position_seconds, 0.1); }},
        {"seek to a text", R"({"type":"seek","cue_id":")" + c + R"(","seconds":"x"})",
         {R"({"message":"[json.exception.type_error.302] type must be number, but is string","type":"error"})"}},
        {"seek beyond a double", R"({"type":"seek","cue_id":")" + c + R"(","seconds":1e999})",
         {R"({"message":"[json.exception.out_of_range.406] number overflow parsing '1e999'","type":"error"})"}},
        {"seek an unknown cue", R"({"type":"seek","cue_id":"nope","command_id":"s2"})",
         {R"({"command_id":"s2","error":"seek: cue not loaded into engine","ok":false,"type":"command_ack"})"}},
        {"repeat answered from the record", R"({"type":"seek","cue_id":")" + c + R"(","command_id":"s2"})",
         {R"({"command_id":"s2","error":"seek: cue not loaded into engine","ok":false,"type":"command_ack"})"}},
        {"id used for another command", R"({"type":"resume","cue_id":")" + c + R"(","command_id":"s1"})",
         {R"({"command_id":"s1","error":"command_id was used for another command","ok":false,"type":"command_ack"})"}},
    };
    // Takes the cue through playing and paused back to Stopped, so the row that pauses a stopped
    // cue meets one that has been used. That pause is acknowledged, yet the state must stay
    // Stopped.
    engine.play(cue);
    engine.find_cue(cue)->pause();
    engine.stop(cue);
    ASSERT_EQ(item->transport_state(), TransportState::Stopped);
    bool played = false;
    for (const auto& k : cases) {
        // The rows before this one need a stopped cue, those from here on a playing one. The whole
        // name is compared, so "pause without a target" does not start the cue early.
        if (!played && std::string(k.name) == "pause") {
            engine.play(cue);
            played = true;
        }
        EXPECT_EQ(test::replies_to(*client, k.message), k.replies) << k.name;
        if (k.effect) k.effect();
    }
    EXPECT_TRUE(test::log_contains("[PLAYBACK] PAUSE cue_id=" + c));
    EXPECT_TRUE(test::log_contains("[PLAYBACK] RESUME cue_id=" + c));
    EXPECT_TRUE(test::log_contains("[ERROR] WS onmessage threw past handler: [json.exception.type_error.302]"));
    // A seek is high-rate: its lines stay out of the usual log.
    EXPECT_FALSE(test::log_contains("SEEK "));
    EXPECT_FALSE(test::log_contains(R"( : {"type":"seek","cue_id":")" + c + R"(","seconds":7.5})"));
    // What cannot be parsed has no known type and logs at the usual level.
    EXPECT_TRUE(test::log_contains(R"([API REQUEST] Client (127.0.0.1) -> Server ()" + s.server->server_label() +
                                   R"() : {"type":"seek","cue_id":")" + c + R"(","seconds":1e999})"));

    // A binary frame gets no reply and no log line.
    const std::size_t lines = test::log_count("API REQUEST");
    EXPECT_TRUE(test::replies_to(*client, R"({"type":"ping"})", true).empty());
    EXPECT_EQ(test::log_count("API REQUEST"), lines + 1);  // the marker's line only
}

// A project item bound to its engine cue: commands reach the cue through
// the item, and the pushes carry the item.
TEST(WsEndpoint, ItemCommandsGainAndFadeAndTheItemsPushes) {
    test::TempDir dir;
    const auto wav = test::make_wav(dir.path(), "item.wav", 20.0);
    test::TestServer s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.engine->start());
    test::DocumentProbe probe(s.project.document());
    probe.adopt_document(test::show_document({test::audio_item("item-1", wav.string())}));
    // The cue is looked up once the mirror's background work is joined; before that, the item
    // might not have one yet.
    s.project.document().join_background_mirror();
    const auto bound = s.project.item_to_cue_id("item-1");
    ASSERT_TRUE(bound.has_value());
    const std::string c = bound->str();
    auto& engine = *s.engine.engine;
    const auto item = engine.find_cue(*bound);
    ASSERT_NE(item, nullptr);
    auto client = connect(s);

    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> replies;
        std::function<void()> effect = {};
    };
    // Gain and fades carry over from row to row. 40 dB is held to 12; then 1e39, which parses as a
    // double but exceeds the largest float (about 3.4e38), is refused and the gain stays 12.
    // Without db the gain goes to 0. An item_uuid without a cue is an error even with a good
    // cue_id beside it.
    const Case cases[] = {
        {"gain through the item", R"({"type":"gain","item_uuid":"item-1","db":-6,"command_id":"g1"})",
         {R"({"command_id":"g1","ok":true,"type":"command_ack"})"},
         [&] { EXPECT_FLOAT_EQ(item->gain_db(), -6.0f); }},
        {"gain held to +12 dB", R"({"type":"gain","cue_id":")" + c + R"(","db":40})", {},
         [&] { EXPECT_FLOAT_EQ(item->gain_db(), 12.0f); }},
        {"gain beyond a float", R"({"type":"gain","cue_id":")" + c + R"(","db":1e39})",
         {R"({"message":"gain: db is out of range","type":"error"})"},
         [&] { EXPECT_FLOAT_EQ(item->gain_db(), 12.0f); }},
        {"gain of a text", R"({"type":"gain","cue_id":")" + c + R"(","db":"loud"})",
         {R"({"message":"[json.exception.type_error.302] type must be number, but is string","type":"error"})"}},
        {"gain without db", R"({"type":"gain","cue_id":")" + c + R"("})", {},
         [&] { EXPECT_FLOAT_EQ(item->gain_db(), 0.0f); }},
        {"gain without a target", R"({"type":"gain","db":-3})",
         {R"({"message":"gain: no valid cue target","type":"error"})"}},
        {"gain of an item without a cue", R"({"type":"gain","item_uuid":"no-item","cue_id":")" + c + R"("})",
         {R"({"message":"gain: no valid cue target","type":"error"})"}},
        {"gain of an unknown cue", R"({"type":"gain","cue_id":"nope"})",
         {R"({"message":"gain: cue not loaded into engine","type":"error"})"}},
        {"fade in only", R"({"type":"fade","cue_id":")" + c + R"(","in_ms":200,"command_id":"f1"})",
         {R"({"command_id":"f1","ok":true,"type":"command_ack"})"},
         [&] {
             // The missing out_ms counts as 0. The log check after the loop looks for this row's
             // 200 and 0.
             EXPECT_EQ(item->fade_in_ms(), 200);
             EXPECT_EQ(item->fade_out_ms(), 0);
         }},
        // At most a day, as the mixer's fades; a negative one is refused.
        {"fades beyond a day", R"({"type":"fade","item_uuid":"item-1","in_ms":1e15,"out_ms":9223372036854775807})",
         {},
         [&] {
             // A day is 24 * 60 * 60 * 1000 = 86,400,000 ms. Both inputs exceed it, one a
             // floating-point number and the other the largest signed 64-bit integer, and both are
             // held to it, neither wrapped nor refused.
             EXPECT_EQ(item->fade_in_ms(), 86'400'000);
             EXPECT_EQ(item->fade_out_ms(), 86'400'000);
         }},
        {"fade of 1e30 ms", R"({"type":"fade","item_uuid":"item-1","in_ms":200,"out_ms":1e30})", {},
         [&] { EXPECT_EQ(item->fade_out_ms(), 86'400'000); }},
        {"a negative fade-in", R"({"type":"fade","item_uuid":"item-1","in_ms":-50})",
         {R"({"message":"fade: in_ms must not be negative","type":"error"})"},
         [&] { EXPECT_EQ(item->fade_in_ms(), 200); }},
        {"a negative fade-out", R"({"type":"fade","item_uuid":"item-1","in_ms":5,"out_ms":-1,"command_id":"f2"})",
         {R"({"command_id":"f2","error":"fade: out_ms must not be negative","ok":false,"type":"command_ack"})"},
         [&] {
             // The in_ms of 5 is valid by itself, yet it is not applied: a refused fade-out leaves
             // both values as the earlier rows set them.
             EXPECT_EQ(item->fade_in_ms(), 200);
             EXPECT_EQ(item->fade_out_ms(), 86'400'000);
         }},
        {"no fades again", R"({"type":"fade","item_uuid":"item-1"})", {},
         [&] {
             EXPECT_EQ(item->fade_in_ms(), 0);
             EXPECT_EQ(item->fade_out_ms(), 0);
         }},
        {"fade of an unknown cue", R"({"type":"fade","cue_id":"nope","in_ms":5})",
         {R"({"message":"fade: cue not loaded into engine","type":"error"})"}},
        {"pause through the item", R"({"type":"pause","item_uuid":"item-1","command_id":"p1"})",
         {R"({"command_id":"p1","ok":true,"type":"command_ack"})"},
         [&] { EXPECT_EQ(item->transport_state(), TransportState::Paused); }},
        {"seek through the item", R"({"type":"seek","item_uuid":"item-1","seconds":4.0})", {},
         [&] { EXPECT_NEAR(item->stats().position_seconds, 4.0, 0.1); }},
    };
    // The pause row near the end needs a playing cue; a stopped one would acknowledge the pause
    // and stay Stopped.
    engine.play(*bound);
    for (const auto& k : cases) {
        EXPECT_EQ(test::replies_to(*client, k.message), k.replies) << k.name;
        if (k.effect) k.effect();
    }
    EXPECT_TRUE(test::log_contains("[API REQUEST] Client (127.0.0.1) -> Server (" + s.server->server_label() +
                                   ") : WS fade cue_id=" + c + " in=200ms out=0ms"));
    EXPECT_FALSE(test::log_contains("WS gain cue_id="));  // high-rate: at debug only

    // The pushes name the item: each change of its cue's transport (waited
    // for one at a time: two within one tick would cancel out) and its meters.
    auto announced = [&](int transport) {
        for (int i = 0; i < 300; ++i) {
            const json state = json::parse(test::next_of_type(*client, "cue_state").payload);
            if (state["cue_id"] != c || state["transport"] != transport) continue;
            EXPECT_EQ(state["item_uuid"], "item-1");
            EXPECT_FALSE(state.contains("trigger_seq"));  // never triggered
            return true;
        }
        return false;
    };
    // The rows left the cue paused, so this stop is a change and gets its push.
    engine.stop(*bound);
    EXPECT_TRUE(announced(0));
    engine.play(*bound);
    EXPECT_TRUE(announced(1));
    const json meters = json::parse(test::next_of_type(*client, "meters").payload);
    ASSERT_EQ(meters["items"].size(), 1u);
    EXPECT_EQ(meters["items"][0]["cue_id"], c);
    // A new client's snapshot lists the playing cue with its item.
    auto late = connect(s);
    const json snapshot = json::parse(late->read_frame().payload);
    EXPECT_EQ(snapshot["type"], "playback_snapshot");
    ASSERT_EQ(snapshot["cues"].size(), 1u);
    EXPECT_EQ(snapshot["cues"][0]["item_uuid"], "item-1");
}

TEST(WsEndpoint, MessagesOverTheLimitCloseWith1009) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    auto client = connect(s);
    // Exactly the limit is a message like any other.
    std::string at_limit = R"({"type":"ping","pad":")";
    // The prefix has 22 characters and the closing quote and brace are 2, so 65536 - 22 - 2 =
    // 65512 x's fill the message. The extra key pad does not disturb the ping.
    at_limit += std::string(65536 - at_limit.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 65536u);
    EXPECT_EQ(test::replies_to(*client, at_limit), (std::vector<std::string>{R"({"type":"pong"})"}));
    // One trailing space makes 65537 bytes. The text is still valid JSON, so its size alone causes
    // the close.
    client->send_text(at_limit + " ");
    const auto close = client->read_until_close();
    ASSERT_TRUE(close.has_value());
    // The WebSocket close code for a message that is too big.
    EXPECT_EQ(close->close_code(), 1009);
}

}  // namespace
}  // namespace tavrosen::net
