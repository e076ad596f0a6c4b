// The item routes over loopback HTTP against an in-process server (null
// audio backend, a real ProjectState): the edits with the patch each pushes
// or its absence, and the playback of single items in the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/decode/soundfont.h"
#include "audio/engine/playback_item.h"
#include "net/routes/item_routes.h"
#include "support/audio_media.h"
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

// An item with no media file behind it, so wait_ready passes over it and no cue is expected for
// it. The uuid doubles as the display name, which is why the log line expected for an added memo
// "child" reads uuid='child' name='child'.
json memo(const std::string& uuid) {
    return {{"uuid", uuid}, {"type", "memo"}, {"displayName", uuid}};
}

// The patches of a request, leaving out the arming the show does by itself
// when an item starts or stops.
std::vector<json> route_patches(test::PatchWatcher& watcher) {
    // Taking the patches also empties what has piled up so far: tests call this and drop the
    // result after a preparing request, so that the next call holds only the patches of the
    // request under test. Since "next_item_set" is filtered out here, a test about arming has to
    // read it from the watcher with next_op instead.
    std::vector<json> own;
    for (json& patch : watcher.until_marker())
        if (patch.value("op", "") != "next_item_set") own.push_back(std::move(patch));
    return own;
}

// Holds what a route test needs: a running server with its project and engine, an HTTP client, a
// watcher that collects the pushed patches, and a directory for media files. A test opens a show
// straight through the project, sends requests through the client, then compares the reply, the
// patches, the document and the engine's cues. Googletest builds a new fixture for each test, so
// shows, cues and patches do not carry over from one test to the next.
class ItemRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // to send requests to a server that did not start.
        ASSERT_TRUE(server.started);
        api.port = server.port();
        // Built here and not as a plain member because it needs the server's port. It exists
        // before the test body runs, so it can collect the patches of the very first request.
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
        media = root.path() / "media";
        fs::create_directories(media);
    }

    // Writes a real WAV named after the uuid, a name that label() and the spoiled-file test
    // rebuild on their own. A uuid holding "/" therefore cannot come from here; such an item gets
    // its file made separately. At the default 20 seconds a cue is still running when a test
    // checks it shortly after its start.
    json audio(const std::string& uuid, double seconds = 20.0) {
        const fs::path file = test::make_wav(media, uuid + ".wav", seconds);
        return test::audio_item(uuid, file.string(), {{"displayName", "Song " + uuid}});
    }
    // Adopts the show and waits until its audio items can play.
    void open(const std::vector<json>& items) {
        // Goes straight to the project and not through a route, so a failure in these tests points
        // at the item route and not at the way the show was opened.
        json doc = test::show_document(items);
        // Opened unarmed: the arm of the first item is not what these tests watch.
        doc["settings"]["autoCueNextWithoutEndBehavior"] = false;
        ASSERT_TRUE(server.project.load_from_json(doc));
        // Readiness is awaited here once, so a play sent right after open() is not answered 404
        // merely because its item is still loading.
        for (const json& item : items) wait_ready(item);
    }
    // Walks down through groups, as a group's audio children have cues of their own to load. Items
    // of other types return at once, and children held by an item that is no group are not
    // visited. It returns void because googletest's ASSERT macros need that.
    void wait_ready(const json& item) {
        if (item.value("type", "") == "group") {
            for (const json& child : item["children"]) wait_ready(child);
        } else if (item.value("type", "") == "audio") {
            const std::string uuid = item["uuid"];
            // The 30 seconds are an upper bound for slow machines, not a delay: the wait ends once
            // the project reports the item ready. The uuid is streamed so a timeout tells which
            // item did not load.
            ASSERT_TRUE(test::wait_until([&] { return server.project.item_ready_to_play(uuid); }, 30s)) << uuid;
        }
    }
    // Goes from uuid to cue id in the project, then from id to cue in the engine, and gives null
    // if either step finds nothing. Both steps are taken anew at each call, so after an edit that
    // reloads an item this gives the new cue, not the one seen before.
    std::shared_ptr<audio::PlaybackItem> cue_of(const std::string& uuid) {
        const auto id = server.project.item_to_cue_id(uuid);
        return id ? server.engine->find_cue(*id) : nullptr;
    }
    // The Playback label of an item with a loaded cue: the cue model names
    // it after its file.
    std::string label(const std::string& uuid) {
        // For item "a" this gives "a (<cue id>) (<media>/a.wav)", the text the PLAY, STOP, PAUSE,
        // RESUME and SEEK log lines are searched for. The path is rebuilt from the uuid, so it
        // fits only items made by audio(). Ask for it while the item has its cue: without one the
        // first brackets stay empty.
        const auto id = server.project.item_to_cue_id(uuid);
        return uuid + " (" + (id ? id->str() : "") + ") (" + (media / (uuid + ".wav")).string() + ")";
    }
    // A missing cue reads as Stopped, the same as a loaded cue that is idle. Stopped alone
    // therefore proves little; a test of stopping first asserts that the state is something else.
    TransportState transport(const std::string& uuid) {
        const auto cue = cue_of(uuid);
        return cue ? cue->transport_state() : TransportState::Stopped;
    }

    // Members are destroyed in reverse order of declaration: the watcher goes before the server it
    // was built from, and the server before the directory holding the media files its cues read.
    // Keep root first and patches after server.
    test::TempDir root;
    test::TestServer server;
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
    fs::path media;
};

// ------------------------------------------------------------ editing

// The uuids of a list of the document, in order.
std::vector<std::string> uuids_of(const json& list) {
    // Order and repeats are kept, so comparing the result with a literal list checks position as
    // well as presence. An item without a uuid shows up as an empty string and is not dropped.
    std::vector<std::string> out;
    for (const json& item : list) out.push_back(item.value("uuid", ""));
    return out;
}

// The client document without the server's loading state.
json show_of(const core::ProjectState& project) {
    // Meant for snapshots taken before and after a request. With "server" left in, two snapshots
    // could differ because a load moved on between them, though the show itself stayed the same.
    json doc = project.full_document();
    doc.erase("server");
    return doc;
}

