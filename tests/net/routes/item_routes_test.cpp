// The item routes over loopback HTTP against an in-process server (null
// audio backend, a real ProjectState): the edits with the patch each pushes
// or its absence, and the playback of single items in the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "net/routes/item_routes.h"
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
using audio::TransportState;
using nlohmann::json;
using test::error_body;

json memo(const std::string& uuid) {
    return {{"uuid", uuid}, {"type", "memo"}, {"displayName", uuid}};
}

// The patches of a request, leaving out the arming the show does by itself
// when an item starts or stops.
std::vector<json> route_patches(test::PatchWatcher& watcher) {
    std::vector<json> own;
    for (json& patch : watcher.until_marker())
        if (patch.value("op", "") != "next_item_set") own.push_back(std::move(patch));
    return own;
}

class ItemRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started);
        api.port = server.port();
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
        media = root.path() / "media";
        fs::create_directories(media);
    }

    json audio(const std::string& uuid, double seconds = 20.0) {
        const fs::path file = test::make_wav(media, uuid + ".wav", seconds);
        return test::audio_item(uuid, file.string(), {{"displayName", "Song " + uuid}});
    }
    // Adopts the show and waits until its audio items can play.
    void open(const std::vector<json>& items) {
        ASSERT_TRUE(server.project.load_from_json(test::show_document(items)));
        for (const json& item : items) wait_ready(item);
    }
    void wait_ready(const json& item) {
        if (item.value("type", "") == "group") {
            for (const json& child : item["children"]) wait_ready(child);
        } else if (item.value("type", "") == "audio") {
            const std::string uuid = item["uuid"];
            ASSERT_TRUE(test::wait_until([&] { return server.project.item_ready_to_play(uuid); }, 30s)) << uuid;
        }
    }
    std::shared_ptr<audio::PlaybackItem> cue_of(const std::string& uuid) {
        const auto id = server.project.item_to_cue_id(uuid);
        return id ? server.engine->find_cue(*id) : nullptr;
    }
    // The Playback label of an item with a loaded cue: the cue model names
    // it after its file.
    std::string label(const std::string& uuid) {
        const auto id = server.project.item_to_cue_id(uuid);
        return uuid + " (" + (id ? id->str() : "") + ") (" + (media / (uuid + ".wav")).string() + ")";
    }
    TransportState transport(const std::string& uuid) {
        const auto cue = cue_of(uuid);
        return cue ? cue->transport_state() : TransportState::Stopped;
    }

    test::TempDir root;
    test::TestServer server;
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
    fs::path media;
};

// ------------------------------------------------------------ playback

TEST_F(ItemRoutes, PlayStartsTheItemsCueAndAnItemWithoutOneIs404) {
    open({audio("a"), memo("m")});
    const std::size_t labels = test::log_count("PLAY: " + label("a"));
    auto res = api.post("/api/project/items/a/play");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_NE(transport("a"), TransportState::Stopped);
    EXPECT_EQ(test::log_count("PLAY: " + label("a")), labels + 1) << "the label names the cue model's record";
    EXPECT_TRUE(test::log_contains("POST /api/project/items/a/play OK"));

    for (const char* uuid : {"m", "nothing"}) {
        SCOPED_TRACE(uuid);
        const std::string warned = std::string("PLAY item_uuid=") + uuid + " \u2014 item not loaded into engine";
        const std::size_t before = test::log_count(warned);
        res = api.post(std::string("/api/project/items/") + uuid + "/play");
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, error_body("item not loaded into engine"));
        EXPECT_EQ(test::log_count(warned), before + 1);
    }
    EXPECT_TRUE(test::log_contains("PLAY: ? (uuid=nothing)"));
    EXPECT_EQ(route_patches(*patches), std::vector<json>{}) << "playback routes push nothing themselves";
}

