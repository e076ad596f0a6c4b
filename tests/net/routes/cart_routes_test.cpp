// The cart and preview routes over loopback HTTP against an in-process
// server (null audio backend, a real ProjectState), with the patch each
// pushes or its absence.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "net/routes/cart_routes.h"
#include "support/audio_envelope.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_route_client.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::error_body;

class CartRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started);
        api.port = server.port();
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
    }
    json cart_items() { return server.project.full_document()["cartItems"]; }
    std::string request_line(const std::string& text) const {
        return "Server (" + server.server->server_label() + ") : " + text;
    }

    test::TempDir root;
    test::TestServer server;
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
};

TEST_F(CartRoutes, BindingASlotReplacesItsBindingAndPushesIt) {
    auto res = api.post_json("/api/project/cart", {{"slot", 0}, {"itemUuid", "a"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"itemUuid":"a","ok":true,"slot":0})");
    EXPECT_EQ(patches->next_text(), R"({"itemUuid":"a","op":"cart_slot_set","slot":0,"type":"doc_patch"})");
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/cart slot=0 itemUuid='a'")));
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/cart OK \u2014 slot=0 uuid='a'")));

    // Bound again: one entry per slot. The uuid is not looked up, and a
    // fraction is cut toward zero.
    res = api.post_json("/api/project/cart", {{"slot", 0.9}, {"itemUuid", "no-such-item"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(patches->next()["itemUuid"], "no-such-item");
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 63}, {"itemUuid", "b"}}).status, 200);
    EXPECT_EQ(patches->next()["slot"], 63);
    EXPECT_EQ(cart_items(), json::parse(R"([{"index":[-1,0],"itemUuid":"no-such-item","slot":0},
                                             {"index":[-1,63],"itemUuid":"b","slot":63}])"));
}

TEST_F(CartRoutes, RefusedBindingsChangeNothingAndPushNothing) {
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 5}, {"itemUuid", "kept"}}).status, 200);
    patches->next();
    const json before = cart_items();
    struct Case {
        const char* name;
        std::string body;
        std::string error;     // empty: the JSON library's text
        bool request_line;     // the API request line is written first
    };
    const std::vector<Case> cases = {
        {"slot 64", R"({"slot":64,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot beyond 32 bits", R"({"slot":4294967296,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot beyond 64 bits", R"({"slot":18446744073709551615,"itemUuid":"x"})", "slot must be between 0 and 63",
         true},
        {"slot 1e30", R"({"slot":1e30,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot -1", R"({"slot":-1,"itemUuid":"x"})", "slot and itemUuid required", false},
        {"slot -1e30", R"({"slot":-1e30,"itemUuid":"x"})", "slot and itemUuid required", false},
        {"no slot", R"({"itemUuid":"x"})", "slot and itemUuid required", false},
        {"no uuid", R"({"slot":1})", "slot and itemUuid required", false},
        {"empty uuid", R"({"slot":1,"itemUuid":""})", "slot and itemUuid required", false},
        {"slot a string", R"({"slot":"1","itemUuid":"x"})", "", false},
        {"uuid a number", R"({"slot":1,"itemUuid":7})", "", false},
        {"an array", "[1]", "", false},
        {"empty body", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines = test::log_count(request_line("POST /api/project/cart slot="));
        const std::size_t threw = test::log_count("POST /api/project/cart threw: ");
        const auto res = api.post("/api/project/cart", c.body);
        EXPECT_EQ(res.status, 400) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        } else {
            EXPECT_EQ(test::log_count("POST /api/project/cart threw: "), threw + 1);
        }
        EXPECT_EQ(test::log_count(request_line("POST /api/project/cart slot=")), lines + (c.request_line ? 1 : 0));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(cart_items(), before);
    }
    EXPECT_TRUE(test::log_contains("POST /api/project/cart \u2014 slot 64 is outside 0..63"));
    EXPECT_TRUE(test::log_contains("POST /api/project/cart \u2014 slot and itemUuid required"));
}