// The cases build one show step by step, so their order matters: the first adds the group "g" that
// the second names as its parent, and the document checked at the end is the sum of all five.
TEST_F(ItemRoutes, AddPutsEachItemWhereAskedAndPushesIt) {
    open({memo("m")});
    const json group = {{"uuid", "g"}, {"type", "group"}, {"displayName", "Group"}, {"children", json::array()}};
    struct Case {
        json body;
        // Searched for as part of a log line. It also pins which optional parts the line has:
        // parent='...' when the body names one, and [cartOnly] when that flag is set.
        std::string log;  // after the request prefix
    };
    const Case cases[] = {
        {{{"item", group}}, "POST /api/project/items uuid='g' name='Group'"},
        {{{"item", memo("child")}, {"parentUuid", "g"}}, "POST /api/project/items uuid='child' name='child' parent='g'"},
        // A parent that is no group: the top level, the push still names it.
        {{{"item", memo("top")}, {"parentUuid", "m"}}, "POST /api/project/items uuid='top' name='top' parent='m'"},
        // Cart-only ignores the parent.
        {{{"item", memo("k")}, {"parentUuid", "g"}, {"cartOnly", true}},
         "POST /api/project/items uuid='k' name='k' parent='g' [cartOnly]"},
        {{{"item", audio("a")}}, "POST /api/project/items uuid='a' name='Song a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto res = api.post_json("/api/project/items", c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        const json reply = json::parse(res.body);
        const std::string uuid = c.body["item"]["uuid"];
        EXPECT_EQ(reply["uuid"], uuid);
        EXPECT_TRUE(test::log_contains(c.log));
        // The cue id is read as a string for every case, so the reply must carry one even for an
        // item without a cue.
        EXPECT_TRUE(test::log_contains("POST /api/project/items OK \u2014 uuid='" + uuid + "' cueId='" +
                                       reply["cueId"].get<std::string>() + "'"));
        const std::vector<json> pushed = route_patches(*patches);
        ASSERT_EQ(pushed.size(), 1u);
        // The whole object is compared, so a member too many fails as well as one missing.
        // "parentUuid" and "cartOnly" are expected even where the body leaves them out, as "" and
        // false. The parent is the one asked for, not the one used: for "top" the patch says "m"
        // though the item lands at the top level.
        EXPECT_EQ(pushed[0], (json{{"type", "doc_patch"},
                                   {"op", "item_added"},
                                   {"uuid", uuid},
                                   {"parentUuid", c.body.value("parentUuid", "")},
                                   {"cartOnly", c.body.value("cartOnly", false)},
                                   {"item", c.body["item"]},
                                   {"cueId", reply["cueId"]}}));
    }
    // Only the audio item has a cue, the one bound to it.
    const auto cue = server.project.item_to_cue_id("a");
    ASSERT_TRUE(cue);
    // Ties three places together: the loop found the reply's cue id in the log, and here the same
    // log line is found with the id the project holds for "a". The id a client was given is thus
    // the one bound to the item.
    EXPECT_EQ(test::log_count("uuid='a' cueId='" + cue->str() + "'"), 1u);

    const json doc = server.project.full_document();
    // "m" was there from the start and the others follow in the order they were added. "child" is
    // missing here because it went into "g", and "k" because cart-only items have a list of their
    // own, though its request named "g" as parent.
    EXPECT_EQ(uuids_of(doc["items"]), (std::vector<std::string>{"m", "g", "top", "a"}));
    EXPECT_EQ(uuids_of(doc["items"][1]["children"]), std::vector<std::string>{"child"});
    EXPECT_EQ(uuids_of(doc["cartOnlyItems"]), std::vector<std::string>{"k"});
}

// Only what was added is announced: an item without a uuid or with one the
// show already has is refused.
TEST_F(ItemRoutes, RefusedAddsChangeNothingAndPushNothing) {
    // "inside" sits one level down so that the search for a used uuid has to look into groups. Its
    // duplicate is sent as a cart-only item, which shows that a uuid taken in the item list is
    // taken for the cart as well.
    open({memo("m"), {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}}});
    const json before = show_of(server.project);
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: the JSON library's text
        std::string warned;
    };
    const Case cases[] = {
        {"empty body", "", "", "POST /api/project/items threw: "},
        {"no item", "{}", "missing 'item' object", "POST /api/project/items \u2014 missing 'item' object"},
        {"item no object", R"({"item":5})", "missing 'item' object", ""},
        {"body no object", "[1]", "missing 'item' object", ""},
        {"no uuid", R"({"item":{"type":"memo"}})", "item has no uuid", "POST /api/project/items \u2014 item has no uuid"},
        {"empty uuid", R"({"item":{"uuid":""}})", "item has no uuid", ""},
        {"uuid no string", R"({"item":{"uuid":5}})", "", ""},
        {"cartOnly no boolean", R"({"item":{"uuid":"x"},"cartOnly":"yes"})", "", ""},
        {"top-level duplicate", R"({"item":{"uuid":"m","type":"memo"}})", "item uuid already exists",
         "POST /api/project/items uuid='m' \u2014 uuid already used"},
        {"duplicate of a child", R"({"item":{"uuid":"inside"},"cartOnly":true})", "item uuid already exists", ""},
        // The engine would open the path up to the NUL: another file.
        {"media path with NUL", R"({"item":{"uuid":"x","type":"audio","mediaPath":"/x/real\u0000.wav"}})",
         "mediaPath of item 'x' contains NUL", "POST /api/project/items uuid='x' \u2014 mediaPath of item 'x' contains NUL"},
        {"a child's media path with a newline",
         R"({"item":{"uuid":"y","type":"group","children":[{"uuid":"c","type":"audio","mediaPath":"/x/a\nb.wav"}]}})",
         "mediaPath of item 'c' contains a control character", ""},
        {"server media path with a tab", R"({"item":{"uuid":"z","type":"audio","mediaServerPath":"/x/a\tb.wav"}})",
         "mediaServerPath of item 'z' contains a control character", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted beforehand because the log may already hold the same line: several cases are
        // refused with one text. The later check asks for exactly one more, so a line left by an
        // earlier case cannot stand in for this one.
        const std::size_t warned = c.warned.empty() ? 0 : test::log_count(c.warned);
        const auto res = api.post("/api/project/items", c.body);
        EXPECT_EQ(res.status, 400) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        } else {
            EXPECT_NE(json::parse(res.body).value("error", ""), "");
        }
        if (!c.warned.empty()) {
            EXPECT_EQ(test::log_count(c.warned), warned + 1);
        }
        // Asked for within the loop, so a stray patch is reported under the case that caused it.
        // The document, in contrast, is compared once after the loop, as none of the cases may
        // change it.
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
    }
    EXPECT_EQ(show_of(server.project), before);
}

