/*
 * Drives the master gain, limiter, ceiling, output channel, mixer and routing routes over HTTP and
 * checks the reply, the doc_patch messages pushed and the state left in the engine or the project.
 * Tests that are tables hand their rows to run_rows, which sends them in order to one server, so a
 * row starts from the state the rows before it left. The patch recorder is emptied after a row's
 * reply is checked, which ties a patch to the request that caused it. Numbers in those tables are
 * compared through near, while the ceiling and mixer tests compare exact reply text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;
using test::body_of;

// GoogleTest builds a new fixture for each test, so gains, mixers and routes set in one test are
// gone in the next.
class MixerRoutes : public ::testing::Test {
protected:
    // The routing test opens a device by the name Stage and routes to its channel 5, so a change
    // to this string has to keep both possible.
    test::EngineServer server_{"Main Out;Stage,ch=8"};
    // Must stay below server_: members are built in declaration order and the recorder's
    // initializer uses the server. Destruction runs the other way, so the recorder goes first.
    test::DocPatchRecorder patches_{server_};
};

// Equal, numbers within 1e-4: gains are read back from the engine's linear
// factors, so -4 dB may come back as -3.9999998.
bool near(const json& a, const json& b) {
    // Comes before the type check because JSON keeps integers and floats as different types: -6
    // and -6.0 would otherwise be unequal. The bound is strict, and a difference such as 0.0000002
    // passes.
    if (a.is_number() && b.is_number()) return std::abs(a.get<double>() - b.get<double>()) < 1e-4;
    // Equal sizes make the one-way key search below enough and keep b[i] in range in the array
    // loop.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        // Keys are unique, so with equal sizes finding each key of a in b proves that both have
        // the same keys. Values recurse, which gives nested numbers the tolerance too.
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key()) || !near(it.value(), b.at(it.key()))) return false;
        return true;
    }
    // Arrays are compared position by position, so the same elements in another order are unequal.
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!near(a[i], b[i])) return false;
        return true;
    }
    // What is left, such as strings, booleans and null, has to match exactly.
    return a == b;
}

// One row: a request, its reply (the whole body, or the start of its error
// text for a 400) and the patch it pushes (null: none).
struct Row {
    const char* method;
    // Owned text, because the channel gain test builds its paths at run time.
    std::string target;
    // Borrowed, not copied: the text has to live until run_rows returns.
    const char* body;
    int status;
    // Parsed as JSON for a 200, so it must then be valid JSON; for other statuses it is plain text
    // matched as a prefix.
    std::string reply;
    json patch;
};

// Checks are EXPECTs, so a failing row is reported and the next still runs. Since rows share
// state, one failure can bring on others further down; read the first one first.
void run_rows(test::EngineServer& server, test::DocPatchRecorder& patches, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const std::string what = std::string(row.method) + " " + row.target + " " + row.body;
        // A GET is sent with no body at all, while a POST with "" carries an empty one, which some
        // routes take as a toggle. The method is wrapped in std::string because comparing two char
        // pointers would compare addresses, not text.
        const test::HttpResponse res =
            server.request(row.method, row.target, row.method == std::string("GET") ? std::nullopt
                                                                                    : std::optional<std::string_view>(row.body));
        EXPECT_EQ(res.status, row.status) << what << ": " << res.body;
        if (row.status == 200) {
            // Comparing parsed values makes key order and number spelling irrelevant here.
            EXPECT_TRUE(near(body_of(res), json::parse(row.reply))) << what << ": " << res.body;
        } else {
            // rfind with position 0 can only match at the start, so this is a prefix test that
            // leaves out the parser's changing detail text. A reply without "error" reads as ""
            // and fails against a non-empty prefix. An empty expected text would match anything.
            EXPECT_EQ(body_of(res).value("error", "").rfind(row.reply, 0), 0u) << what << ": " << res.body;
        }
        // Taken for each row, even one that expects no patch, so that a stray patch is blamed on
        // its own request.
        const std::vector<json> pushed = patches.take();
        if (row.patch.is_null()) {
            EXPECT_EQ(pushed, std::vector<json>{}) << what;
        } else {
            // The size is tested first, so pushed[0] is not read from an empty vector; two
            // identical patches fail as well.
            EXPECT_TRUE(pushed.size() == 1 && near(pushed[0], row.patch)) << what << ": " << json(pushed).dump();
        }
    }
}

// The ceiling is saved in the project's settings, and the whole settings
// object is pushed; a refused ceiling pushes nothing and changes nothing.
TEST_F(MixerRoutes, LimiterCeilingClamps) {
    struct Case {
        const char* body;
        int status;
        std::string reply;  // the whole body, or the error text
        double saved;       // the setting afterwards
    };
    // Order matters: the first three rows move the ceiling to -60, 0 and -6.5, which shows that
    // both ends are accepted, and the refusals after them must find -6.5 still saved. Values
    // outside the range are refused here, not pulled to the nearest end as the master gain route
    // does. A missing key and an array body get the same text as a value of the wrong type.
    const Case cases[] = {
        {R"({"db":-60})", 200, R"({"db":-60.0,"ok":true})", -60.0},
        {R"({"db":0})", 200, R"({"db":0.0,"ok":true})", 0.0},
        {R"({"db":-6.5})", 200, R"({"db":-6.5,"ok":true})", -6.5},
        {R"({"db":-60.5})", 400, "db must be a finite number between -60 and 0", -6.5},
        {R"({"db":0.1})", 400, "db must be a finite number between -60 and 0", -6.5},
        {R"({"db":1e30})", 400, "db must be a finite number between -60 and 0", -6.5},
        {R"({"db":-1e300})", 400, "db must be a finite number between -60 and 0", -6.5},
        {R"({"db":"-3"})", 400, "db must be a number between -60 and 0", -6.5},
        {R"({"db":true})", 400, "db must be a number between -60 and 0", -6.5},
        {R"({"db":null})", 400, "db must be a number between -60 and 0", -6.5},
        {"{}", 400, "db must be a number between -60 and 0", -6.5},
        {"[-3]", 400, "db must be a number between -60 and 0", -6.5},
        {R"({"db":-1,})", 400, "[json.exception.parse_error.101]", -6.5},
    };
    for (const Case& c : cases) {
        const test::HttpResponse res = server_.post("/api/master/ceiling", c.body);
        EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
        const std::vector<json> pushed = patches_.take();
        // Read after the request, so that it can serve both as the saved state and as the object
        // expected in the patch.
        const json settings = server_.project().header_document().at("settings");
        // The fallback 1.0 lies outside the accepted range and equals no expected value, so a
        // missing setting cannot pass. Exact comparison works because -60, 0 and -6.5 have exact
        // binary forms.
        EXPECT_EQ(settings.value("limiterCeilingDb", 1.0), c.saved) << c.body;
        if (c.status != 200) {
            EXPECT_EQ(body_of(res).value("error", "").rfind(c.reply, 0), 0u) << c.body << ": " << res.body;
            EXPECT_EQ(pushed, std::vector<json>{}) << c.body;
            continue;
        }
        // Compared as text, unlike in run_rows, so this also fixes the spelling: -60 sent as an
        // integer comes back as -60.0.
        EXPECT_EQ(res.body, c.reply) << c.body;
        // An ASSERT, because the next line reads pushed[0].
        ASSERT_EQ(pushed.size(), 1u) << c.body;
        EXPECT_EQ(pushed[0], json({{"type", "doc_patch"}, {"op", "settings_patched"}, {"settings", settings}}));
        // The ceiling is stored in two places in the settings, and both have to agree.
        EXPECT_EQ(settings.at("outputTargetLevels").at("limiterCeilingDb"), c.saved) << c.body;
    }
}

// The JSON library reads a braced list of pairs that begin with strings as an object, so this
// yields three named fields and not an array.
json gain_patch(double db) { return {{"type", "doc_patch"}, {"op", "master_gain_changed"}, {"db", db}}; }

TEST_F(MixerRoutes, MasterGainClampsAndSteps) {
    const char* path = "/api/master/gain";
    // Deltas add to the current gain: 0 - 3 = -3, then -3 - 3.5 = -6.5. Results are held within
    // -120 to 12 dB, so 20 becomes 12. 1e30 still fits a float and is clamped, while 1e39 exceeds
    // the largest float, about 3.4e38, and is refused. A body with no usable "db" or "delta" sets
    // 0 dB and does not keep the old gain: the row with "x" goes from -10 to 0.
    run_rows(server_, patches_,
             {
                 {"GET", path, "", 200, R"({"db":0.0})", nullptr},
                 {"POST", path, R"({"delta":-3})", 200, R"({"db":-3.0,"ok":true})", gain_patch(-3.0)},
                 {"POST", path, R"({"delta":-3.5})", 200, R"({"db":-6.5,"ok":true})", gain_patch(-6.5)},
                 {"POST", path, R"({"db":20})", 200, R"({"db":12.0,"ok":true})", gain_patch(12.0)},
                 {"POST", path, R"({"db":-200})", 200, R"({"db":-120.0,"ok":true})", gain_patch(-120.0)},
                 {"POST", path, R"({"db":1e30})", 200, R"({"db":12.0,"ok":true})", gain_patch(12.0)},
                 // "db" wins over "delta"; a "delta" that is no number is ignored.
                 {"POST", path, R"({"db":-10,"delta":5})", 200, R"({"db":-10.0,"ok":true})", gain_patch(-10.0)},
                 {"POST", path, R"({"delta":"x"})", 200, R"({"db":0.0,"ok":true})", gain_patch(0.0)},
                 {"POST", path, R"({"db":-4})", 200, R"({"db":-4.0,"ok":true})", gain_patch(-4.0)},
                 // Refusals push nothing and leave the gain.
                 {"POST", path, R"({"db":1e39})", 400, "db is out of range", nullptr},
                 {"POST", path, R"({"delta":1e39})", 400, "delta is out of range", nullptr},
                 {"POST", path, R"({"db":"loud"})", 400, "db must be a number", nullptr},
                 {"POST", path, "", 400, "[json.exception.parse_error.101]", nullptr},
                 {"POST", path, "[]", 400, "the body must be a JSON object", nullptr},
                 {"GET", path, "", 200, R"({"db":-4.0})", nullptr},
             });
    // Asks the engine itself, so a route that merely echoed its last reply would not pass. The
    // float comparison allows a few units in the last place for the trip through a linear factor.
    EXPECT_FLOAT_EQ(server_.engine().master_gain_db(), -4.0f);
}

json limiter_patch(bool on) { return {{"type", "doc_patch"}, {"op", "limiter_changed"}, {"enabled", on}}; }

TEST_F(MixerRoutes, LimiterSwitchAndToggles) {
    const char* path = "/api/master/limiter";
    // A body whose "enabled" is missing or no boolean toggles as an empty one does: "off" turns
    // true into false, and then [] turns it back to true. Setting the value it already has still
    // pushes a patch, as the third POST shows. Only text that does not parse is refused.
    run_rows(server_, patches_,
             {
                 {"GET", path, "", 200, R"({"enabled":true})", nullptr},
                 // An empty body toggles, twice back to the start.
                 {"POST", path, "", 200, R"({"enabled":false,"ok":true})", limiter_patch(false)},
                 {"POST", path, "", 200, R"({"enabled":true,"ok":true})", limiter_patch(true)},
                 {"POST", path, R"({"enabled":true})", 200, R"({"enabled":true,"ok":true})", limiter_patch(true)},
                 {"POST", path, R"({"enabled":"off"})", 200, R"({"enabled":false,"ok":true})", limiter_patch(false)},
                 {"POST", path, "[]", 200, R"({"enabled":true,"ok":true})", limiter_patch(true)},
                 {"POST", path, R"({"enabled":false})", 200, R"({"enabled":false,"ok":true})", limiter_patch(false)},
                 {"POST", path, "{", 400, "[json.exception.parse_error.101]", nullptr},
                 {"GET", path, "", 200, R"({"enabled":false})", nullptr},
             });
    EXPECT_FALSE(server_.engine().limiter_enabled());
}

json channel_patch(int channel, double db) {
    return {{"type", "doc_patch"}, {"op", "output_channel_gain_changed"}, {"channel", channel}, {"db", db}};
}

TEST_F(MixerRoutes, OutputChannelGains) {
    // Takes the index as text, since 2147483648 and 4294967298 do not fit an int.
    const auto path = [](const char* channel) { return std::string("/api/master/channels/") + channel + "/gain"; };
    // 2147483648 is 2^31 and turns negative when cut to 32 bits; 4294967298 is 2^32 + 2 and
    // becomes channel 2. Gains are held within -120 to 40 dB, a higher top than the master's 12.
    // Channel 32 answers and pushes 0 dB although -6 was sent, so the patch carries the resulting
    // gain and not the requested one.
    run_rows(server_, patches_,
             {
                 {"GET", path("-1"), "", 400, "invalid channel index", nullptr},
                 {"POST", path("-1"), R"({"db":-6})", 400, "invalid channel index", nullptr},
                 // Cut to 32 bits: negative there is refused, the rest wraps.
                 {"GET", path("2147483648"), "", 400, "invalid channel index", nullptr},
                 {"GET", path("4294967298"), "", 200, R"({"channel":2,"db":0.0})", nullptr},
                 {"POST", path("3"), R"({"db":-6})", 200, R"({"channel":3,"db":-6.0,"ok":true})",
                  channel_patch(3, -6.0)},
                 {"POST", path("3"), R"({"db":100})", 200, R"({"channel":3,"db":40.0,"ok":true})",
                  channel_patch(3, 40.0)},
                 {"POST", path("3"), R"({"db":-500})", 200, R"({"channel":3,"db":-120.0,"ok":true})",
                  channel_patch(3, -120.0)},
                 {"POST", path("3"), R"({"db":1e39})", 400, "db is out of range", nullptr},
                 {"POST", path("3"), R"({"db":"x"})", 400, "db must be a number", nullptr},
                 {"GET", path("3"), "", 200, R"({"channel":3,"db":-120.0})", nullptr},
                 // At or above the master channel count: nothing to change, 0 dB.
                 {"GET", path("32"), "", 200, R"({"channel":32,"db":0.0})", nullptr},
                 {"POST", path("32"), R"({"db":-6})", 200, R"({"channel":32,"db":0.0,"ok":true})",
                  channel_patch(32, 0.0)},
                 {"POST", path("0"), "{}", 200, R"({"channel":0,"db":0.0,"ok":true})", channel_patch(0, 0.0)},
             });
    // The two refused requests came after the -120 dB one, so the engine must still hold it.
    EXPECT_FLOAT_EQ(server_.engine().output_channel_gain_db(3), -120.0f);
}

TEST_F(MixerRoutes, MixersMadeAndDeletedTwice) {
    // The second round shows that a delete leaves nothing behind that would stop a new mixer from
    // being made and deleted.
    for (int round = 0; round < 2; ++round) {
        const test::HttpResponse made = server_.post("/api/mixers", "{}");
        ASSERT_EQ(made.status, 200) << made.body;
        const std::string id = body_of(made).at("id");
        EXPECT_EQ(made.body, json({{"id", id}}).dump());
        const auto mixer = server_.engine().find_mixer_channel(audio::MixerChannelId(id));
        // Stops the test here if the mixer is not in the engine, as the delete checks below would
        // then prove nothing.
        ASSERT_TRUE(mixer);
        // The engine's channel is not in the server cue model, so it is not listed.
        EXPECT_EQ(server_.get("/api/mixers").body, "[]");
        EXPECT_EQ(server_.del("/api/mixers/" + id).body, R"({"ok":true})");
        EXPECT_FALSE(server_.engine().find_mixer_channel(audio::MixerChannelId(id)));
        // Deleting the same id again is a 404, not a quiet success.
        const test::HttpResponse again = server_.del("/api/mixers/" + id);
        EXPECT_EQ(again.status, 404);
        EXPECT_EQ(again.body, R"({"error":"not found"})");
    }
    // This mixer is not deleted, so the refused request after it runs with a mixer present.
    const std::string named = body_of(server_.post("/api/mixers", R"({"name":"Band"})")).at("id");
    EXPECT_TRUE(server_.engine().find_mixer_channel(audio::MixerChannelId(named)));
    const test::HttpResponse bad = server_.post("/api/mixers", R"({"name":7})");
    EXPECT_EQ(bad.status, 400);
    // The only take in this test, so it covers each create, delete and refusal above: none may
    // push a doc_patch.
    EXPECT_EQ(patches_.take(), std::vector<json>{});
}

TEST_F(MixerRoutes, RoutingRefusalsAndEditsTheEngineIgnores) {
    test::TempDir dir;
    const auto tone = test::make_wav(dir.path(), "tone.wav", 1.0);
    const std::string cue = body_of(server_.post("/api/cues", json({{"file_path", tone.string()}}).dump())).at("id");
    const std::string mixer = body_of(server_.post("/api/mixers", R"({"name":"Band"})")).at("id");
    // Routes name a device by the id this reply returns; the name Stage serves just to open it.
    const std::string stage = body_of(server_.post("/api/devices/open", R"({"name":"Stage"})")).at("device_id");
    const std::string ok = R"({"ok":true})";
    const json item = {{"cue", cue}, {"mixer", mixer}};
    // Required keys are looked up in order, so {} complains of cue before mixer. Numbers outside
    // their range are refused even though the names beside them exist nowhere. An unknown cue,
    // mixer or device is answered with ok, so a 200 here does not prove that a route was made;
    // that is why the end of this test asks the engine.
    run_rows(server_, patches_,
             {
                 {"POST", "/api/routing/item_to_mixer", "{}", 400,
                  "[json.exception.out_of_range.403] key 'cue' not found", nullptr},
                 {"POST", "/api/routing/item_to_mixer", R"({"cue":"c"})", 400,
                  "[json.exception.out_of_range.403] key 'mixer' not found", nullptr},
                 {"POST", "/api/routing/item_to_mixer", R"({"cue":"c","source_channel":-1.0,"mixer":"m"})", 400,
                  "source_channel is out of range", nullptr},
                 {"POST", "/api/routing/item_to_mixer", R"({"cue":"c","mixer":"m","lane":1e10})", 400,
                  "lane is out of range", nullptr},
                 {"POST", "/api/routing/item_to_mixer", R"({"cue":"c","mixer":"m","gain_db":1e39})", 400,
                  "gain_db is out of range", nullptr},
                 {"POST", "/api/routing/item_to_mixer", R"({"cue":"no-such-cue","mixer":"m"})", 200, ok, nullptr},
                 {"POST", "/api/routing/mixer_to_master", "{}", 400,
                  "[json.exception.out_of_range.403] key 'mixer' not found", nullptr},
                 {"POST", "/api/routing/mixer_to_master", R"({"mixer":"no-such-mixer"})", 200, ok, nullptr},
                 {"POST", "/api/routing/master_to_device", "{}", 400,
                  "[json.exception.out_of_range.403] key 'device' not found", nullptr},
                 {"POST", "/api/routing/master_to_device", R"({"device":"no-such-device"})", 200, ok, nullptr},
                 {"POST", "/api/routing/master_to_device", R"({"device":5})", 400, "device must be a string",
                  nullptr},
             });
    // No request named master channel 40, so the look-up has to come back empty.
    EXPECT_FALSE(server_.engine().master_destination(40));

    // Edits the engine takes: a cue's left source to the new mixer's right
    // lane, the mixer to master 7, master 7 to the Stage's channel 5.
    json to_mixer = item;
    // Adds to the cue and mixer ids copied from item. The -6 dB becomes a linear factor of about
    // 0.501, which the check on the sends expects.
    to_mixer.update({{"source_channel", 0}, {"gain_db", -6}, {"lane", 1}});
    // Master channel 7 is the link between this route and the next one, so both must use the same
    // number.
    json to_master = {{"mixer", mixer}, {"master_channel", 7}, {"gain_db", 0}};
    json to_device = {{"master_channel", 7}, {"device", stage}, {"hw_channel", 5}};
    // The strings made by dump() are temporaries that live until the end of this whole statement,
    // so the pointers stay good while run_rows uses them. Building the rows in an earlier
    // statement would leave them dangling.
    run_rows(server_, patches_,
             {
                 {"POST", "/api/routing/item_to_mixer", to_mixer.dump().c_str(), 200, ok, nullptr},
                 {"POST", "/api/routing/mixer_to_master", to_master.dump().c_str(), 200, ok, nullptr},
                 {"POST", "/api/routing/master_to_device", to_device.dump().c_str(), 200, ok, nullptr},
             });
    bool sent = false;
    // Looks for one send that matches in name, lane and gain together; other sends are allowed.
    // 0.501 is 10^(-6/20), with 0.01 to spare.
    for (const auto& [name, lane, gain] : test::cue_sends(server_.engine(), audio::CueId(cue), 0))
        sent = sent || (name == "Band" && lane == 1 && std::abs(gain - 0.501f) < 0.01f);
    EXPECT_TRUE(sent);
    const auto destination = server_.engine().master_destination(7);
    // An ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->device.str(), stage);
    EXPECT_EQ(destination->channel, 5u);
}

}  // namespace
}  // namespace tavrosen::net