// A binding becomes a one-shot of its own when the show opens again, if it
// binds an audio item of the show: on a full cart such a binding is refused
// with the text a PUT of that show gets, the others are taken, and the
// saved show opens again.
TEST_F(CartRoutes, ABindingIsCountedAsTheOneShotItBecomes) {
    json doc = test::show_document({{{"uuid", "it"}, {"type", "audio"}}, {{"uuid", "m"}, {"type", "memo"}}});
    for (int i = 0; i < 16384; ++i) {
        doc["cartOnlyItems"].push_back(
            {{"uuid", test::numbered("c", i)}, {"type", "memo"}, {"oneShot", {{"order", i % 256}}}});
    }
    ASSERT_TRUE(server.project.replace_full_document(doc));
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 1}, {"itemUuid", "c5"}}).status, 200);
    patches->next();
    const json before = cart_items();

    auto res = api.post_json("/api/project/cart", {{"slot", 0}, {"itemUuid", "it"}});
    EXPECT_EQ(res.status, 413) << res.body;
    EXPECT_EQ(res.body, error_body("too many cart slots: 16385 (the server takes at most 16384)"));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
    EXPECT_EQ(cart_items(), before);
    EXPECT_TRUE(test::log_contains("POST /api/project/cart slot=0 \u2014 too many cart slots: 16385"));
    // Binding a cart one-shot, an item that is no audio or none at all
    // makes no one-shot.
    for (const char* uuid : {"c7", "m", "nowhere"}) {
        SCOPED_TRACE(uuid);
        res = api.post_json("/api/project/cart", {{"slot", 0}, {"itemUuid", uuid}});
        EXPECT_EQ(res.status, 200) << res.body;
        patches->next();
    }
    const fs::path file = root.path() / "wall.vexor";
    ASSERT_EQ(server.project.save(file), core::ProjectState::SaveResult::Saved);
    std::string refusal;
    EXPECT_TRUE(server.project.load(file, &refusal)) << refusal;
    EXPECT_EQ(server.project.show_size().cart_items, 16384u);
}

TEST_F(CartRoutes, ClearingASlot) {
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 5}, {"itemUuid", "a"}}).status, 200);
    patches->next();

    auto res = api.call("DELETE", "/api/project/cart/6");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, error_body("no binding at slot"));
    EXPECT_TRUE(test::log_contains("DELETE /api/project/cart/6 \u2014 no binding at slot"));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});

    res = api.call("DELETE", "/api/project/cart/5");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"slot":5})");
    EXPECT_EQ(patches->next_text(), R"({"op":"cart_slot_cleared","slot":5,"type":"doc_patch"})");
    EXPECT_TRUE(test::log_contains(request_line("DELETE /api/project/cart/5 OK")));
    EXPECT_EQ(cart_items(), json::array());

    // The path's slot is read by its low 32 bits, as the cart's play route reads it.
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 2}, {"itemUuid", "b"}}).status, 200);
    patches->next();
    res = api.call("DELETE", "/api/project/cart/4294967298");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(patches->next()["slot"], 2);
}

// ------------------------------------------------------------ preview