TEST_F(ItemRoutes, PatchMergesTheBodyAndPushesItWithTheMutationId) {
    open({memo("m"), {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}}});
    const std::string longest(128, 'x');
    struct Case {
        const char* name;
        test::Headers headers;
        // Without a value the member must be absent from the patch, not present as an empty string
        // or null, because the patch is compared as a whole object.
        std::optional<std::string> pushed;  // the "clientMutationId" pushed
    };
    // An id of 128 bytes is passed on whole, and one of 129 is left out altogether rather than cut
    // short. In the cases that leave the id out the edit itself still succeeds with 200 and is
    // pushed. The header's name matches in either letter case, as HTTP field names do.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"as written", {{"X-VEXOR-Mutation-ID", "m-1"}}, "m-1"},
        {"lower case", {{"x-vexor-mutation-id", "m-2"}}, "m-2"},
        {"128 bytes", {{"X-VEXOR-Mutation-ID", longest}}, longest},
        {"129 bytes", {{"X-VEXOR-Mutation-ID", longest + "y"}}, std::nullopt},
        {"empty", {{"X-VEXOR-Mutation-ID", ""}}, std::nullopt},
        {"UTF-8", {{"X-VEXOR-Mutation-ID", "m-\xc3\xa9"}}, "m-\xc3\xa9"},
        // An id that is not UTF-8 cannot be sent back: the edit is pushed without it.
        {"not UTF-8", {{"X-VEXOR-Mutation-ID", "m-\xff"}}, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes new values, so a patch or a merge left from the case before cannot
        // pass for this one. Elements of a braced list are evaluated left to right, so ++n has
        // happened when "deep" reads n: case 1 sends "Name 1" with deep 1, and case 8 sends "Name
        // 8" with deep 8, the values checked after the loop.
        const json body = {{"displayName", test::numbered("Name ", ++n)}, {"notes", {{"deep", n}}}};
        const auto res = api.call("PATCH", "/api/project/items/inside", body.dump(), c.headers);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true,"uuid":"inside"})");
        json expected = {{"type", "doc_patch"}, {"op", "item_updated"}, {"uuid", "inside"}, {"patch", body}};
        if (c.pushed) expected["clientMutationId"] = *c.pushed;
        EXPECT_EQ(route_patches(*patches), std::vector<json>{expected});
    }
    // The memo sits at index 0 of the group at index 1. Its "type" was in none of the patches and
    // must have survived all eight merges.
    const json inside = server.project.full_document()["items"][1]["children"][0];
    EXPECT_EQ(inside["displayName"], "Name 8");
    EXPECT_EQ(inside["notes"], json({{"deep", 8}})) << "merged at the top level only";
    EXPECT_EQ(inside["type"], "memo");
    EXPECT_TRUE(test::log_contains("PATCH /api/project/items/inside OK"));

    struct Refused {
        const char* uuid;
        const char* body;
        int status;
        std::string error;  // empty: the JSON library's text
    };
    // A body that parses but is no object gets the same 404 as an unknown uuid, although "m" is in
    // the show. 400 is left for text that does not parse, the empty body included.
    const Refused refused[] = {
        {"nothing", "{}", 404, "item not found"},
        {"m", "[1, 2]", 404, "item not found"},
        {"m", "", 400, ""},
        {"m", "{", 400, ""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(std::string(r.uuid) + " " + r.body);
        const auto res = api.call("PATCH", std::string("/api/project/items/") + r.uuid, r.body,
                                  {{"X-VEXOR-Mutation-ID", "refused"}});
        EXPECT_EQ(res.status, r.status) << res.body;
        if (!r.error.empty()) {
            EXPECT_EQ(res.body, error_body(r.error));
        }
    }
    EXPECT_TRUE(test::log_contains("PATCH /api/project/items/nothing \u2014 item not found"));
    EXPECT_TRUE(test::log_contains("PATCH /api/project/items/m threw: "));
    // Checked once for the whole loop: had any of the four refused edits been pushed, its patch
    // would be waiting here.
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

// A push is made whatever bytes one of its members holds: what is not UTF-8
// reaches the clients as U+FFFD instead of losing the whole push.
TEST_F(ItemRoutes, APushIsNeverLostToOneMember) {
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and "b" is one: unsplit, it would be read as the single escape \xffb. The expected text is
    // split for the same reason. Broadcasting directly puts the bad byte into a member of the
    // patch without an HTTP request having to carry it.
    server.server->broadcast_doc_patch({{"type", "doc_patch"}, {"op", "item_updated"}, {"uuid", "a\xff" "b"}});
    const std::vector<json> pushed = patches->until_marker();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["uuid"], "a\xef\xbf\xbd" "b");
    EXPECT_FALSE(test::log_contains("broadcast_doc_patch: serialization failed"));
}

// A uuid may hold "/": its path segment is split off before it is decoded,
// so "%2F" reaches the item and a bare "/" still separates segments.
TEST_F(ItemRoutes, AUuidWithASlashIsReachedThroughItsEncodedSegment) {
    // The show holds two top-level items, so the one added next stands at index 2, where its new
    // name is looked up, and its removal brings the count back to 2.
    open({audio("a"), {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}}});
    auto res = api.post_json("/api/project/items", {{"item", memo("set/1")}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(test::ops_of(route_patches(*patches)), std::vector<std::string>{"item_added"});

    res = api.call("PATCH", "/api/project/items/set%2F1", R"({"displayName":"Set one"})");
    ASSERT_EQ(res.status, 200) << res.body;
    // The reply and the patch carry the decoded uuid, so a client can compare it with the uuid in
    // its document without undoing the encoding.
    EXPECT_EQ(res.body, R"({"ok":true,"uuid":"set/1"})");
    std::vector<json> pushed = route_patches(*patches);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["uuid"], "set/1");
    EXPECT_EQ(server.project.full_document()["items"][2]["displayName"], "Set one");

    // Unencoded, the slash is a separator: no route, nothing changed.
    EXPECT_EQ(api.call("PATCH", "/api/project/items/set/1", "{}").status, 404);
    EXPECT_EQ(api.call("DELETE", "/api/project/items/set/1").status, 404);
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});

    // Lower-case hex digits on purpose: the edit above used %2F, and both spellings have to lead
    // to the same item.
    res = api.call("DELETE", "/api/project/items/set%2f1");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(test::ops_of(route_patches(*patches)), std::vector<std::string>{"item_removed"});
    EXPECT_EQ(server.project.full_document()["items"].size(), 2u);

    // An audio item of that kind plays through its encoded segment too.
    const json slashed = test::audio_item("on/air", test::make_wav(media, "onair.wav", 20.0).string());
    ASSERT_EQ(api.post_json("/api/project/items", {{"item", slashed}}).status, 200);
    // The item came in through the route and not through open(), so its readiness has to be
    // awaited here before it is played.
    wait_ready(slashed);
    res = api.post("/api/project/items/on%2Fair/play");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(test::wait_until([&] { return transport("on/air") == TransportState::Playing; }, 10s));
    EXPECT_EQ(api.post("/api/project/items/on%2Fair/stop").status, 200);
}

// Follows one uuid across a change of its file. The project has to bind a new cue id to it, the
// engine has to let go of the cue under the old id, and the reload must add no patch of its own to
// the one for the edit.
TEST_F(ItemRoutes, PatchOfTheMediaReloadsTheItemUnderANewCue) {
    open({audio("a")});
    const auto old_cue = server.project.item_to_cue_id("a");
    ASSERT_TRUE(old_cue);
    const fs::path other = test::make_wav(media, "other.wav", 5.0);
    ASSERT_EQ(api.call("PATCH", "/api/project/items/a", json{{"mediaPath", other.string()}}.dump()).status, 200);
    ASSERT_TRUE(test::wait_until([&] { return server.project.item_ready_to_play("a"); }, 30s));
    const auto new_cue = server.project.item_to_cue_id("a");
    ASSERT_TRUE(new_cue);
    EXPECT_NE(*new_cue, *old_cue);
    EXPECT_EQ(server.engine->find_cue(*old_cue), nullptr);
    EXPECT_EQ(route_patches(*patches).size(), 1u);
}

