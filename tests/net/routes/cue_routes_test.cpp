/*
 * Drives the cue routes of a server with a running audio engine: adding, listing, reading and
 * removing cues, playing them, and editing gain, fades and LTC. An edit is checked by reading the
 * cue back through the route, and where it matters also on the engine's own item. Each test has
 * its own server, temporary directory and two-second tone. Each ends by checking that no document
 * patch was recorded, so none of these requests may show up as a change of the project document.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_loader_gate.h"
#include "support/core_document_probe.h"
#include "support/core_edit_document.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::body_of;

// The starting text of a 400's error, or "" for a 200 {"ok": true}.
void expect_reply(const test::HttpResponse& res, const std::string& error, const std::string& what) {
    if (error.empty()) {
        EXPECT_EQ(res.status, 200) << what << ": " << res.body;
        EXPECT_EQ(res.body, R"({"ok":true})") << what;
        return;
    }
    EXPECT_EQ(res.status, 400) << what << ": " << res.body;
    // A search from the end that may only start at position 0 is a test of the beginning. A reply
    // without an "error" member gives an empty text and fails it.
    EXPECT_EQ(body_of(res).value("error", "").rfind(error, 0), 0u) << what << ": " << res.body;
}

class CueRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        tone_ = test::make_wav(dir_.path(), "tone.wav", 2.0);
        ASSERT_FALSE(tone_.empty());
    }

    // A cue of the tone, added through the route.
    std::string add_tone() {
        // An error reply has no id and gives an empty string here, so a caller has to check the id
        // or the cue found by it before going on.
        const json cue = body_of(server_.post("/api/cues", json({{"file_path", tone_.string()}}).dump()));
        return cue.value("id", "");
    }
    json cue(const std::string& id) { return body_of(server_.get("/api/cues/" + id)); }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. The directory outlives the server that reads files from it, and the recorder, which
    // is built from the server, goes first.
    test::TempDir dir_;
    fs::path tone_;
    test::EngineServer server_{"Main Out"};
    test::DocPatchRecorder patches_{server_};
};

TEST_F(CueRoutes, AddListReadAndRemove) {
    EXPECT_EQ(server_.get("/api/cues").body, "[]");

    // The same file by two different relative paths is one cue.
    const fs::path relative = fs::relative(tone_);
    // Leaves the directory of the tone and enters it again: "../x/tone.wav" becomes
    // "../x/../x/./tone.wav". The text differs but the file is the same, so cues have to be
    // matched by file and not by the path as written.
    const fs::path detour = relative.parent_path() / ".." / relative.parent_path().filename() / "." / "tone.wav";
    const test::HttpResponse first =
        server_.post("/api/cues", json({{"file_path", relative.string()}, {"display_name", "Intro"}}).dump());
    ASSERT_EQ(first.status, 200) << first.body;
    const json added = body_of(first);
    const test::HttpResponse second = server_.post("/api/cues", json({{"file_path", detour.string()}}).dump());
    EXPECT_EQ(body_of(second).at("id"), added.at("id")) << second.body;

    const std::string id = added.at("id");
    json expected = json::parse(R"({"artist":"","decode_error":false,"decoder_result":0,"display_name":"Intro",
        "duration_sec":2.0,"fade_in_ms":0,"fade_out_ms":0,"file_loaded":true,"gain_db":0.0,
        "ltc":{"enabled":false,"fps":4,"offset_ns":0,"start_timecode":"00:00:00:00"},"playhead_seconds":0.0,
        "read_ahead_underruns":0,"source_channels":2,"title":"tone","transport":0})");
    // The path is expected back as the client sent it, relative. The number of read-ahead blocks
    // is taken from the reply itself, so only its presence is checked and not its value.
    expected.update({{"id", id}, {"file_path", relative.string()}, {"read_ahead_blocks", added.at("read_ahead_blocks")}});
    EXPECT_EQ(added, expected);

    const json list = body_of(server_.get("/api/cues"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("id"), id);
    // The second add carried no display name and must not have cleared the one given first.
    EXPECT_EQ(cue(id).at("display_name"), "Intro");

    EXPECT_EQ(server_.del("/api/cues/" + id).body, R"({"ok":true})");
    EXPECT_FALSE(server_.engine().find_cue(audio::CueId(id)));
    // A removed cue is unknown to a read and to a second removal alike; the removal does not
    // answer "ok" twice.
    for (const auto& res : {server_.get("/api/cues/" + id), server_.del("/api/cues/" + id)}) {
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, R"({"error":"not found"})");
    }
    EXPECT_EQ(server_.get("/api/cues").body, "[]");
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

TEST_F(CueRoutes, RefusalsAndEditsOfUnknownCues) {
    const fs::path corrupt = test::make_corrupt(dir_.path(), "broken.wav");
    struct Case {
        const char* body;
        std::string error;
    };
    const Case adds[] = {
        {"", "[json.exception.parse_error.101]"},
        {"{}", "[json.exception.out_of_range.403] key 'file_path' not found"},
        {R"({"file_path":5})", "file_path must be a string"},
        {"[]", "the body must be a JSON object"},
    };
    for (const Case& c : adds) expect_reply(server_.post("/api/cues", c.body), c.error, c.body);
    // A directory, a missing file and a file that cannot be decoded get the same reply, so a
    // client cannot tell from it which of these it was.
    for (const fs::path& path : {dir_.path(), dir_ / "missing.wav", corrupt}) {
        const test::HttpResponse res = server_.post("/api/cues", json({{"file_path", path.string()}}).dump());
        EXPECT_EQ(res.status, 400) << path;
        EXPECT_EQ(res.body, R"({"error":"failed to load file"})") << path;
    }
    // The file is good here and only the name has the wrong type. The empty list checked further
    // down shows that no cue was left behind by this refusal.
    expect_reply(server_.post("/api/cues", json({{"file_path", tone_.string()}, {"display_name", 3}}).dump()),
                 "display_name must be a string", "display name");

    // Play and stop report an unknown id, unlike the edits below.
    for (const char* action : {"play", "stop"}) {
        const test::HttpResponse res = server_.post(std::string("/api/cues/no-such-cue/") + action, "");
        EXPECT_EQ(res.status, 404) << action;
        EXPECT_EQ(res.body, R"({"error":"not found"})") << action;
    }
    // Edits aimed at an id that names nothing change nothing and say ok.
    expect_reply(server_.post("/api/cues/no-such-cue/gain", R"({"db":-3})"), "", "gain");
    expect_reply(server_.post("/api/cues/no-such-cue/fade", R"({"in_ms":10})"), "", "fade");
    expect_reply(server_.post("/api/cues/no-such-cue/ltc", R"({"enabled":true})"), "", "ltc");
    EXPECT_EQ(server_.get("/api/cues").body, "[]");
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

TEST_F(CueRoutes, PlayAndStopDriveTheEngineCue) {
    const std::string id = add_tone();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(server_.post("/api/cues/" + id + "/play", "").body, R"({"ok":true})");
    // In the cue record a transport of 1 stands for playing and 0 for stopped, as the checks after
    // play and after stop show.
    EXPECT_EQ(cue(id).at("transport"), 1);
    // The audio runs on its own time, so the playhead may still be at 0 right after the reply and
    // has to be polled.
    ASSERT_TRUE(test::wait_until([&] { return cue(id).at("playhead_seconds").get<double>() > 0.0; }));
    // The body is not JSON and is still accepted, so the stop route does not parse it.
    EXPECT_EQ(server_.post("/api/cues/" + id + "/stop", "ignored").body, R"({"ok":true})");
    EXPECT_EQ(cue(id).at("transport"), 0) << "a cue without a fade-out stops at once";
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

// Gains are clamped to the master's -120..+12 dB; a value no float can
// hold is refused and changes nothing.
TEST_F(CueRoutes, GainClamps) {
    const std::string id = add_tone();
    const auto item = server_.engine().find_cue(audio::CueId(id));
    ASSERT_TRUE(item);
    struct Case {
        const char* body;
        std::string error;
        double gain;  // what the cue holds afterwards
    };
    // The rows act on one cue in order, and a refused row expects the gain of the row before it.
    // 1e39 is above the largest float, about 3.4e38, and is refused, while 1e30 fits and is
    // clamped to 12. An empty object is not an empty edit: the missing "db" counts as 0, which
    // takes the gain from -120 back to 0.
    const Case cases[] = {
        {R"({"db":-6})", "", -6.0},
        {R"({"db":"loud"})", "db must be a number", -6.0},
        {R"({"db":1e39})", "db is out of range", -6.0},
        {R"({"db":-1e300})", "db is out of range", -6.0},
        {R"({"db":20})", "", 12.0},
        {R"({"db":-3.5})", "", -3.5},
        {R"({"db":1e30})", "", 12.0},
        {R"({"db":-200})", "", -120.0},
        {"[]", "the body must be a JSON object", -120.0},
        {"{}", "", 0.0},
    };
    for (const Case& c : cases) {
        expect_reply(server_.post("/api/cues/" + id + "/gain", c.body), c.error, c.body);
        EXPECT_EQ(cue(id).at("gain_db").get<double>(), c.gain) << c.body;
        // The engine's item is read as well, so a gain that was only noted in the record and not
        // passed on would be caught.
        EXPECT_NEAR(item->gain_db(), c.gain, 1e-3) << c.body;
    }
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

// Both fades are checked before either is set: a refused request leaves both.
TEST_F(CueRoutes, FadesAndTheirNumbers) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::string id = add_tone();
    const auto item = server_.engine().find_cue(audio::CueId(id));
    ASSERT_TRUE(item);
    struct Case {
        const char* body;
        std::string error;
        std::int64_t in_ms, out_ms;
    };
    // Fractions are cut off, so 250.9 becomes 250, but the sign is checked before that: -0.5 is
    // refused and does not turn into 0. Values too large for a signed 64-bit number still end at
    // the limit of a day, and 86399999, one below it, is kept. A member left out sets its fade to
    // 0, which is why a request with only "out_ms" also clears the fade-in.
    const Case cases[] = {
        {R"({"in_ms":250.9,"out_ms":1000})", "", 250, 1000},
        // A fade is at most a day, as the mixer's fades are.
        {R"({"in_ms":1e15,"out_ms":9223372036854775807})", "", kDay, kDay},
        {R"({"in_ms":86400001,"out_ms":1e30})", "", kDay, kDay},
        {R"({"in_ms":86399999,"out_ms":18446744073709551615})", "", kDay - 1, kDay},
        {R"({"in_ms":250.9,"out_ms":1000})", "", 250, 1000},
        // A negative fade is refused, naming the member.
        {R"({"in_ms":-50})", "in_ms must not be negative", 250, 1000},
        {R"({"in_ms":5,"out_ms":-0.5})", "out_ms must not be negative", 250, 1000},
        {R"({"in_ms":5,"out_ms":"x"})", "out_ms must be a number", 250, 1000},
        {R"({"out_ms":-9.3e18})", "out_ms must not be negative", 250, 1000},
        {R"({"in_ms":-9223372036854775808})", "in_ms must not be negative", 250, 1000},
        {R"({"out_ms":40})", "", 0, 40},
        {"{}", "", 0, 0},
    };
    for (const Case& c : cases) {
        expect_reply(server_.post("/api/cues/" + id + "/fade", c.body), c.error, c.body);
        const json now = cue(id);
        EXPECT_EQ(now.at("fade_in_ms"), c.in_ms) << c.body;
        EXPECT_EQ(now.at("fade_out_ms"), c.out_ms) << c.body;
        EXPECT_EQ(item->fade_in_ms(), c.in_ms) << c.body;
        EXPECT_EQ(item->fade_out_ms(), c.out_ms) << c.body;
    }
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

// A start timecode becomes the offset at the code's rate (drop-frame counted
// like 29.97); the record keeps the code as sent.
TEST_F(CueRoutes, LtcTimecodeConversion) {
    const std::string id = add_tone();
    struct Case {
        const char* body;
        std::string error;
        std::int64_t offset_ns;
        int fps;
    };
    // Worked values: at code 1, 12 frames are 12/25 s, so 00:00:01:12 gives 1.48 s. At code 2 an
    // hour of 108000 frames lasts 3603.6 s. Frame numbers outside the rate are limited: 99 at code
    // 9 counts as 29 of 30, 30 at code -5 as 23 of 24, and -3 as 0. A timecode wins over
    // "offset_ns" even when it cannot be read and gives 0. A request without "fps" sets code 4
    // again. 2147483647 hours are too many nanoseconds for a signed 64-bit number.
    const Case cases[] = {
        {R"({"enabled":true,"fps":1,"start_timecode":"00:00:01:12"})", "", 1480000000, 1},
        {R"({"fps":2,"start_timecode":"01:00:00:00"})", "", 3603600000000, 2},
        {R"({"fps":3,"start_timecode":"00:00:10;15"})", "", 10510500000, 3},
        {R"({"fps":9,"start_timecode":"00:00:00:99"})", "", 966666666, 9},
        {R"({"fps":-5,"start_timecode":"00:00:02:30"})", "", 2958333333, -5},
        {R"({"offset_ns":12345})", "", 12345, 4},
        {R"({"offset_ns":12345,"start_timecode":"nonsense"})", "", 0, 4},
        {R"({"start_timecode":"01:02"})", "", 3720000000000, 4},
        {R"({"start_timecode":" 1: 0:0;-3"})", "", 3600000000000, 4},
        {R"({"enabled":1})", "enabled must be a boolean", 3600000000000, 4},
        {R"({"start_timecode":5})", "start_timecode must be a string", 3600000000000, 4},
        {R"({"fps":1e10})", "fps is out of range", 3600000000000, 4},
        {R"({"offset_ns":1e30})", "offset_ns is out of range", 3600000000000, 4},
        {R"({"start_timecode":"99999999999:00:00:00"})", "start_timecode is out of range", 3600000000000, 4},
        {R"({"fps":0,"start_timecode":"2147483647:00:00:00"})", "start_timecode is out of range", 3600000000000, 4},
    };
    for (const Case& c : cases) {
        expect_reply(server_.post("/api/cues/" + id + "/ltc", c.body), c.error, c.body);
        const json ltc = cue(id).at("ltc");
        EXPECT_EQ(ltc.at("offset_ns"), c.offset_ns) << c.body;
        EXPECT_EQ(ltc.at("fps"), c.fps) << c.body;
    }
    // The engine got the switch: the LTC channel counts as a source.
    EXPECT_EQ(server_.post("/api/cues/" + id + "/ltc", R"({"enabled":true,"fps":9})").body, R"({"ok":true})");
    EXPECT_TRUE(server_.engine().find_cue(audio::CueId(id))->ltc_enabled());
    // The two channels of the tone plus the one of the LTC.
    EXPECT_EQ(cue(id).at("source_channels"), 3);
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

// The cues of project items are reached by their ids too: one still loading
// is listed without playback keys and cannot be played yet, and removing
// one leaves it to its item.
TEST_F(CueRoutes, ProjectItemCues) {
    test::LoaderGate gate(dir_.path());
    // The gate is closed before the load is queued. Otherwise the load could finish before the
    // state in between is looked at.
    gate.close();
    test::DocumentProbe probe(server_.project().document());
    test::edit_document(server_.project().data(), [&](json& document) {
        document = test::show_document({test::audio_item("item-1", tone_.string())});
    });
    const std::string id = probe.queue_item_load("item-1").str();
    ASSERT_FALSE(id.empty());
    // From here on the load stands at the gate, so the checks below see a cue that is still
    // loading, however slowly they run.
    ASSERT_TRUE(gate.wait_entered("item-1"));
    const json queued = cue(id);
    // A loaded cue has 18 keys, as the record in AddListReadAndRemove shows; the eight that are
    // absent here come only with the loaded file.
    EXPECT_EQ(queued.size(), 10u) << queued.dump();
    EXPECT_FALSE(queued.contains("transport")) << queued.dump();
    const test::HttpResponse early = server_.post("/api/cues/" + id + "/play", "");
    // A cue that is still loading answers play like an unknown id, although a read of the same id
    // succeeds.
    EXPECT_EQ(early.status, 404);
    EXPECT_EQ(early.body, R"({"error":"not found"})");

    gate.open();
    // The load goes on in the background once the gate is open, so the playback keys appear some
    // time later.
    ASSERT_TRUE(test::wait_until([&] { return cue(id).contains("transport"); }));
    // The reply is the same as for a cue that is really removed; only the read that follows shows
    // that this one was kept.
    EXPECT_EQ(server_.del("/api/cues/" + id).body, R"({"ok":true})");
    EXPECT_TRUE(cue(id).contains("transport")) << "an item's cue stays with its item";
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

}  // namespace
}  // namespace tavrosen::net