TEST_F(ItemRoutes, ByIndexTriggersTheItemAtTheIndexPath) {
    json group = {{"uuid", "g"}, {"type", "group"}, {"children", {audio("c0"), audio("c1")}}};
    open({group, memo("m"), audio("top")});
    struct Case {
        const char* path;
        int status;
        std::string result;  // the uuid triggered, or the error text
    };
    const Case cases[] = {
        {"0/1", 200, "c1"},
        {"0//1", 200, "c1"},
        {"/0/1/", 200, "c1"},
        {"0,1", 200, "c1"},
        {"%2B0/%201", 200, "c1"},
        {"2", 200, "top"},
        {"0/x", 400, "invalid index path"},
        {"-1", 400, "invalid index path"},
        {"1.5", 400, "invalid index path"},
        {"99999999999", 400, "invalid index path"},
        {"/", 400, "invalid index path"},
        {"0/-1/1", 400, "invalid index path"},
        // A literal segment where the play route has its uuid: the by-index
        // route must still be the one that answers.
        {"play", 400, "invalid index path"},
        {"5", 404, "no item at that index"},
        {"2/0", 404, "no item at that index"},
        {"1", 404, "item not loaded into engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        server.engine->stop_all(0, true);
        const auto res = api.post(std::string("/api/project/items/by-index/") + c.path);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 200) {
            const json reply = json::parse(res.body);
            EXPECT_EQ(reply["uuid"], c.result);
            EXPECT_EQ(reply["index"], c.result == "top" ? json({2}) : json({0, 1}));
            EXPECT_NE(transport(c.result), TransportState::Stopped);
        } else {
            EXPECT_EQ(res.body, error_body(c.result));
        }
    }
    EXPECT_TRUE(test::log_contains("TRIGGER by-index 'play' \u2014 invalid index path"));
    EXPECT_TRUE(test::log_contains("TRIGGER by-index '5' \u2014 no item at that index"));
    EXPECT_TRUE(test::log_contains("TRIGGER by-index '1' uuid=m \u2014 item not loaded into engine"));
    EXPECT_TRUE(test::log_contains("POST /api/project/items/by-index/0/1 OK -> uuid=c1"));
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

TEST_F(ItemRoutes, ByIndexConsumesTheArmOfTheItemItTriggers) {
    open({audio("a"), audio("b")});
    ASSERT_TRUE(server.project.set_next_item_override("b", true));
    EXPECT_EQ(patches->next_op("next_item_set")["itemUuid"], "b");
    ASSERT_EQ(api.post("/api/project/items/by-index/1").status, 200);
    EXPECT_EQ(server.project.next_item_override(), "");
    EXPECT_EQ(patches->next_op("next_item_set")["itemUuid"], "");
}

TEST_F(ItemRoutes, PauseResumeAndSeekActOnTheLoadedCue) {
    open({audio("a"), memo("m")});
    const auto cue = cue_of("a");
    ASSERT_TRUE(cue);

    // Neither acts on a stopped cue.
    EXPECT_EQ(api.post("/api/project/items/a/pause").body, R"({"ok":true})");
    EXPECT_EQ(cue->transport_state(), TransportState::Stopped);

    ASSERT_EQ(api.post("/api/project/items/a/play").status, 200);
    ASSERT_EQ(api.post("/api/project/items/a/pause").status, 200);
    EXPECT_EQ(cue->transport_state(), TransportState::Paused);
    EXPECT_TRUE(test::log_contains("PAUSE: " + label("a")));

    struct Seek {
        const char* body;
        double seconds;
    };
    for (const Seek& s : {Seek{R"({"seconds":2.5})", 2.5}, Seek{R"({"seconds":-3})", 0.0}, Seek{"{}", 0.0},
                          Seek{R"({"seconds":7})", 7.0}}) {
        SCOPED_TRACE(s.body);
        const auto res = api.post("/api/project/items/a/seek", s.body);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_NEAR(cue->stats().position_seconds, s.seconds, 0.01);
    }
    EXPECT_TRUE(test::log_contains("POST /api/project/items/a/seek seconds=7.00"));
    EXPECT_TRUE(test::log_contains("SEEK: " + label("a") + " \u2192 7.00s"));

    ASSERT_EQ(api.post("/api/project/items/a/resume").status, 200);
    EXPECT_EQ(cue->transport_state(), TransportState::Playing);
    EXPECT_TRUE(test::log_contains("RESUME: " + label("a")));

    struct Refused {
        const char* route;
        const char* body;
        int status;
        std::string error;  // empty: the JSON library's text
    };
    const Refused refused[] = {
        {"/api/project/items/m/pause", "", 404, "item not loaded into engine"},
        {"/api/project/items/m/resume", "", 404, "item not loaded into engine"},
        {"/api/project/items/m/seek", "{}", 404, "item not loaded into engine"},
        {"/api/project/items/a/seek", "", 400, ""},
        {"/api/project/items/a/seek", R"({"seconds":"soon"})", 400, ""},
        {"/api/project/items/a/seek", "[1]", 400, ""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(std::string(r.route) + " " + r.body);
        const auto res = api.post(r.route, r.body);
        EXPECT_EQ(res.status, r.status) << res.body;
        if (!r.error.empty()) {
            EXPECT_EQ(res.body, error_body(r.error));
        }
    }
    EXPECT_TRUE(test::log_contains("SEEK item_uuid=m \u2014 not loaded into engine"));
    EXPECT_TRUE(test::log_contains("POST /api/project/items/a/seek threw: "));
    EXPECT_NEAR(cue->stats().position_seconds, 7.0, 1.0) << "a refused seek moves nothing";

    // A cue bound to the item but gone from the engine: nothing to seek.
    server.engine->unload_cue(*server.project.item_to_cue_id("a"));
    EXPECT_EQ(api.post("/api/project/items/a/seek", R"({"seconds":1})").body, R"({"ok":true})");
    EXPECT_EQ(api.post("/api/project/items/a/pause").status, 404);
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

TEST(IndexPath, Parsing) {
    struct Case {
        const char* text;
        std::optional<std::vector<int>> path;
    };
    const Case cases[] = {
        {"0", std::vector<int>{0}},
        {"0/1", std::vector<int>{0, 1}},
        {"0//2", std::vector<int>{0, 2}},
        {"/0/2/", std::vector<int>{0, 2}},
        {"0,2", std::vector<int>{0, 2}},
        {"+3/ 4", std::vector<int>{3, 4}},
        {"-0", std::vector<int>{0}},
        {"2147483647", std::vector<int>{2147483647}},
        {"", std::nullopt},
        {"/", std::nullopt},
        {",,", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"3 ", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"0/x/1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_index_path(c.text), c.path);
    }
}

}  // namespace
}  // namespace tavrosen::net