TEST_F(ItemRoutes, AnEditToAMediaPathThatCannotNameAFileChangesNothing) {
    const json item = audio("a");
    open({item});
    const auto cue = server.project.item_to_cue_id("a");
    const json before = show_of(server.project);
    // A path that does exist. Cut off at the NUL, the edited path would name this very file, so
    // the refusal cannot come from a file that is missing.
    const std::string real = item["mediaPath"].get<std::string>();
    struct Case {
        const char* name;
        json body;
        std::string error;
    };
    // The explicit lengths are needed because a string built from a plain literal would end at its
    // first NUL: "\0.wav" counts 5 characters, the NUL and four more. \x7f is DEL, which counts as
    // a control character too. In the last case the valid "displayName" must not be applied
    // either: an edit is taken whole or not at all.
    const Case cases[] = {
        {"NUL before the extension", {{"mediaPath", real + std::string("\0.wav", 5)}}, "mediaPath contains NUL"},
        {"newline", {{"mediaPath", real + "\n"}}, "mediaPath contains a control character"},
        {"server path with NUL", {{"mediaServerPath", real + std::string("\0", 1)}}, "mediaServerPath contains NUL"},
        {"beside a good edit", {{"displayName", "Renamed"}, {"mediaPath", real + "\x7f"}},
         "mediaPath contains a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = api.call("PATCH", "/api/project/items/a", c.body.dump());
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(res.body, error_body(c.error));
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
    }
    EXPECT_EQ(show_of(server.project), before);
    // A reload gives an item a new cue id, as the test of a media change shows, so an unchanged id
    // means the loaded cue was left alone.
    EXPECT_EQ(server.project.item_to_cue_id("a"), cue) << "the item was not reloaded";
}

// Children an edit brings into the show, by the patch or by a type change
// that makes a group of an item holding them, are checked as the show's own
// items: one whose media path cannot name a file refuses the edit, which
// changes nothing. Children that stay out of the show are not.
TEST_F(ItemRoutes, AnEditBringingAChildWithAMediaPathThatCannotNameAFileChangesNothing) {
    // 9 counts "song", the NUL and ".wav". Without the length the string would end after "song"
    // and there would be nothing to refuse.
    const std::string nul = std::string("song\0.wav", 9);
    const json bad = {{"uuid", "bad"}, {"type", "audio"}, {"mediaPath", nul}};
    const json group = {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}};
    // An audio item that carries children, one of them with the bad path. Since it is no group,
    // those children are not items of the show, and the document is accepted as it stands.
    // Changing its type to "group" would make them items, and that is when the path has to be
    // checked.
    const json holding = {{"uuid", "a"}, {"type", "audio"}, {"children", {memo("ok"), bad}}};
    json show = test::show_document({group, holding});
    show["cartOnlyItems"].push_back({{"uuid", "c"}, {"type", "memo"}});
    const std::string named = "mediaPath of item 'bad' contains NUL";
    struct Case {
        const char* name;
        const char* uuid;
        json patch;
        int status;
        std::string error;
    };
    // What counts is the item as it stands after the merge. {"type":"group"} alone turns the held
    // children into items and fails on "bad"; sent along with a new "children" list it succeeds,
    // because the list replaces the held one and "bad" is gone. The last two cases bring "bad" in
    // where it does not become an item: under an audio item and under a cart item.
    const Case cases[] = {
        {"a child of the group", "g", {{"children", {memo("x"), bad}}}, 400, named},
        {"a child of a child", "g", {{"children", {{{"uuid", "in"}, {"type", "group"}, {"children", {bad}}}}}}, 400,
         named},
        {"a server path with a control character", "g",
         {{"children", {{{"uuid", "s"}, {"type", "audio"}, {"mediaServerPath", "x\ty.wav"}}}}}, 400,
         "mediaServerPath of item 's' contains a control character"},
        {"a type change to a group", "a", {{"type", "group"}}, 400, named},
        {"a type change with children of its own", "a", {{"type", "group"}, {"children", {memo("new")}}}, 200, ""},
        {"children of an item that stays no group", "a", {{"children", {bad}}}, 200, ""},
        {"children of a cart item", "c", {{"type", "group"}, {"children", {bad}}}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The show is put back for every case, because those answered 200 leave it changed and the
        // next case counts on the original children.
        ASSERT_TRUE(server.project.replace_full_document(show));
        const json before = show_of(server.project);
        const auto res = api.call("PATCH", std::string("/api/project/items/") + c.uuid, c.patch.dump());
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status != 200) {
            EXPECT_EQ(res.body, error_body(c.error));
            EXPECT_EQ(route_patches(*patches), std::vector<json>{});
            EXPECT_TRUE(show_of(server.project) == before) << "nothing changed";
            continue;
        }
        EXPECT_EQ(route_patches(*patches).size(), 1u);
        // What was taken opens again.
        const fs::path file = root.path() / "taken.vexor";
        // A round trip through a file shows that accepting the edit was right: loading must not
        // refuse what the route let in.
        ASSERT_EQ(server.project.save(file), core::ProjectState::SaveResult::Saved);
        std::string refusal;
        EXPECT_TRUE(server.project.load(file, &refusal)) << refusal;
    }
}

// A show of the items given, filled with memos up to that many items and
// with that many one-shots in its cart.
json filled_show(std::vector<json> items, int memos, int one_shots = 0) {
    // The memos come on top of the items given: filled_show({group}, 16383) makes 1 + 16383 =
    // 16384 items. Children of a group given are not counted in, so a caller near the limit has to
    // add them.
    for (int i = 0; i < memos; ++i) items.push_back(memo(test::numbered("fill-", i)));
    json doc = test::show_document(items);
    for (int i = 0; i < one_shots; ++i) {
        json one_shot = memo(test::numbered("shot-", i));
        // Orders run from 0 to 255 and start over, so a cart of 16384 one-shots uses each order 64
        // times. Each is still a slot of its own in the count.
        one_shot["oneShot"] = {{"order", i % 256}};
        doc["cartOnlyItems"].push_back(std::move(one_shot));
    }
    return doc;
}