// A show on "Main Out" with the preview on a second device, "Phones". Each
// item is a tone of its own (the left channel at hz, the right at 2 hz).
class PreviewRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started);
        api.port = server.port();
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
        // The render thread: without it the devices play silence.
        server.engine->start();
    }
    void TearDown() override { server.engine->stop(); }
    json tone_item(const std::string& uuid, double hz) {
        const fs::path file = test::make_wav(root.path(), uuid + ".wav", 30.0, 2, hz);
        return test::audio_item(uuid, file.string());
    }
    void open(json settings) {
        json doc = test::show_document({tone_item("show", 300.0), tone_item("P", 700.0), tone_item("Q", 500.0),
                                        {{"uuid", "memo"}, {"type", "memo"}}});
        doc["settings"] = std::move(settings);
        // Opened unarmed: the arm of the first item is not what these tests watch.
        doc["settings"]["autoCueNextWithoutEndBehavior"] = false;
        ASSERT_TRUE(server.project.load_from_json(doc));
        for (const char* uuid : {"show", "P", "Q"})
            ASSERT_TRUE(test::wait_until([&] { return server.project.item_ready_to_play(uuid); }, 30s)) << uuid;
    }
    // The median level of a tone on the left channel of a device over its
    // last 300 ms, in 10 ms windows: a start or a block the wall clock
    // dropped spreads over every band in the windows it falls in, a tone
    // routed there fills them all.
    double level(const char* device, double hz) const {
        const auto capture = server.engine.backend->capture(device);
        const auto frames = capture->last_frames(capture->sample_rate() * 3 / 10);
        const test::ToneEnvelope envelope(frames.at(0), hz, capture->sample_rate());
        std::vector<double> levels;
        for (std::size_t i = 0; i < envelope.size(); ++i) levels.push_back(envelope.level(i));
        if (levels.empty()) return 0.0;
        std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
        return levels[levels.size() / 2];
    }
    json state() { return json::parse(api.get("/api/preview").body); }

    test::TempDir root;
    test::TestServer server{test::test_config(), true, "Main Out,default;Phones"};
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
};

TEST_F(PreviewRoutes, APreviewIsHeardOnThePreviewDeviceOnly) {
    open({{"previewDevice", "Phones"}});
    EXPECT_EQ(api.get("/api/preview").body, R"({"active":false,"cueId":"","itemUuid":""})");
    ASSERT_EQ(api.post("/api/project/items/show/play").status, 200);

    auto res = api.post_json("/api/preview", {{"itemUuid", "P"}});
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string cue = server.project.current_preview_cue_id().str();
    ASSERT_FALSE(cue.empty());
    EXPECT_EQ(res.body, json({{"ok", true}, {"itemUuid", "P"}, {"cueId", cue}}).dump());
    const std::vector<json> started{
        {{"type", "doc_patch"}, {"op", "preview_started"}, {"itemUuid", "P"}, {"cueId", cue}}};
    EXPECT_EQ(patches->until_marker(), started);
    EXPECT_EQ(state(), json({{"active", true}, {"itemUuid", "P"}, {"cueId", cue}}));
    EXPECT_NE(cue, server.project.item_to_cue_id("P")->str()) << "a cue of its own, not the item's show cue";
    EXPECT_TRUE(test::log_contains("POST /api/preview itemUuid='P'"));
    EXPECT_TRUE(test::log_contains("PREVIEW START: "));
    EXPECT_TRUE(test::log_contains("POST /api/preview OK \u2014 cueId='" + cue + "'"));

    // Each tone where it belongs, and nowhere else (the wall clock may drop a
    // block now and then: leaking never comes of that).
    ASSERT_TRUE(test::wait_until([&] { return level("Phones", 700.0) > 0.2 && level("Main Out", 300.0) > 0.2; }, 20s))
        << level("Phones", 700.0) << " " << level("Main Out", 300.0);
    EXPECT_LT(level("Main Out", 700.0), 0.005);
    EXPECT_LT(level("Phones", 300.0), 0.005);

    // Another preview replaces it.
    ASSERT_EQ(api.post_json("/api/preview", {{"itemUuid", "Q"}}).status, 200);
    const std::string second = server.project.current_preview_cue_id().str();
    EXPECT_NE(second, cue);
    EXPECT_EQ(server.engine->find_cue(audio::CueId(cue)), nullptr);
    EXPECT_EQ(patches->until_marker().at(0)["cueId"], second);

    for (int twice = 0; twice < 2; ++twice) {
        SCOPED_TRACE(twice);
        res = api.call("DELETE", "/api/preview");
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true})");
        // Pushed also when nothing was left to stop.
        const std::vector<json> stopped{{{"type", "doc_patch"}, {"op", "preview_stopped"}}};
        EXPECT_EQ(patches->until_marker(), stopped);
        EXPECT_EQ(state(), json({{"active", false}, {"itemUuid", ""}, {"cueId", ""}}));
    }
    EXPECT_EQ(server.engine->find_cue(audio::CueId(second)), nullptr);
    EXPECT_TRUE(test::log_contains("PREVIEW STOP"));
    EXPECT_TRUE(test::log_contains("DELETE /api/preview OK"));
}