// A patch is counted as the show it makes will open again, once for each
// item of its uuid: past the limits it is refused with the text an add or a
// PUT gets, and nothing changes.
TEST_F(ItemRoutes, APatchPastTheShowsLimitsIsRefusedWithNothingChanged) {
    const json group = {{"uuid", "g"}, {"type", "group"}, {"children", json::array()}};
    // Children of an item that is no group are not items of the show.
    const json audio_with_children = {{"uuid", "a"}, {"type", "audio"}, {"children", {memo("c1"), memo("c2")}}};
    const json two_new = {memo("n1"), memo("n2")};
    const std::string slots = "too many cart slots: 16385 (the server takes at most 16384)";
    struct Case {
        const char* name;
        json show;
        const char* uuid;
        json patch;
        std::string error;
    };
    // Each show starts exactly at a limit. Two new children give 16384 + 2 = 16386, and so do the
    // two held children once "a" becomes a group. Two groups sharing "g" take the children twice,
    // 16384 + 4 = 16388. A group holding two memos counts itself as well, 16384 + 3 = 16387. In
    // the last case the cart is full with 16384 one-shots, and even an empty "oneShot" object
    // makes "s" the 16385th.
    const Case cases[] = {
        {"children past the limit", filled_show({group}, 16383), "g", {{"children", two_new}},
         "too many items: 16386 (the server takes at most 16384)"},
        {"a type change makes a group", filled_show({audio_with_children}, 16383), "a", {{"type", "group"}},
         "too many items: 16386 (the server takes at most 16384)"},
        {"every item of one uuid takes the children", filled_show({group, group}, 16382), "g",
         {{"children", two_new}}, "too many items: 16388 (the server takes at most 16384)"},
        {"a group of groups", filled_show({group}, 16383), "g",
         {{"children", {{{"uuid", "inner"}, {"type", "group"}, {"children", two_new}}}}},
         "too many items: 16387 (the server takes at most 16384)"},
        {"a one-shot marker on a full cart", filled_show({{{"uuid", "s"}, {"type", "audio"}}}, 0, 16384), "s",
         {{"oneShot", json::object()}}, slots},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.project.replace_full_document(c.show));
        const json before = show_of(server.project);
        const auto res = api.call("PATCH", std::string("/api/project/items/") + c.uuid, c.patch.dump());
        EXPECT_EQ(res.status, 413) << res.body.substr(0, 200);
        EXPECT_EQ(res.body, error_body(c.error));
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
        // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both documents, here
        // of more than 16000 items each. The reply's text is cut to 200 characters for the same
        // kind of output.
        EXPECT_TRUE(show_of(server.project) == before) << "nothing changed";
        EXPECT_TRUE(test::log_contains(std::string("PATCH /api/project/items/") + c.uuid + " \u2014 " + c.error));
    }

    // At the limit the patch is taken, and the saved show opens again.
    ASSERT_TRUE(server.project.replace_full_document(filled_show({group}, 16381)));
    // 1 group + 16381 memos + 2 children = 16384, the last count allowed. This pins the limit from
    // the other side: a check that refused at the limit itself would pass the cases above and fail
    // here.
    ASSERT_EQ(api.call("PATCH", "/api/project/items/g", json{{"children", two_new}}.dump()).status, 200);
    EXPECT_EQ(server.project.show_size().items, 16384u);
    const fs::path file = root.path() / "full.vexor";
    ASSERT_EQ(server.project.save(file), core::ProjectState::SaveResult::Saved);
    std::string refusal;
    EXPECT_TRUE(server.project.load(file, &refusal)) << refusal;
}

// The items a patch is merged into are those of its uuid that stood in the
// show: an item of that uuid the patch brings keeps what the patch says of
// it (merged in again, it would bring another, without end).
TEST_F(ItemRoutes, APatchBringingAnItemOfItsOwnUuidIsMergedOnce) {
    open({{{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}}, memo("m")});
    // Shares the uuid of the group it is put into. An add refuses a uuid already in use, but a
    // patch can bring one in through "children", so the merge has to settle which items it applies
    // to before it changes any.
    const json brought = {{"uuid", "g"}, {"type", "group"}, {"children", {memo("deep")}}};
    const json body = {{"displayName", "Outer"}, {"children", {brought}}};
    const auto res = api.call("PATCH", "/api/project/items/g", body.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    const json items = server.project.full_document()["items"];
    EXPECT_EQ(items[0]["displayName"], "Outer");
    // The inner "g" must be just as the patch wrote it. Had the merge reached it too, it would
    // have "Outer" as its name and another "g" in place of "deep".
    EXPECT_EQ(items[0]["children"], json::array({brought}));
    EXPECT_EQ(uuids_of(items), (std::vector<std::string>{"g", "m"}));
    EXPECT_EQ(route_patches(*patches).size(), 1u);
}

// An edit holding a member that opening the show reads and could not read
// (a uuid or type that is no string, a one-shot order that is no number) is
// refused with the type error before anything changes: the show saved
// afterwards opens again.
TEST_F(ItemRoutes, AnEditWithAMemberTheShowCouldNotOpenWithChangesNothing) {
    const json group = {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}};
    ASSERT_TRUE(server.project.replace_full_document(test::show_document({memo("m"), group, memo("s")})));
    const json before = show_of(server.project);
    struct Case {
        const char* name;
        const char* method;
        std::string route;
        json body;
    };
    // Null counts as a wrong type here, not as a request to drop the member. The wrong values sit
    // at different depths, in the item itself, in a child and in "oneShot", and come through both
    // PATCH and POST, as either route could bring them into the show.
    const Case cases[] = {
        {"a type that is a number", "PATCH", "/api/project/items/m", {{"type", 5}}},
        {"a type that is null", "PATCH", "/api/project/items/m", {{"type", nullptr}}},
        {"a child whose uuid is a number", "PATCH", "/api/project/items/g",
         {{"children", {{{"uuid", 5}, {"type", "memo"}}}}}},
        {"a child whose type is an array", "PATCH", "/api/project/items/g",
         {{"children", {{{"uuid", "x"}, {"type", {"group"}}}}}}},
        {"a one-shot order that is text", "PATCH", "/api/project/items/s",
         {{"type", "audio"}, {"oneShot", {{"order", "first"}}}}},
        {"an added group with such a child", "POST", "/api/project/items",
         {{"item", {{"uuid", "g2"}, {"type", "group"}, {"children", {{{"uuid", 7}, {"type", "memo"}}}}}}}},
        {"a cart group with such a child", "POST", "/api/project/items",
         {{"item", {{"uuid", "c"}, {"type", "group"}, {"children", {{{"uuid", 7}}}}}}, {"cartOnly", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = api.call(c.method, c.route, c.body.dump());
        // The status is checked but not the text, which comes from the JSON library and is not
        // this server's to fix.
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
        EXPECT_TRUE(show_of(server.project) == before) << show_of(server.project).dump().substr(0, 400);
    }
    const fs::path file = root.path() / "typed.vexor";
    ASSERT_EQ(server.project.save(file), core::ProjectState::SaveResult::Saved);
    EXPECT_TRUE(server.project.load(file));
}

TEST_F(ItemRoutes, DeleteRemovesTheItemAndItsCue) {
    open({audio("a"), {{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}}});
    const auto cue = server.project.item_to_cue_id("a");
    ASSERT_TRUE(cue);
    // Binds "a" to a cart slot so that its removal has a binding to take along; the document is
    // checked for an empty "cartItems" below.
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 3}, {"itemUuid", "a"}}).status, 200);
    // Drops whatever the cart request pushed. Otherwise it would turn up in the first comparison
    // of the loop, which expects the removal and nothing else.
    route_patches(*patches);

    for (const char* uuid : {"a", "inside"}) {
        SCOPED_TRACE(uuid);
        const auto res = api.call("DELETE", std::string("/api/project/items/") + uuid);
        ASSERT_EQ(res.status, 200) << res.body;
        // Comparing text works because the JSON library writes the keys of an object in sorted
        // order, "ok" before "uuid", whatever order they were put in.
        EXPECT_EQ(res.body, json({{"ok", true}, {"uuid", uuid}}).dump());
        const std::vector<json> removed{{{"type", "doc_patch"}, {"op", "item_removed"}, {"uuid", uuid}}};
        EXPECT_EQ(route_patches(*patches), removed);
    }
    const json doc = server.project.full_document();
    EXPECT_EQ(uuids_of(doc["items"]), std::vector<std::string>{"g"});
    // Removing its last child leaves the group standing with an empty list; the group is not
    // removed along with it.
    EXPECT_EQ(doc["items"][0]["children"], json::array());
    EXPECT_EQ(doc["cartItems"], json::array()) << "its cart binding goes with it";
    EXPECT_EQ(server.engine->find_cue(*cue), nullptr);
    EXPECT_TRUE(test::log_contains("DELETE /api/project/items/a OK"));

    // A second removal is answered 404, not 200, and pushes nothing: clients hear of a removal
    // once.
    const auto res = api.call("DELETE", "/api/project/items/a");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, error_body("item not found"));
    EXPECT_TRUE(test::log_contains("DELETE /api/project/items/a \u2014 not found"));
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

// The cases run on one show, each from the order the last one left: a b c d g becomes b a c d g
// when "b" and "a" are named, then d b a c g when "d" is. A case put in between changes the order
// expected of those after it.
TEST_F(ItemRoutes, ReorderPutsTheNamedItemsFirstAndKeepsTheOthersOrder) {
    open({memo("a"), memo("b"), memo("c"), memo("d"),
          {{"uuid", "g"}, {"type", "group"}, {"children", {memo("g1"), memo("g2"), memo("g3")}}}});
    struct Case {
        json body;
        std::vector<std::string> pushed;
        std::string parent;
        std::vector<std::string> order;  // of the list reordered, afterwards
        std::string log;
    };
    // A uuid that matches nothing still counts in the log and is pushed as sent, as with
    // "nothing", while an entry that is no string is dropped from both. Named items come in the
    // order of the request, and the rest keep theirs behind them.
    const Case cases[] = {
        // The number is skipped: two items logged and pushed.
        {{{"uuids", {"b", 7, "a"}}}, {"b", "a"}, "", {"b", "a", "c", "d", "g"},
         "POST /api/project/items/reorder (2 items)"},
        {{{"uuids", {"d"}}}, {"d"}, "", {"d", "b", "a", "c", "g"}, ""},
        {{{"uuids", {"g3", "nothing"}}, {"parentUuid", "g"}}, {"g3", "nothing"}, "g", {"g3", "g1", "g2"},
         "POST /api/project/items/reorder (2 items) parent='g'"},
        // No list at all: nothing moves, and it is still a reorder.
        {{{"uuids", "a"}}, {}, "", {"d", "b", "a", "c", "g"}, "POST /api/project/items/reorder (0 items)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto res = api.post_json("/api/project/items/reorder", c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true})");
        const std::vector<json> reordered{
            {{"type", "doc_patch"}, {"op", "items_reordered"}, {"parentUuid", c.parent}, {"uuids", c.pushed}}};
        EXPECT_EQ(route_patches(*patches), reordered);
        const json doc = server.project.full_document();
        // Index 4 holds because no case names "g" itself: the items that move stand in front of
        // it, so it stays last of the five. A case that moves the group would need another way to
        // find it.
        EXPECT_EQ(uuids_of(c.parent.empty() ? doc["items"] : doc["items"][4]["children"]), c.order);
        if (!c.log.empty()) {
            EXPECT_TRUE(test::log_contains(c.log));
        }
    }
    EXPECT_TRUE(test::log_contains("POST /api/project/items/reorder OK"));

    // A parent that is no group, or none at all, reorders nothing: refused.
    const json before = show_of(server.project);
    struct Refused {
        std::string body;
        int status;
        std::string error;  // empty: the JSON library's text
    };
    // An unknown parent and a parent that is no group ("a" is a memo) are answered alike with 404.
    // Bodies of the wrong shape get 400.
    const Refused refused[] = {
        {R"({"uuids":["g1"],"parentUuid":"nothing"})", 404, "parent not found"},
        {R"({"uuids":["b"],"parentUuid":"a"})", 404, "parent not found"},
        {"", 400, ""},
        {"[1]", 400, ""},
        {R"({"parentUuid":5})", 400, ""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.body);
        const auto res = api.post("/api/project/items/reorder", r.body);
        EXPECT_EQ(res.status, r.status) << res.body;
        if (!r.error.empty()) {
            EXPECT_EQ(res.body, error_body(r.error));
        }
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
    }
    EXPECT_TRUE(test::log_contains("POST /api/project/items/reorder threw: "));
    EXPECT_EQ(show_of(server.project), before);
}