// A settings patch that names the preview device drops the running preview
// (the next start sets the device up anew), and the clients hear of it as
// they do of a stop; a patch of other settings leaves it playing.
TEST_F(PreviewRoutes, APreviewDroppedByAPreviewDeviceChangeIsAnnounced) {
    open({{"previewDevice", "Phones"}});
    ASSERT_EQ(api.post_json("/api/preview", {{"itemUuid", "P"}}).status, 200);
    patches->until_marker();

    auto res = api.call("PATCH", "/api/project/settings", json{{"stopAllFadeMs", 500}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    auto pushed = patches->until_marker();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["op"], "settings_patched");
    EXPECT_EQ(state()["active"], true);

    res = api.call("PATCH", "/api/project/settings", json{{"previewDevice", "Phones"}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    pushed = patches->until_marker();
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0]["op"], "settings_patched");
    EXPECT_EQ(pushed[1], json({{"type", "doc_patch"}, {"op", "preview_stopped"}}));
    EXPECT_EQ(state(), json({{"active", false}, {"itemUuid", ""}, {"cueId", ""}}));

    // With no preview running there is nothing to announce.
    res = api.call("PATCH", "/api/project/settings", json{{"previewDevice", "Phones"}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    pushed = patches->until_marker();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["op"], "settings_patched");
}

TEST_F(PreviewRoutes, RefusedPreviewsPushNothing) {
    open({{"previewDevice", nullptr}});
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: the JSON library's text
    };
    const Case cases[] = {
        {"no preview device", R"({"itemUuid":"P"})", "preview could not start (no device, or item not found)"},
        {"no uuid", "{}", "itemUuid required"},
        {"empty uuid", R"({"itemUuid":""})", "itemUuid required"},
        {"uuid a number", R"({"itemUuid":5})", ""},
        {"an array", "[]", ""},
        {"empty body", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = api.post("/api/preview", c.body);
        EXPECT_EQ(res.status, 400) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        } else {
            EXPECT_NE(json::parse(res.body).value("error", ""), "");
        }
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
    }
    EXPECT_TRUE(test::log_contains("PREVIEW START failed for item_uuid='P' \u2014 no device or item not found"));
    EXPECT_TRUE(test::log_contains("POST /api/preview \u2014 itemUuid required"));
    EXPECT_TRUE(test::log_contains("POST /api/preview threw: "));

    // With the device set: an item without media, or none at all, is refused
    // and the running preview plays on.
    ASSERT_EQ(api.call("PATCH", "/api/project/settings", json{{"previewDevice", "Phones"}}.dump()).status, 200);
    ASSERT_EQ(api.post_json("/api/preview", {{"itemUuid", "P"}}).status, 200);
    patches->until_marker();
    const std::string cue = server.project.current_preview_cue_id().str();
    for (const char* uuid : {"memo", "nothing"}) {
        SCOPED_TRACE(uuid);
        EXPECT_EQ(api.post_json("/api/preview", {{"itemUuid", uuid}}).status, 400);
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(state()["cueId"], cue);
    }
}

TEST(CartSlotMember, NumbersAreCutTowardZeroAndBounded) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* body;
        std::int64_t slot;
    };
    const Case cases[] = {
        {"{}", -1},
        {R"({"slot":12})", 12},
        {R"({"slot":12.99})", 12},
        {R"({"slot":-0.5})", 0},
        {R"({"slot":-2.5})", -2},
        {R"({"slot":1e300})", kMax},
        {R"({"slot":-1e300})", kMin},
        {R"({"slot":18446744073709551615})", kMax},
        {R"({"slot":-9223372036854775808})", kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(cart_slot_member(json::parse(c.body)), c.slot);
    }
    EXPECT_THROW(cart_slot_member(json::parse(R"({"slot":"3"})")), json::type_error);
    EXPECT_THROW(cart_slot_member(json::parse("[3]")), json::type_error);
}

}  // namespace
}  // namespace tavrosen::net