// A cart binding of a uuid that several items share goes, as the show
// opens, to the first of them: a reorder that puts an audio item of that
// uuid first, or a removal of the group holding the memo of that uuid that
// stood first, makes a one-shot of it; past a full cart the edit is refused
// with the text a PUT gets, nothing changed.
TEST_F(ItemRoutes, AnEditThatWouldBindAnotherItemPastAFullCartChangesNothing) {
    const json audio_x = {{"uuid", "x"}, {"type", "audio"}};
    // Reading order is what decides here: the memo x comes first and the audio x later, inside
    // "g". Slot 0 then belongs to the memo and adds no one-shot to the cart. Moving "g" to the
    // front makes the audio x the first one met, so the binding turns into one more slot.
    const json top = {memo("x"), {{"uuid", "g"}, {"type", "group"}, {"children", {audio_x}}}};
    const json nested = {{{"uuid", "h"}, {"type", "group"}, {"children", top}}};
    // The same pair the other way round: the memo is inside the group and the audio item after it.
    // Removing "m" takes the memo x away and leaves the audio x as the first of that uuid,
    // although the request does not name "x".
    const json memo_in_group = {{{"uuid", "m"}, {"type", "group"}, {"children", {memo("x")}}}, audio_x};
    // The show, its slot 0 then bound to x: a memo, as x stands first.
    const auto bound = [&](const json& items, int one_shots) {
        json show = filled_show(items.get<std::vector<json>>(), 0, one_shots);
        EXPECT_TRUE(server.project.replace_full_document(show));
        const auto res = api.post_json("/api/project/cart", {{"slot", 0}, {"itemUuid", "x"}});
        EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
        route_patches(*patches);
    };
    const std::string slots = "too many cart slots: 16385 (the server takes at most 16384)";
    const std::string reorder = "/api/project/items/reorder";
    struct Case {
        const char* name;
        json items;
        const char* method;
        std::string route;
        json body;
        int status;
    };
    // With 16384 one-shots the cart is full, so an audio item taking over the binding would make
    // 16385. The removal of "x" itself passes because its binding goes too, and naming "x" in a
    // reorder leaves the memo in front.
    const Case cases[] = {
        {"a reorder of the show's top level", top, "POST", reorder, {{"uuids", {"g"}}}, 413},
        {"a reorder of a group's children", nested, "POST", reorder, {{"uuids", {"g", "x"}}, {"parentUuid", "h"}},
         413},
        {"a removal of the group holding the memo", memo_in_group, "DELETE", "/api/project/items/m", nullptr, 413},
        // The memo's own removal takes the binding with it.
        {"a removal of the memo", memo_in_group, "DELETE", "/api/project/items/x", nullptr, 200},
        {"a reorder that keeps the memo first", top, "POST", reorder, {{"uuids", {"x"}}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bound(c.items, 16384);
        const json before = show_of(server.project);
        // A null body stands for no body at all. Dumped as it is, it would send the text "null"
        // instead.
        const auto res = api.call(c.method, c.route, c.body.is_null() ? std::string() : c.body.dump());
        EXPECT_EQ(res.status, c.status) << res.body.substr(0, 200);
        if (c.status == 200) {
            EXPECT_EQ(route_patches(*patches).size(), 1u);
            EXPECT_EQ(server.project.show_size().cart_items, 16384u);
            continue;
        }
        EXPECT_EQ(res.body, error_body(slots));
        EXPECT_EQ(route_patches(*patches), std::vector<json>{});
        EXPECT_TRUE(show_of(server.project) == before) << "nothing changed";
        EXPECT_TRUE(test::log_contains(std::string(c.method) + " " + c.route + " \u2014 " + slots));
    }

    // With a slot to spare the edits are taken, and the saved show opens again.
    for (const Case& c : {cases[0], cases[2]}) {
        SCOPED_TRACE(c.name);
        bound(c.items, 16383);
        EXPECT_EQ(server.project.show_size().cart_items, 16383u);
        const auto res = api.call(c.method, c.route, c.body.is_null() ? std::string() : c.body.dump());
        ASSERT_EQ(res.status, 200) << res.body;
        // 16383 one-shots, plus the slot that now goes to the audio item, make 16384: exactly full
        // and still accepted. The count of 16383 just before shows that the binding to the memo
        // took up no slot.
        EXPECT_EQ(server.project.show_size().cart_items, 16384u);
        const fs::path file = root.path() / "bound.vexor";
        ASSERT_EQ(server.project.save(file), core::ProjectState::SaveResult::Saved);
        std::string refusal;
        EXPECT_TRUE(server.project.load(file, &refusal)) << refusal;
    }
}

// ------------------------------------------------------------ playback

TEST_F(ItemRoutes, PlayStartsTheItemsCueAndAnItemWithoutOneIs404) {
    open({audio("a"), memo("m")});
    // Counted before the request so that the check below sees exactly one new PLAY line, whatever
    // the log held already.
    const std::size_t labels = test::log_count("PLAY: " + label("a"));
    auto res = api.post("/api/project/items/a/play");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_NE(transport("a"), TransportState::Stopped);
    EXPECT_EQ(test::log_count("PLAY: " + label("a")), labels + 1) << "the label names the cue model's record";
    EXPECT_TRUE(test::log_contains("POST /api/project/items/a/play OK"));

    // One uuid is in the show but has no cue, the other is not in the show at all. The route
    // answers both alike, and a client cannot tell them apart by the reply.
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

// A file that no longer opens as it did at the load: the play fails with
// the reason, as any refused start does, and its cue does not sound.
TEST_F(ItemRoutes, PlayOfAnItemWhoseFileNoLongerOpensFailsWithTheReason) {
    struct Case {
        const char* uuid;
        // Changes the file on disk after the item has loaded, given the path that audio() wrote it
        // to.
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    };
    // Three ways for a file to differ from what was loaded: it is gone, it holds bytes that are no
    // audio, or it is a proper WAV again but with another channel layout. The last shows that
    // being readable is not enough; the file has to match the one the cue was prepared from.
    const Case cases[] = {
        {"gone", [](const fs::path& file) { fs::remove(file); }, "Resource does not exist"},
        {"noise", [](const fs::path& file) { test::write_text_file(file, std::string(65536, '\x5a')); },
         "Invalid file"},
        {"mono", [](const fs::path& file) { test::make_wav(file.parent_path(), file.filename().string(), 20.0, 1); },
         "Invalid file"},
    };
    std::vector<json> items;
    for (const Case& c : cases) items.push_back(audio(c.uuid));
    // A control that is left alone. It is played last, to show that three failed starts do not
    // keep the engine from playing another item.
    items.push_back(audio("fine"));
    open(items);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        const auto cue = cue_of(c.uuid);
        ASSERT_NE(cue, nullptr);
        // The file may only be changed once the decoder has closed it. A decoder still holding it
        // open could go on with the old contents, and the play would not have to open the file
        // again, which is the step under test.
        ASSERT_TRUE(test::wait_until([&] { return cue->decoder_parked(); }, 30s)) << "closed while idle";
        c.spoil(media / (std::string(c.uuid) + ".wav"));
        const auto res = api.post(std::string("/api/project/items/") + c.uuid + "/play");
        EXPECT_EQ(res.status, 404);
        const std::string reason = std::string("item media could not be opened: ") + c.reason;
        EXPECT_EQ(res.body, error_body(reason));
        EXPECT_TRUE(test::log_contains(std::string("PLAY item_uuid=") + c.uuid + " \u2014 " + reason));
        EXPECT_TRUE(test::wait_until([&] { return transport(c.uuid) == TransportState::Stopped; }, 30s));
    }
    const auto res = api.post("/api/project/items/fine/play");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_NE(transport("fine"), TransportState::Stopped);
}

// Items that start past their beginning (far into a MIDI file, which
// renders up to its in point, or looping there) are primed where their
// start begins as they load, and closed: a play finds their head read and
// plays it from memory.
TEST_F(ItemRoutes, AnItemIsPrimedWhereItsStartBeginsAsItLoads) {
    // A MIDI cue needs a SoundFont to make sound, so on a machine without one the test is skipped
    // and not failed.
    if (!audio::find_soundfont()) GTEST_SKIP() << "no SoundFont";
    const fs::path midi = media / "chords.mid";
    const std::vector<std::uint8_t> bytes = test::midi_chords(130);
    test::write_text_file(midi, std::string(bytes.begin(), bytes.end()));
    struct Case {
        const char* uuid;
        json item;
        double start_sec;
        bool closes;  // a MIDI cue, slow to open, keeps its decoder
    };
    // The items ending at 124 differ only in their end behavior, so the loop is tested from the
    // same start as the plain one. The WAV starts at 5 seconds of its 20 and is the one expected
    // to close its decoder.
    const Case cases[] = {
        {"m", test::audio_item("m", midi.string(), {{"inPoint", 100.0}, {"outPoint", 124.0}}), 100.0, false},
        {"l",
         test::audio_item("l", midi.string(),
                          {{"inPoint", 100.0}, {"outPoint", 124.0}, {"endBehavior", {{"action", "loop"}}}}),
         100.0, false},
        {"w", test::audio_item("w", test::make_wav(media, "w.wav", 20.0).string(), {{"inPoint", 5.0}}), 5.0, true},
    };
    std::vector<json> items;
    for (const Case& c : cases) items.push_back(c.item);
    open(items);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        const auto cue = cue_of(c.uuid);
        ASSERT_NE(cue, nullptr);
        // Taken before any play is sent, so the position and the buffered blocks can only come
        // from loading. This is why the plays have a loop of their own after this one.
        const audio::PlaybackStats stats = cue->stats();
        EXPECT_NEAR(stats.position_seconds, c.start_sec, 1e-3) << "primed at its in point";
        EXPECT_GT(stats.buffered_blocks, 0u);
        if (c.closes) {
            EXPECT_TRUE(test::wait_until([&] { return cue->decoder_parked(); }, 30s)) << "closed";
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        const auto res = api.post(std::string("/api/project/items/") + c.uuid + "/play");
        ASSERT_EQ(res.status, 200) << res.body;
        // Only a lower bound, as the position may already have moved on by the time it is read.
        // For the WAV it must be at least 4.999 seconds; a cue that had started from the beginning
        // would be near 0.
        EXPECT_GE(cue_of(c.uuid)->stats().position_seconds, c.start_sec - 1e-3);
    }
}

TEST_F(ItemRoutes, StopEndsTheItemsCueAndAnItemWithoutOneIs404) {
    open({audio("a"), memo("m")});
    ASSERT_EQ(api.post("/api/project/items/a/play").status, 200);
    // Makes sure the cue really started. Without this the wait for Stopped below would pass for an
    // item that had never played.
    ASSERT_NE(transport("a"), TransportState::Stopped);
    auto res = api.post("/api/project/items/a/stop");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true})");
    // With its own fade-out.
    EXPECT_TRUE(test::wait_until([&] { return transport("a") == TransportState::Stopped; }, 20s));
    EXPECT_TRUE(test::log_contains("STOP: " + label("a")));
    EXPECT_TRUE(test::log_contains("POST /api/project/items/a/stop OK"));

    for (const char* uuid : {"m", "nothing"}) {
        SCOPED_TRACE(uuid);
        res = api.post(std::string("/api/project/items/") + uuid + "/stop");
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, error_body("item not loaded into engine"));
        EXPECT_TRUE(test::log_contains(std::string("STOP item_uuid=") + uuid + " \u2014 item not loaded into engine"));
    }
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

TEST_F(ItemRoutes, ByIndexTriggersTheItemAtTheIndexPath) {
    json group = {{"uuid", "g"}, {"type", "group"}, {"children", {audio("c0"), audio("c1")}}};
    // The index paths below count on this layout: 0 is the group with "c0" and "c1" at 0/0 and
    // 0/1, 1 is the memo, and 2 is the audio item "top".
    open({group, memo("m"), audio("top")});
    struct Case {
        const char* path;
        int status;
        std::string result;  // the uuid triggered, or the error text
    };
    // Separators may be "/" or ",", and empty segments are skipped, so four spellings reach "c1"
    // at 0/1. %2B0/%201 decodes to "+0/ 1", where a leading plus sign or space is taken. A text
    // that is no list of indices is a 400; a proper path that leads nowhere is a 404, such as 2/0,
    // since "top" has no children. The memo at 1 is found but has no cue to start.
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
        // Silences what the last case started. Several cases in a row trigger "c1", and a cue
        // still playing from the one before would make the check on its state pass without a new
        // start.
        server.engine->stop_all(0, true);
        const auto res = api.post(std::string("/api/project/items/by-index/") + c.path);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 200) {
            const json reply = json::parse(res.body);
            EXPECT_EQ(reply["uuid"], c.result);
            // The reply gives the path as numbers, not as it was written: "0//1" and "0,1" both
            // come back as [0,1].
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
    // Read with next_op because route_patches would drop this kind of patch. Taking it here also
    // leaves the later next_op to find the one that clears the arm.
    EXPECT_EQ(patches->next_op("next_item_set")["itemUuid"], "b");
    // Index 1 is "b", the armed item. Triggering it must empty the override in the project and
    // push that to the clients as an empty "itemUuid".
    ASSERT_EQ(api.post("/api/project/items/by-index/1").status, 200);
    EXPECT_EQ(server.project.next_item_override(), "");
    EXPECT_EQ(patches->next_op("next_item_set")["itemUuid"], "");
}

TEST_F(ItemRoutes, PauseResumeAndSeekActOnTheLoadedCue) {
    open({audio("a"), memo("m")});
    // Held for the whole test, so the state and position are read from the same cue throughout,
    // even after the engine has unloaded it.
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
    // A negative time is brought up to 0, and a missing "seconds" means 0 as well. The cue is
    // paused, so the position stays where the seek put it and can be compared within 0.01. The 7
    // comes last on purpose: the log lines checked next and the check after the refused seeks both
    // expect it.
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
    // "m" has no cue, so its seek is refused with 404 even though the body is fine. For "a", which
    // has one, what remains to refuse is the body: empty, with text for a number, or an array.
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
    // The cue has been playing since the resume, so it has moved on a little from 7. One second
    // leaves room for that and still tells it from a jump to 0, where a seek without a usable time
    // would go.
    EXPECT_NEAR(cue->stats().position_seconds, 7.0, 1.0) << "a refused seek moves nothing";

    // A cue bound to the item but gone from the engine: nothing to seek.
    server.engine->unload_cue(*server.project.item_to_cue_id("a"));
    EXPECT_EQ(api.post("/api/project/items/a/seek", R"({"seconds":1})").body, R"({"ok":true})");
    EXPECT_EQ(api.post("/api/project/items/a/pause").status, 404);
    EXPECT_EQ(route_patches(*patches), std::vector<json>{});
}

// Needs no server, as the parser is a plain function of its text. The by-index route test covers
// the same rules through HTTP with its percent-encoding; here the text is given as the parser sees
// it.
TEST(IndexPath, Parsing) {
    struct Case {
        const char* text;
        std::optional<std::vector<int>> path;
    };
    // Empty segments are dropped, but at least one index has to remain, so "/" and ",," fail. A
    // leading space or plus sign is taken and a trailing space is not. "-0" passes because its
    // value is 0, while "-1" is below the range. 2147483647 is the largest 32-bit int, and one
    // more is refused, not wrapped. One bad segment refuses the whole path, as in "0/x/1".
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
