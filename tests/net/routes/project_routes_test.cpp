// The project document routes over loopback HTTP against an in-process
// server (null audio backend, a real ProjectState), with a WebSocket client
// that records each route's document patch or its absence.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document/client_document.h"
#include "net/routes/project_routes.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_route_client.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::error_body;

// Compared as raw text with what the watcher received, so the push must be this exact compact JSON
// with its members in key order. One member more, such as a mutation id, would fail the
// comparison.
const char* const kProjectChanged = R"({"op":"project_changed","type":"doc_patch"})";

// Items that queue no load: the routes never wait for media.
json memo(const std::string& uuid) {
    // The display name repeats the uuid, so one string is enough to find an item in a page, a
    // saved file or a reply.
    return {{"uuid", uuid}, {"type", "memo"}, {"displayName", uuid}};
}

// Items are numbered from i0, so an item's uuid tells its position: show("Gala", 3) holds i0, i1
// and i2. The paging test relies on this to see where a page starts. With zero items the show is a
// frame that a test fills by hand.
json show(const std::string& name, int items) {
    std::vector<json> list;
    for (int i = 0; i < items; ++i) list.push_back(memo(fmt::format("i{}", i)));
    return test::show_document(list, {{"name", name}});
}

// Lists the names directly inside the folder, without descending, files and folders alike. A set
// makes the comparison independent of the order in which the directory is read, and comparing it
// whole also catches a leftover file that no test names.
std::set<std::string> folder(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Each test gets its own folder, server, HTTP client and push watcher. The usual course is to open
// a show, take its push, send a request, then compare the reply, the pushes, the live project and
// the files. Members are destroyed in reverse order of declaration, so the watcher goes before the
// server it is connected to, and the folder goes last.
class ProjectRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server.started);
        api.port = server.port();
        // Connected before the first request of a test, so the push of the very first load is
        // already watched.
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
        shows = root.path() / "shows";
        fs::create_directories(shows);
    }

    // Writes whatever JSON it is given under whatever name, without checking either. Tests use it
    // for legacy files, wrong extensions and broken shows as well as for good ones. A second call
    // with the same name writes to the same path.
    fs::path write_show(const std::string& file, const json& document) {
        const fs::path path = shows / file;
        test::write_text_file(path, document.dump(2));
        return path;
    }
    test::HttpResponse load_path(const fs::path& path) {
        return api.post_json("/api/project/load", {{"path", path.string()}});
    }
    // Loads a show of that many items from a file and takes its push.
    fs::path open_show(const std::string& name, int items) {
        // The checks below are EXPECT and not ASSERT because an ASSERT returns without a value,
        // which a function that returns a path cannot do. Taking the push here matters to the
        // callers: they later demand an empty list of pushes, and a project_changed left over from
        // this load would be in it.
        const fs::path path = write_show(name + ".vexor", show(name, items));
        const auto res = load_path(path);
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(patches->next_text(), kProjectChanged);
        return path;
    }
    // Builds the start that the server puts on its request lines, with this server's own label in
    // it. Some checks search for the bare message instead, which matches whatever stands before
    // it.
    std::string request_line(const std::string& text) const { return "Server (" + label() + ") : " + text; }
    std::string label() const { return server.server->server_label(); }

    test::TempDir root;
    test::TestServer server;
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
    fs::path shows;
};

// ------------------------------------------------------------ load

TEST_F(ProjectRoutes, LoadByPathOpensTheFileAndPushesProjectChanged) {
    const fs::path path = write_show("gala.vexor", show("Gala", 3));
    // Counted before the request and again after it, so the test asks for exactly one new line of
    // each kind and is not misled by equal lines that were in the log already.
    const std::size_t requests = test::log_count(request_line("POST /api/project/load path='" + path.string() + "'"));
    const std::size_t responses = test::log_count(request_line("POST /api/project/load OK \u2014 'Gala' (3 items)"));

    const auto res = load_path(path);
    ASSERT_EQ(res.status, 200) << res.body;
    const json header = json::parse(res.body);
    EXPECT_EQ(header["name"], "Gala");
    EXPECT_EQ(header["itemCount"], 3);
    EXPECT_EQ(header["needsRepair"], false);
    // The list of issues is absent, not empty, when nothing was repaired. The items are left out
    // as well: the reply is a header, and a client fetches the items by page.
    EXPECT_FALSE(header.contains("repairIssues"));
    EXPECT_FALSE(header.contains("items"));
    EXPECT_EQ(header["hasOpenProject"], true);
    EXPECT_EQ(server.project.project_file_path(), path);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // nlohmann's json keeps object members in key order, and dump() without an argument writes no
    // white space. Parsing the body and dumping it again therefore gives back the same text only
    // if the server wrote it in that form.
    EXPECT_EQ(res.body, header.dump()) << "compact, members sorted";

    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_EQ(test::log_count(request_line("POST /api/project/load path='" + path.string() + "'")), requests + 1);
    EXPECT_EQ(test::log_count(request_line("POST /api/project/load OK \u2014 'Gala' (3 items)")), responses + 1);
}

TEST_F(ProjectRoutes, LoadByDocumentKeepsTheProjectFileAndAPathWinsOverADocument) {
    const fs::path file = open_show("Gala", 2);

    // The count and the name both differ from the open show's, so the reply can only describe the
    // document that was sent.
    auto res = api.post_json("/api/project/load", {{"document", show("Matinee", 4)}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body)["name"], "Matinee");
    EXPECT_EQ(json::parse(res.body)["itemCount"], 4);
    EXPECT_EQ(server.project.project_file_path(), file) << "a document leaves the project file as it was";
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/load (from document)")));

    const fs::path other = write_show("other.vexor", show("Other", 1));
    // The two sources differ in name and in count, 1 item against 9, so the reply shows which of
    // them was opened.
    res = api.post_json("/api/project/load", {{"path", other.string()}, {"document", show("Ignored", 9)}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body)["name"], "Other");
    EXPECT_EQ(server.project.project_file_path(), other);
    EXPECT_EQ(patches->next_text(), kProjectChanged);
}

TEST_F(ProjectRoutes, RefusedLoadsChangeNothingAndPushNothing) {
    // Gala stays open through all the cases as the witness: after each refusal its path and its
    // name must still be the live ones.
    const fs::path file = open_show("Gala", 2);
    const fs::path legacy = write_show("old.tavrosen", show("Old", 1));
    const fs::path wrong_kind = write_show("show.json", show("Json", 1));
    json deep = json::array();
    // Each pass wraps the value in one more object. The empty array is 1 level, 300 passes make
    // 301, and the request's own object around it makes 302, well past the 257 that the error text
    // names.
    for (int i = 0; i < 300; ++i) deep = json{{"items", json::array()}, {"nested", deep}};
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;  // empty: the JSON library's own text
        std::string log;    // a line the refusal writes, when it writes one
    };
    // The cases cover three stages of refusal: the path by its extension or its absence on disk,
    // the document by its type or depth, and the body by what it lacks. Where the error is left
    // empty the wording belongs to the JSON library, so the test asks only for some text.
    const std::vector<Case> cases = {
        {"legacy path", json{{"path", legacy.string()}}.dump(), 400,
         "legacy .tavrosen projects must be imported via /api/project/import-legacy", ""},
        {"not .vexor", json{{"path", wrong_kind.string()}}.dump(), 400, "project path must use .vexor", ""},
        {"missing file", json{{"path", (shows / "gone.vexor").string()}}.dump(), 400, "load failed",
         "POST /api/project/load FAILED \u2014 load returned false for '" + (shows / "gone.vexor").string() + "'"},
        // Refused as every request that deep is, before it is parsed.
        {"document too deep", json{{"document", deep}}.dump(), 400, "JSON nested deeper than 257 levels",
         "POST /api/project/load threw: JSON nested deeper than 257 levels"},
        {"document an array", R"({"document":[1]})", 400, "load failed",
         "POST /api/project/load FAILED \u2014 document rejected"},
        {"document a number", R"({"document":5})", 400, "load failed",
         "POST /api/project/load FAILED \u2014 document rejected"},
        {"document null", R"({"document":null})", 400, "load failed",
         "POST /api/project/load FAILED \u2014 document rejected"},
        {"an array", "[1,2]", 400, "expected 'path' or 'document'",
         "POST /api/project/load \u2014 missing 'path' or 'document' in body"},
        {"neither member", "{}", 400, "expected 'path' or 'document'",
         "POST /api/project/load \u2014 missing 'path' or 'document' in body"},
        {"path a number", R"({"path":5})", 400, "", "POST /api/project/load threw: "},
        {"empty body", "", 400, "", "POST /api/project/load threw: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text of a case may be just the beginning of the message, as with "threw: ", behind
        // which the library's own words follow.
        const std::size_t logged = c.log.empty() ? 0 : test::log_count(c.log);
        const auto res = api.post("/api/project/load", c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        } else {
            EXPECT_FALSE(json::parse(res.body)["error"].get<std::string>().empty());
        }
        if (!c.log.empty()) {
            EXPECT_EQ(test::log_count(c.log), logged + 1);
        }
        // until_marker returns the patches that came in since the last read. Comparing with an
        // empty list shows that the refusal pushed nothing, and it also leaves nothing behind to
        // disturb the next case.
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(server.project.project_file_path(), file);
        EXPECT_EQ(server.project.header_document()["name"], "Gala");
    }
}

// A media path the engine would open only up to a NUL (another file), or
// with a control character, is refused wherever a whole show comes in.
TEST_F(ProjectRoutes, AShowWithAMediaPathThatCannotNameAFileIsRefused) {
    const fs::path file = open_show("Gala", 2);
    // Kept because the last case is a save without a path, which would go to this file. Equal text
    // at the end shows that the refused document did not reach it.
    const std::string before = test::read_text_file(file);
    json bad = show("Bad", 1);
    // The length 12 is needed: without it the string would end at the NUL and hold just "/x/real".
    // The 7 characters before it, the NUL and the 4 of ".wav" make 12. The item sits inside a
    // group, so a check of the top-level items alone would miss it.
    bad["items"].push_back({{"uuid", "g"}, {"type", "group"}, {"children",
        {{{"uuid", "a"}, {"type", "audio"}, {"mediaPath", std::string("/x/real\0.wav", 12)}}}}});
    // The message names the audio item and not the group around it, so a user can find the faulty
    // entry.
    const std::string refusal = "mediaPath of item 'a' contains NUL";
    const fs::path bad_file = write_show("Bad.vexor", bad);
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        json body;
    };
    const Case cases[] = {
        {"load of a file", "POST", "/api/project/load", {{"path", bad_file.string()}}},
        {"load of a document", "POST", "/api/project/load", {{"document", bad}}},
        {"document put", "PUT", "/api/project/document", bad},
        {"save with a document", "POST", "/api/project/save", {{"document", bad}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // dump() writes the NUL as an escape sequence, so the request body stays valid JSON and
        // the refusal comes from the check on the path and not from the parser.
        const auto res = api.call(c.method, c.target, c.body.dump());
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(res.body, error_body(refusal));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(server.project.project_file_path(), file);
        EXPECT_EQ(server.project.header_document()["name"], "Gala");
    }
    EXPECT_EQ(test::read_text_file(file), before);
}

TEST_F(ProjectRoutes, ALoadThatRepairedTheShowSaysSo) {
    json doc = show("Dupes", 0);
    // Three entries with the uuid "a" twice. The load keeps one item of each uuid, which gives the
    // 2 items of the log line below: a and b.
    doc["items"] = {memo("a"), memo("a"), memo("b")};
    const fs::path path = write_show("dupes.vexor", doc);
    const std::size_t repaired_lines =
        test::log_count(request_line("POST /api/project/load OK \u2014 'Dupes' (2 items) [repaired]"));

    const auto res = load_path(path);
    ASSERT_EQ(res.status, 200) << res.body;
    const json header = json::parse(res.body);
    EXPECT_EQ(header["needsRepair"], true);
    ASSERT_TRUE(header["repairIssues"].is_array());
    EXPECT_FALSE(header["repairIssues"].empty());
    EXPECT_EQ(test::log_count(request_line("POST /api/project/load OK \u2014 'Dupes' (2 items) [repaired]")),
              repaired_lines + 1);
    EXPECT_EQ(patches->next_text(), kProjectChanged);

    // The report was taken: the next clean load reports nothing.
    const auto clean = load_path(write_show("clean.vexor", show("Clean", 1)));
    // A report that stayed with the project would show up here, on a file that has nothing to
    // repair.
    EXPECT_EQ(json::parse(clean.body)["needsRepair"], false);
    EXPECT_FALSE(json::parse(clean.body).contains("repairIssues"));
}

// A client that starts its view afresh on "project_changed" keeps the arm
// the opening show makes by itself: the arm is pushed after it.
TEST_F(ProjectRoutes, TheArmOfAnOpeningShowFollowsProjectChanged) {
    // A real file, since the first item must be audio that can be loaded and armed. The memo
    // behind it shows that the arm goes to the audio item and not simply to the last one.
    const fs::path tone = test::make_wav(root.path(), "tone.wav", 1.0);
    json doc = show("Armed", 0);
    doc["items"] = {test::audio_item("a", tone.string()), memo("m")};
    const fs::path path = write_show("armed.vexor", doc);
    auto res = load_path(path);
    ASSERT_EQ(res.status, 200) << res.body;
    std::vector<json> pushed = patches->until_marker();
    // The whole list is compared, so both the order and the absence of further pushes are checked.
    // A client that clears its view on project_changed would lose an arm that arrived ahead of it.
    EXPECT_EQ(test::ops_of(pushed), (std::vector<std::string>{"project_changed", "next_item_set"}));
    EXPECT_EQ(pushed.back().value("itemUuid", ""), "a");
    EXPECT_EQ(server.project.next_item_override(), "a");

    // Every route that pushes "project_changed" pushes the arm it causes after it.
    server.project.set_next_item_override("", true);
    // Takes whatever clearing the override pushed, so that the next list begins with the pushes of
    // the PUT.
    patches->until_marker();
    res = api.call("PUT", "/api/project/document", doc.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    pushed = patches->until_marker();
    // front() of an empty vector is undefined, so an empty list has to end the test here. For the
    // PUT and the close just the first push is compared, which leaves open what follows it.
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(test::ops_of(pushed).front(), "project_changed");
    res = api.post("/api/project/close");
    ASSERT_EQ(res.status, 200) << res.body;
    pushed = patches->until_marker();
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(test::ops_of(pushed).front(), "project_changed");
    res = api.post_json("/api/project/load", {{"document", doc}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(test::ops_of(patches->until_marker()), (std::vector<std::string>{"project_changed", "next_item_set"}));
}

// ------------------------------------------------------------ legacy import

TEST_F(ProjectRoutes, LegacyImportWritesANewProjectBesideTheFileAndOpensIt) {
    const json legacy_doc = show("Old Show", 2);
    const fs::path legacy = write_show("old.tavrosen", legacy_doc);
    // The text from before the first import, compared after the second one, so that a change made
    // by either of them would show.
    const std::string legacy_text = test::read_text_file(legacy);

    auto res = api.post_json("/api/project/import-legacy", {{"path", legacy.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    const fs::path first = shows / "old.vexor";
    EXPECT_EQ(json::parse(res.body)["name"], "Old Show");
    EXPECT_EQ(json::parse(res.body)["itemCount"], 2);
    EXPECT_EQ(json::parse(res.body)["needsRepair"], false);
    EXPECT_EQ(server.project.project_file_path(), first);
    EXPECT_EQ(json::parse(test::read_text_file(first))["items"].size(), 2u);
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/import-legacy OK \u2014 '" + first.string() + "'")));

    // The stem is taken now: the next import takes the first free sibling.
    res = api.post_json("/api/project/import-legacy", {{"path", legacy.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(server.project.project_file_path(), shows / "old (2).vexor");
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_EQ(test::read_text_file(legacy), legacy_text) << "the legacy file is never touched";
    // The exact set of names shows that two imports made two files and left no temporary file
    // behind them.
    EXPECT_EQ(folder(shows), (std::set<std::string>{"old.tavrosen", "old.vexor", "old (2).vexor"}));
}

TEST_F(ProjectRoutes, LegacyImportToANamedDestination) {
    const fs::path legacy = write_show("old.tavrosen", show("Old Show", 1));
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Its content does not matter to the import: that the name is in use is enough to draw the
    // 409.
    test::write_text_file(shows / "taken.vexor", "{}");
    // An open project gives the refusals something to disturb. Its path also serves as the case of
    // an import source that does not have the legacy extension.
    const fs::path open = open_show("Open", 1);
    struct Case {
        const char* name;
        json body;
        int status;
        std::string error;
    };
    // An occupied destination is a conflict and answers 409; the other faults are in the request
    // itself and answer 400. Each body differs from a good import in a single point, so the error
    // text must name that point.
    const std::vector<Case> refused = {
        {"destination exists", {{"path", legacy.string()}, {"destinationPath", (shows / "taken.vexor").string()}},
         409, "destinationPath already exists"},
        {"empty destination", {{"path", legacy.string()}, {"destinationPath", ""}}, 400,
         "destinationPath must be a non-empty string"},
        {"destination not a string", {{"path", legacy.string()}, {"destinationPath", 3}}, 400,
         "destinationPath must be a non-empty string"},
        {"another folder", {{"path", legacy.string()}, {"destinationPath", (elsewhere / "new.vexor").string()}}, 400,
         "destinationPath must be in the same folder as the legacy project"},
        {"wrong extension", {{"path", legacy.string()}, {"destinationPath", (shows / "new.json").string()}}, 400,
         "destinationPath must use the .vexor extension"},
        {"no path", {{"destinationPath", (shows / "new.vexor").string()}}, 400, "expected 'path'"},
        {"no legacy file", {{"path", (shows / "missing.tavrosen").string()}}, 400,
         "legacy project does not exist or is not a regular file"},
        {"not a legacy name", {{"path", open.string()}}, 400, "legacy import requires a .tavrosen project"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto res = api.post_json("/api/project/import-legacy", c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.body, error_body(c.error));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(server.project.project_file_path(), open);
    }
    // Three names, all written by the test itself, so none of the eight refusals left a file, not
    // even the one whose destination was in the other folder.
    EXPECT_EQ(folder(shows), (std::set<std::string>{"old.tavrosen", "taken.vexor", "Open.vexor"}));
    EXPECT_EQ(folder(elsewhere), std::set<std::string>{});

    // The same legacy file with a good destination is taken, which shows that the refusals above
    // came from the destinations and not from the file.
    const auto res = api.post_json("/api/project/import-legacy",
                                   {{"path", legacy.string()}, {"destinationPath", (shows / "renamed.vexor").string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(server.project.project_file_path(), shows / "renamed.vexor");
    EXPECT_EQ(patches->next_text(), kProjectChanged);
}

// ------------------------------------------------------------ close, save, repair

TEST_F(ProjectRoutes, CloseEmptiesTheProjectAfterWhichSaveAndRepairHaveNoFile) {
    open_show("Gala", 2);
    auto res = api.post("/api/project/close");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"closed":true})");
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/close OK")));
    // The path must go together with the items. If it stayed, the save further down would write
    // the empty project over Gala.vexor.
    EXPECT_TRUE(server.project.project_file_path().empty());
    const json header = json::parse(api.get("/api/project/header").body);
    EXPECT_EQ(header["hasOpenProject"], false);
    EXPECT_EQ(header["itemCount"], 0);

    const std::size_t warned = test::log_count("POST /api/project/save \u2014 no path set");
    res = api.post("/api/project/save", "{}");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, error_body("no project file path set"));
    EXPECT_EQ(test::log_count("POST /api/project/save \u2014 no path set"), warned + 1);

    // Repair on a closed project is not an error, unlike save: it answers 200 and reports that
    // there was nothing to repair and nothing to write.
    res = api.post("/api/project/repair");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"issues":[],"repaired":false,"saved":false})");
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/repair OK \u2014 repaired=false saved=false")));
    // The push of the close was taken above, so this list covers the save, the repair and the
    // header read that came after it.
    EXPECT_EQ(patches->until_marker(), std::vector<json>{}) << "save and repair push nothing";
    // The file of the closed show is still there, and the save without a path made no other.
    EXPECT_EQ(folder(shows), std::set<std::string>{"Gala.vexor"});
}

TEST_F(ProjectRoutes, RepairSavesTheRepairedShowToItsFile) {
    const fs::path path = open_show("Gala", 1);
    // Duplicates that arrive after the load, as a replaced document would bring them.
    json doc = show("Gala", 0);
    doc["items"] = {memo("x"), memo("x")};
    // Called on the project directly and not through the PUT route. It keeps both items with the
    // uuid "x", so there is something left for the repair to find. The empty list of pushes at the
    // end covers this call as well.
    ASSERT_TRUE(server.project.replace_full_document(doc));

    const auto res = api.post("/api/project/repair");
    ASSERT_EQ(res.status, 200) << res.body;
    const json reply = json::parse(res.body);
    EXPECT_EQ(reply["repaired"], true);
    EXPECT_EQ(reply["saved"], true);
    EXPECT_FALSE(reply["issues"].empty());
    EXPECT_EQ(json::parse(test::read_text_file(path))["items"].size(), 1u) << "the file holds the repaired show";
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/repair OK \u2014 repaired=true saved=true")));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
}

TEST_F(ProjectRoutes, SaveWritesTheCurrentOrANamedFile) {
    const fs::path path = open_show("Gala", 2);
    // With the file gone, its return can only be the work of the save. If it had stayed, a save
    // that wrote nothing would pass unnoticed.
    fs::remove(path);

    auto res = api.post("/api/project/save", "{}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, json({{"ok", true}, {"path", path.string()}}).dump());
    EXPECT_EQ(json::parse(test::read_text_file(path))["name"], "Gala");
    // A body without a path is logged with this placeholder; the path that was really written
    // stands in the second line.
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/save path='<current>'")));
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/save OK \u2192 '" + path.string() + "'")));

    // To a path of its own, then with a document, which is adopted first.
    const fs::path copy = shows / "copy.vexor";
    // Saving to another path moves the project there. That is why the next save, which names no
    // path, lands in copy.vexor and not in Gala.vexor.
    res = api.post_json("/api/project/save", {{"path", copy.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(test::read_text_file(copy))["items"].size(), 2u);
    EXPECT_EQ(server.project.project_file_path(), copy);
    res = api.post_json("/api/project/save", {{"document", show("Renamed", 1)}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(test::read_text_file(copy))["name"], "Renamed");

    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: the parser's text
    };
    // An empty object is a valid request for the current file, as shown above, while an empty body
    // is not JSON and is refused. A path or document that is present with the wrong type, null
    // included, is an error and does not count as absent.
    const std::vector<Case> refused = {
        {"not .vexor", json{{"path", (shows / "x.json").string()}}.dump(), "project path must use .vexor"},
        {"empty body", "", ""},
        // Not taken for the open show's file, which it would overwrite.
        {"path a number", R"({"path":5})", "path must be a string"},
        {"path null, beside a document", json{{"path", nullptr}, {"document", show("Other", 1)}}.dump(),
         "path must be a string"},
        // Nor is a document of another type taken for the live one.
        {"document a number", R"({"document":5})", "document must be an object"},
        {"document an array", R"({"document":[]})", "document must be an object"},
        {"document text", json{{"path", copy.string()}, {"document", "not a document"}}.dump(),
         "document must be an object"},
        {"document null", R"({"document":null})", "document must be an object"},
    };
    const std::string saved_before = test::read_text_file(copy);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        res = api.post("/api/project/save", c.body);
        EXPECT_EQ(res.status, 400) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        }
    }
    EXPECT_FALSE(fs::exists(shows / "x.json"));
    EXPECT_EQ(test::read_text_file(copy), saved_before);
    // The case with a null path carried a good document named "Other". That the show is still
    // "Renamed" proves the request was refused before its document was adopted.
    EXPECT_EQ(server.project.header_document()["name"], "Renamed");
    // Nothing has been read since the show was opened, so this covers the accepted saves too, even
    // the one that brought in a new document.
    EXPECT_EQ(patches->until_marker(), std::vector<json>{}) << "saves push nothing";
}

// Saves of the open show while it is closed and opened again: each finds
// the show's file or no file, never the empty path a close left behind.
TEST_F(ProjectRoutes, ASaveRacingACloseSavesTheShowOrFindsNoFile) {
    const fs::path file = open_show("Gala", 2);
    std::atomic<bool> stop{false};
    // Works on the project directly, so a save can fall at any moment between the reset and the
    // end of the load. One pass always ends with a load, so the show is open again once the thread
    // has stopped.
    std::thread closer([&] {
        while (!stop.load()) {
            server.project.reset();
            EXPECT_TRUE(server.project.load(file));
        }
    });
    // Gathers the distinct replies with their counts, so a wrong one is reported once with its
    // frequency and not up to 300 times. Successful replies are shortened to one key.
    std::map<std::string, int> replies;
    for (int i = 0; i < 300; ++i) {
        const auto res = api.post("/api/project/save", "{}");
        ++replies[std::to_string(res.status) + " " + (res.status == 200 ? std::string("saved") : res.body)];
    }
    stop.store(true);
    // The thread has to be joined before it leaves scope, as destroying a joinable std::thread
    // ends the program. The loop above holds no ASSERT for that reason: an early return would skip
    // this line.
    closer.join();
    for (const auto& [reply, count] : replies) {
        EXPECT_TRUE(reply == "200 saved" || reply == "400 " + error_body("no project file path set"))
            << reply << " (" << count << " times)";
    }
    // A save that paired the old path with the emptied project would have left a file without the
    // show's name in it.
    EXPECT_EQ(json::parse(test::read_text_file(file))["name"], "Gala");
}

TEST_F(ProjectRoutes, ASaveThatFailsIsAnError) {
    const fs::path path = open_show("Gala", 1);
    // The target's name is a folder: nothing can be renamed over it.
    const fs::path blocked = shows / "blocked.vexor";
    // The folder inside keeps the target from being empty, so it could not be removed like an
    // empty one to make room either.
    fs::create_directories(blocked / "inside");
    const std::size_t failed = test::log_count("POST /api/project/save FAILED for '" + blocked.string() + "'");
    const auto res = api.post_json("/api/project/save", {{"path", blocked.string()}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, error_body("save failed"));
    EXPECT_EQ(test::log_count("POST /api/project/save FAILED for '" + blocked.string() + "'"), failed + 1);
    // The project moves to a new path only with a successful save. After this failure a later save
    // without a path still goes to Gala.vexor.
    EXPECT_EQ(server.project.project_file_path(), path);
}

// A project opened from a server cue model holds what was loaded, not the
// client document: saving over it is refused with the reason, and a new
// path takes the save.
TEST_F(ProjectRoutes, ACueModelProjectIsSavedToANewPathOnly) {
    const fs::path tone = test::make_wav(root.path(), "rig.wav", 0.5);
    // The file has the extension of a project but holds a cue list under "cues" in place of the
    // client's items. It opens like any other, so the difference shows when it is to be written.
    const fs::path model = write_show(
        "rig.vexor", json{{"schema_version", 2}, {"cues", {{{"id", "rig-cue"}, {"file_path", tone.string()}}}}});
    const std::string model_text = test::read_text_file(model);
    ASSERT_EQ(load_path(model).status, 200);
    patches->until_marker();
    const std::string reason =
        "the project file holds a server cue model or a legacy document: save to a new .vexor path";
    // The first body leaves the path out and the second spells out the same file. Both would write
    // over the model, so both must be refused, and its text is compared after each.
    for (const json& body : {json::object(), json{{"path", model.string()}}}) {
        SCOPED_TRACE(body.dump());
        const auto res = api.post_json("/api/project/save", body);
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(res.body, error_body(reason));
        EXPECT_EQ(test::read_text_file(model), model_text);
    }
    const fs::path copy = shows / "rig-show.vexor";
    const auto res = api.post_json("/api/project/save", {{"path", copy.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    // This move is what permits the next save without a path: the current file is now one that the
    // client document was written to.
    EXPECT_EQ(server.project.project_file_path(), copy);
    // Now the client document's own file: saved in place.
    EXPECT_EQ(api.post("/api/project/save", "{}").status, 200);
    EXPECT_EQ(test::read_text_file(model), model_text);
}

// ------------------------------------------------------------ replace and patches

TEST_F(ProjectRoutes, ReplacingTheDocument) {
    const fs::path path = open_show("Gala", 2);
    auto res = api.call("PUT", "/api/project/document", "[1,2]");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, error_body("the body must be a JSON object"));
    EXPECT_TRUE(test::log_contains("PUT /api/project/document threw: "));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
    // The count is still that of the show that was opened, so the array did not replace anything
    // before it was refused.
    EXPECT_EQ(server.project.header_document()["itemCount"], 2);

    res = api.call("PUT", "/api/project/document", show("Encore", 5).dump());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body)["name"], "Encore");
    EXPECT_EQ(json::parse(res.body)["itemCount"], 5);
    // A replaced document changes the content and not the file: a save afterwards would write
    // Encore into Gala.vexor.
    EXPECT_EQ(server.project.project_file_path(), path);
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    EXPECT_TRUE(test::log_contains(request_line("PUT /api/project/document name='Encore'")));
    EXPECT_TRUE(test::log_contains(request_line("PUT /api/project/document OK \u2014 'Encore' (5 items)")));

    // A nameless document is logged with "?"; one nested too deeply is
    // refused, with nothing changed and nothing announced.
    res = api.call("PUT", "/api/project/document", R"({"items":[]})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(test::log_contains(request_line("PUT /api/project/document name='?'")));
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    // 257 levels: within a request's limit, one over a document's.
    json deep = json::object();
    // The empty object is 1 level, 255 passes make 256, and the object with the name around it
    // makes 257. That is just within what the parser accepts, so the refusal comes from the
    // document's own limit and has a different text.
    for (int i = 0; i < 255; ++i) deep = json{{"nested", deep}};
    res = api.call("PUT", "/api/project/document", json{{"name", "Deep"}, {"deep", deep}}.dump());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, error_body("document rejected"));
    // Far deeper: refused before it is parsed.
    for (int i = 0; i < 45; ++i) deep = json{{"nested", deep}};
    res = api.call("PUT", "/api/project/document", json{{"name", "Deep"}, {"deep", deep}}.dump());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, error_body("JSON nested deeper than 257 levels"));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
    EXPECT_NE(server.project.header_document()["name"], "Deep");
}

// The largest show is taken; one item or cart slot more is refused by
// every way in with the count named, before the show changes.
TEST_F(ProjectRoutes, ShowsBeyondTheLimitsAreRefusedWithWhatWasTooMany) {
    const fs::path file = open_show("Gala", 2);
    const std::string too_many_items = "too many items: 16385 (the server takes at most 16384)";
    const std::string too_many_slots = "too many cart slots: 16385 (the server takes at most 16384)";
    // 16385 entries marked as one-shots, one more than the cart may hold. Their order values run
    // from 0 to 255 and start over, so many entries share one, and it is the number of entries
    // that counts.
    json marked_cart = show("Cart", 0);
    for (int i = 0; i < 16385; ++i) {
        json one_shot = memo(fmt::format("c{}", i));
        one_shot["oneShot"] = {{"order", i % 256}};
        marked_cart["cartOnlyItems"].push_back(one_shot);
    }
    // An old cart of bindings only grows past the limit once migrated.
    json legacy_cart = test::show_document({{{"uuid", "a1"}, {"type", "audio"}}}, {{"name", "Wall"}});
    for (int slot = 0; slot < 16385; ++slot) legacy_cart["cartItems"].push_back({{"slot", slot}, {"itemUuid", "a1"}});
    json grouped = show("Grouped", 0);
    // The group holds 16384 children and counts as an item itself, which makes 16385. At the top
    // level the show has just one entry, so a check of that list alone would let it through.
    json group = {{"uuid", "g"}, {"type", "group"}, {"children", show("", 16384)["items"]}};
    grouped["items"].push_back(group);
    const fs::path big_file = write_show("big.vexor", show("Big", 16385));
    struct Case {
        const char* name;
        const char* method;
        const char* route;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"put items", "PUT", "/api/project/document", show("Big", 16385).dump(), too_many_items},
        {"put items in a group", "PUT", "/api/project/document", grouped.dump(), too_many_items},
        {"put cart", "PUT", "/api/project/document", marked_cart.dump(), too_many_slots},
        {"put legacy cart", "PUT", "/api/project/document", legacy_cart.dump(), too_many_slots},
        {"load document", "POST", "/api/project/load", json{{"document", show("Big", 16385)}}.dump(), too_many_items},
        {"load file", "POST", "/api/project/load", json{{"path", big_file.string()}}.dump(), too_many_items},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = api.call(c.method, c.route, c.body);
        EXPECT_EQ(res.status, 413);
        EXPECT_EQ(res.body, error_body(c.error));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(server.project.header_document()["name"], "Gala");
        EXPECT_EQ(server.project.project_file_path(), file);
    }

    // A flat show is refused from its text, before a value is made of it.
    EXPECT_EQ(test::log_count("PUT /api/project/document \u2014 refused: " + too_many_items), 1u);
    EXPECT_EQ(test::log_count("POST /api/project/load \u2014 refused: " + too_many_items), 1u);
    EXPECT_EQ(test::log_count("ProjectState::replace_full_document: refused: " + too_many_items), 1u)
        << "only the show of a group";

    // At the limit the show is taken; then an add is refused, but not one to the cart.
    auto res = api.call("PUT", "/api/project/document", show("Full", 16384).dump());
    // The text is cut so that a failure does not print an entire large reply.
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(patches->next_text(), kProjectChanged);
    res = api.post_json("/api/project/items", {{"item", memo("one-more")}});
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, error_body(too_many_items));
    res = api.post_json("/api/project/items", {{"item", memo("to-the-cart")}, {"cartOnly", true}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(server.project.show_size().items, 16384u);
    EXPECT_EQ(server.project.show_size().cart_items, 1u);
}

// A legacy show beyond the limits is refused before its new file is
// written: nothing is left beside it that could never open.
TEST_F(ProjectRoutes, ALegacyImportRefusedForItsSizeWritesNothing) {
    const fs::path file = open_show("Gala", 2);
    json cart = show("Wall", 0);
    // Plain memos without a one-shot marker: being in the cart list is enough to count as a slot.
    for (int i = 0; i < 16385; ++i) cart["cartOnlyItems"].push_back(memo(fmt::format("c{}", i)));
    const fs::path items = write_show("items.tavrosen", show("Big", 16385));
    const fs::path slots = write_show("slots.tavrosen", cart);
    struct Case {
        const char* name;
        json body;
        std::string error;
    };
    // The third case names its destination, so the check on size is shown to come before writing
    // on that way too, not just where the server picks the name.
    const Case cases[] = {
        {"items", {{"path", items.string()}}, "too many items: 16385 (the server takes at most 16384)"},
        {"cart slots", {{"path", slots.string()}}, "too many cart slots: 16385 (the server takes at most 16384)"},
        {"to a named file", {{"path", items.string()}, {"destinationPath", (shows / "named.vexor").string()}},
         "too many items: 16385 (the server takes at most 16384)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = api.post_json("/api/project/import-legacy", c.body);
        EXPECT_EQ(res.status, 413) << res.body;
        EXPECT_EQ(res.body, error_body(c.error));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(server.project.project_file_path(), file);
    }
    EXPECT_EQ(folder(shows), (std::set<std::string>{"Gala.vexor", "items.tavrosen", "slots.tavrosen"}));
}

// A save that carries a show larger than the server takes is refused as its
// PUT is, with nothing adopted and nothing written.
TEST_F(ProjectRoutes, ASaveOfADocumentBeyondTheLimitsWritesNothing) {
    const fs::path file = open_show("Gala", 2);
    const std::string saved = test::read_text_file(file);
    // No path is given, so an accepted save would have written the large show over Gala.vexor.
    // Both the file and the live name are compared, since adopting and writing are separate steps.
    const auto res = api.post_json("/api/project/save", {{"document", show("Big", 16385)}});
    EXPECT_EQ(res.status, 413) << res.body;
    EXPECT_EQ(res.body, error_body("too many items: 16385 (the server takes at most 16384)"));
    EXPECT_EQ(test::read_text_file(file), saved);
    EXPECT_EQ(server.project.header_document()["name"], "Gala");
}

// A document whose items hold a member that opening reads and could not
// read is refused by a PUT as by a load, with nothing changed.
TEST_F(ProjectRoutes, ADocumentThatCouldNotOpenAgainIsRefused) {
    const fs::path file = open_show("Gala", 2);
    // The three documents put the wrong type in three places: the uuid of a top-level item, the
    // type of a group's child, and the uuid of a child in the cart. A check has to walk both lists
    // and their children to find them all.
    const json mistyped_uuid = test::show_document({{{"uuid", 5}, {"type", "memo"}}}, {{"name", "Typed"}});
    json mistyped_child = show("Typed", 0);
    mistyped_child["items"].push_back({{"uuid", "g"}, {"type", "group"}, {"children", {{{"uuid", "x"}, {"type", 3}}}}});
    json mistyped_cart = show("Typed", 0);
    mistyped_cart["cartOnlyItems"].push_back({{"uuid", "c"}, {"type", "group"}, {"children", {{{"uuid", false}}}}});
    for (const json& doc : {mistyped_uuid, mistyped_child, mistyped_cart}) {
        SCOPED_TRACE(doc.dump());
        // Both ways in get the same document, six refusals in all. Just the status is compared, as
        // the wording may differ between them.
        for (const char* route : {"PUT /api/project/document", "POST /api/project/load"}) {
            SCOPED_TRACE(route);
            const bool put = std::string(route).starts_with("PUT");
            const auto res = put ? api.call("PUT", "/api/project/document", doc.dump())
                                 : api.post_json("/api/project/load", {{"document", doc}});
            EXPECT_EQ(res.status, 400) << res.body;
            EXPECT_EQ(patches->until_marker(), std::vector<json>{});
            EXPECT_EQ(server.project.header_document()["name"], "Gala");
            EXPECT_EQ(server.project.project_file_path(), file);
        }
    }
}

TEST_F(ProjectRoutes, ThemeAndSettingsPatchesPushTheWholeObject) {
    open_show("Gala", 1);
    auto res = api.call("PATCH", "/api/project/theme", R"({"accent":"#FF0000"})");
    ASSERT_EQ(res.status, 200) << res.body;
    const json theme = json::parse(res.body);
    EXPECT_EQ(theme["accent"], "#FF0000");
    // The reply is the entire theme as the project now holds it, not an echo of the patch. A
    // client can replace its copy with the reply or with the push alike.
    EXPECT_EQ(theme, server.project.full_document()["theme"]);
    json pushed = patches->next();
    EXPECT_EQ(pushed, json({{"op", "theme_patched"}, {"theme", theme}, {"type", "doc_patch"}}));
    EXPECT_TRUE(test::log_contains(request_line("PATCH /api/project/theme OK")));

    // Not an object: the theme stays and is announced all the same.
    res = api.call("PATCH", "/api/project/theme", "[1]");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body), theme);
    EXPECT_EQ(patches->next()["theme"], theme);

    res = api.call("PATCH", "/api/project/settings", R"({"stopAllFadeMs":250})");
    ASSERT_EQ(res.status, 200) << res.body;
    const json settings = json::parse(res.body);
    EXPECT_EQ(settings["stopAllFadeMs"], 250);
    // A member that the patch did not send, which shows that the reply carries the whole settings
    // object.
    EXPECT_TRUE(settings.contains("outputTargetLevels"));
    EXPECT_EQ(settings, server.project.full_document()["settings"]);
    pushed = patches->next();
    EXPECT_EQ(pushed, json({{"op", "settings_patched"}, {"settings", settings}, {"type", "doc_patch"}}));

    for (const char* refused : {R"({"cartSlotCount":65})", R"({"limiterCeilingDb":3})", "[1]"}) {
        SCOPED_TRACE(refused);
        res = api.call("PATCH", "/api/project/settings", refused);
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, error_body("invalid project settings"));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
    }
    // Compared with the reply to the last accepted patch, so none of the refused values was taken
    // in part.
    EXPECT_EQ(server.project.full_document()["settings"], settings);

    // Text that is not JSON is refused by both routes, even by the theme route that lets an array
    // pass. The list of pushes below covers the two refusals together.
    for (const char* route : {"/api/project/theme", "/api/project/settings"}) {
        res = api.call("PATCH", route, "{bad");
        EXPECT_EQ(res.status, 400) << route;
    }
    EXPECT_TRUE(test::log_contains("PATCH /api/project/theme threw: "));
    EXPECT_TRUE(test::log_contains("PATCH /api/project/settings threw: "));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
}

// ------------------------------------------------------------ reads

TEST_F(ProjectRoutes, ItemPagesClampTheirOffsetAndLimit) {
    open_show("Big", 1200);
    struct Case {
        const char* query;
        std::uint64_t offset;
        std::uint64_t limit;
        std::size_t count;
    };
    // An offset below 0 becomes 0, and one past the end becomes the total: 5000 gives 1200 and an
    // empty page. A limit is held between 1 and 1000. Text without a number, or a number too large
    // for an int, gives the defaults 0 and 100. "%2012xyz" decodes to " 12xyz" and reads as 12;
    // the plus has to be sent as %2B, since a bare one in a query may stand for a space.
    const Case cases[] = {
        {"", 0, 100, 100},
        {"?offset=-5", 0, 100, 100},
        {"?offset=10&limit=0", 10, 1, 1},
        {"?limit=5000", 0, 1000, 1000},
        {"?limit=abc", 0, 100, 100},
        {"?offset=abc&limit=-3", 0, 1, 1},
        {"?offset=%2012xyz&limit=%2B7", 12, 7, 7},
        {"?offset=99999999999", 0, 100, 100},
        {"?offset=1195", 1195, 100, 5},
        {"?offset=5000", 1200, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto res = api.get(std::string("/api/project/items") + c.query);
        ASSERT_EQ(res.status, 200) << res.body;
        const json page = json::parse(res.body);
        EXPECT_EQ(page["offset"], c.offset);
        EXPECT_EQ(page["limit"], c.limit);
        EXPECT_EQ(page["total"], 1200);
        ASSERT_EQ(page["items"].size(), c.count);
        // The page is const, and reading element 0 of an empty const array is undefined in
        // nlohmann's json, so the empty page is left out. The first uuid shows that the page
        // begins at the offset the reply reports.
        if (c.count > 0) {
            EXPECT_EQ(page["items"][0]["uuid"], fmt::format("i{}", c.offset));
        }
    }
    EXPECT_TRUE(test::log_contains(request_line("GET /api/project/items offset=1195 limit=100")));
    // From 1195 to the end of 1200 leaves 5 items, though the limit in the line above it is still
    // logged as 100.
    EXPECT_TRUE(test::log_contains(request_line("GET /api/project/items offset=1195 \u2192 5/1200 items")));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
}

TEST_F(ProjectRoutes, TheDocumentHeaderAndProgressViews) {
    open_show("Gala", 3);
    const std::size_t header_lines = test::log_count(request_line("GET /api/project/header OK \u2014 'Gala' (3 items)"));
    auto res = api.get("/api/project/header");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json::parse(res.body)["itemCount"], 3);
    EXPECT_EQ(test::log_count(request_line("GET /api/project/header OK \u2014 'Gala' (3 items)")), header_lines + 1);

    res = api.get("/api/project");
    ASSERT_EQ(res.status, 200);
    const json full = json::parse(res.body);
    EXPECT_EQ(full["items"].size(), 3u);
    EXPECT_TRUE(full["server"].is_object());
    // The file's path is part of the "server" object, apart from the members that make up the
    // show.
    EXPECT_EQ(full["server"]["projectFilePath"], (shows / "Gala.vexor").string());

    res = api.get("/api/project/progress");
    ASSERT_EQ(res.status, 200);
    const json progress = json::parse(res.body);
    // Just the presence of each member is checked, not its value: a client that reads the progress
    // expects all seven.
    for (const char* key : {"ready", "loading", "loaded", "total", "pendingCount", "failedCount", "failures"})
        EXPECT_TRUE(progress.contains(key)) << key;
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});
}

TEST_F(ProjectRoutes, BodiesAreBoundedAt32MiBButAWholeDocumentMayBeLarger) {
    open_show("Gala", 1);
    // 33 MiB, or 34,603,008 bytes, against the bound of 33,554,432. The filling goes into a text
    // member of an otherwise good document, so nothing but its size can be the cause of a refusal.
    const std::string big(33u << 20, 'x');
    const std::string body = json{{"name", "Large"}, {"items", json::array()}, {"notes", big}}.dump();
    for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/project/load"}, {"POST", "/api/project/save"}, {"PATCH", "/api/project/theme"}}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(api.call(method, route, body).status, 413);
    }
    // Under a sanitizer on a busy machine the three refusals can take longer
    // than the server waits on a WebSocket client that answers no ping (the
    // watcher reads only when asked): a fresh one watches the replacement.
    patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
    const auto res = api.call("PUT", "/api/project/document", body);
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(json::parse(res.body)["name"], "Large");
    EXPECT_EQ(patches->next_text(), kProjectChanged);
}

// Reads the query text directly, without a server. Both functions get each text: "-5" gives offset
// 0 and limit 1, while absent, empty or unreadable text gives 0 and 100. 2147483647 is the largest
// 32-bit int and still counts; one more is treated as unreadable. The offset has no upper bound
// here, as the functions do not know the total.
TEST(ItemPageBounds, TheStandardIntReadingOfTheQuery) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t offset;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {std::nullopt, 0, 100}, {"", 0, 100},      {"0", 0, 1},         {"-5", 0, 1},
        {" 42", 42, 42},        {"+7", 7, 7},      {"12abc", 12, 12},   {"abc", 0, 100},
        {"1001", 1001, 1000},   {"2147483647", 2147483647, 1000},      {"2147483648", 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        EXPECT_EQ(items_page_offset(c.text), c.offset);
        EXPECT_EQ(items_page_limit(c.text), c.limit);
    }
}

// The real program, driven by curl as a client would: a generated show
// loaded, read, edited, saved and closed.
TEST(ProjectRoutesInProgram, CurlLoadsReadsPatchesSavesAndClosesAShow) {
    // The program is built separately from this test, so its absence is reported by name and not
    // as a failure to start.
    ASSERT_TRUE(fs::exists(VEXOR_SERVER_EXE)) << "build vexor-server first";
    test::TempDir home;
    const fs::path media = home / "show" / "media";
    fs::create_directories(media);
    std::vector<json> items;
    for (int i = 0; i < 3; ++i)
        items.push_back(test::audio_item(fmt::format("a{}", i), test::make_wav(media, fmt::format("a{}.wav", i), 2.0).string()));
    // The group gives the test a nested item to patch, so that finding an item by uuid inside a
    // group, and writing it back there, is covered as well.
    items.push_back({{"uuid", "g"}, {"type", "group"}, {"children", {memo("inside")}}});
    const fs::path file = home / "show" / "show.vexor";
    test::write_text_file(file, test::show_document(items, {{"name", "Curl show"}}).dump(2));

    const std::string token = "curl-token-0123456789abcdef";
    test::ServerProgram program({.home = home.path(), .token = token});
    ASSERT_TRUE(program.up());
    const unsigned short port = program.port();
    const std::string base = program.base_url();
    // The body, then the status.
    const auto curl = [&](const std::vector<std::string>& args) { return program.curl(args); };
    // Puts the method, the JSON header and the body first, then any extra arguments, and the
    // address last. The extras carry further headers, such as the mutation id.
    const auto send_json = [&](const std::string& method, const std::string& route, const json& body,
                               std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-X", method, "-H", "Content-Type: application/json", "--data", body.dump()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + route);
        return curl(args);
    };

    auto [loaded, load_status] = send_json("POST", "/api/project/load", {{"path", file.string()}});
    ASSERT_EQ(load_status, 200) << loaded;
    const auto [header, header_status] = curl({base + "/api/project/header"});
    ASSERT_EQ(header_status, 200);
    EXPECT_EQ(json::parse(header)["name"], "Curl show");
    // The three audio items and the group. The header counts entries at the top level, so the memo
    // inside the group is not in it.
    EXPECT_EQ(json::parse(header)["itemCount"], 4);
    EXPECT_EQ(json::parse(header)["server"]["projectFilePath"], file.string());
    // Two items from position 1 are a1 and a2, which leaves a0 and the group outside the page on
    // either side.
    const auto [page, page_status] = curl({base + "/api/project/items?offset=1&limit=2"});
    ASSERT_EQ(page_status, 200);
    const json paged = json::parse(page);
    EXPECT_EQ(paged["total"], 4);
    ASSERT_EQ(paged["items"].size(), 2u);
    EXPECT_EQ(paged["items"][0]["uuid"], "a1");
    EXPECT_EQ(paged["items"][1]["uuid"], "a2");

    // The patch reaches a WebSocket client with its mutation id (retried
    // until the client is registered for pushes).
    auto ws = std::make_unique<test::WsClient>(port, "/ws", test::Headers{{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(ws->open());
    json pushed;
    // Every attempt sends the same patch, so a repetition leaves the show as the first one did. An
    // attempt waits up to 2 seconds for the push; if none comes, the exception is turned into
    // false and the patch is sent again, for at most 30 seconds.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto [reply, status] = send_json("PATCH", "/api/project/items/inside", {{"displayName", "Renamed"}},
                                                   {"-H", "x-vexor-mutation-id: curl-1"});
            EXPECT_EQ(status, 200) << reply;
            try {
                pushed = json::parse(test::next_of_type(*ws, "doc_patch", 2s).payload);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    EXPECT_EQ(pushed["op"], "item_updated");
    EXPECT_EQ(pushed["uuid"], "inside");
    EXPECT_EQ(pushed["clientMutationId"], "curl-1");
    // An id that is not UTF-8 is left out of the push; the push is not lost.
    const auto [bytes, bytes_status] = send_json("PATCH", "/api/project/items/inside", {{"notes", "bytes"}},
                                                 {"-H", "x-vexor-mutation-id: curl-\xff"});
    EXPECT_EQ(bytes_status, 200) << bytes;
    pushed = json::parse(test::next_of_type(*ws, "doc_patch", 20s).payload);
    EXPECT_EQ(pushed["op"], "item_updated");
    EXPECT_EQ(pushed["patch"], json({{"notes", "bytes"}}));
    EXPECT_FALSE(pushed.contains("clientMutationId"));

    const auto [saved, save_status] = send_json("POST", "/api/project/save", json::object());
    ASSERT_EQ(save_status, 200) << saved;
    EXPECT_EQ(json::parse(saved)["path"], file.string());
    const json on_disk = json::parse(test::read_text_file(file));
    // Position 3 is the group behind the three audio items, and its first child is the memo that
    // was patched through its uuid.
    EXPECT_EQ(on_disk["items"][3]["children"][0]["displayName"], "Renamed");
    // The item was given an absolute path. Written relative, it still leads to the file when the
    // show's folder is moved as a whole.
    EXPECT_EQ(on_disk["items"][0]["mediaPath"], "media/a0.wav") << "saved relative to the show's folder";

    const auto [closed, close_status] = curl({"-X", "POST", base + "/api/project/close"});
    EXPECT_EQ(close_status, 200);
    EXPECT_EQ(closed, R"({"closed":true})");
    const auto [after, after_status] = curl({base + "/api/project/header"});
    ASSERT_EQ(after_status, 200);
    EXPECT_EQ(json::parse(after)["hasOpenProject"], false);
    // The close took the path away, so a save that would have succeeded a moment ago now has no
    // file to go to.
    const auto [refused, refused_status] = send_json("POST", "/api/project/save", json::object());
    EXPECT_EQ(refused_status, 400) << refused;
}

// The real program, driven by curl: every way an edit can take a show past
// what the server opens again is refused, and the show the server took is
// the show it opens again.
TEST(ProjectRoutesInProgram, AShowTheServerTookOpensAgain) {
    ASSERT_TRUE(fs::exists(VEXOR_SERVER_EXE)) << "build vexor-server first";
    test::TempDir home;
    fs::create_directories(home / "show");
    const fs::path file = home / "show" / "full.vexor";
    // 16,380 items, and four on an item that is no group, which do not count;
    // the first edit puts a memo of the audio item's uuid x before it (a
    // load keeps one item of a uuid, a PUT or a patch each).
    json doc = show("Full", 16376);
    doc["items"].push_back({{"uuid", "gm"}, {"type", "group"}, {"children", json::array()}});
    doc["items"].push_back({{"uuid", "x"}, {"type", "audio"}});
    doc["items"].push_back({{"uuid", "g"}, {"type", "group"}, {"children", json::array()}});
    doc["items"].push_back(
        {{"uuid", "a"}, {"type", "audio"}, {"children", {memo("c1"), memo("c2"), memo("c3"), memo("c4")}}});
    // The cart is filled to its limit of 16384 at once, so any edit that adds a single slot is one
    // too many.
    for (int i = 0; i < 16384; ++i) doc["cartOnlyItems"].push_back({{"uuid", fmt::format("c{}", i)}, {"oneShot", {{"order", 0}}}});
    test::write_text_file(file, doc.dump());
    // One item over the limit, in a file of its own, for the import that must be refused without
    // writing a project beside it.
    json legacy = show("Old", 16385);
    test::write_text_file(home / "show" / "old.tavrosen", legacy.dump());

    test::ServerProgram program({.home = home.path(), .token = "curl-token-0123456789abcdef"});
    ASSERT_TRUE(program.up());
    const std::string base = program.base_url();
    int body_files = 0;
    // Returns curl's body and status. A null body sends the request without data, as the DELETE
    // needs; an empty object is still sent as a body. Other bodies go through a numbered file of
    // their own, which curl reads unchanged with "@". These files lie beside the show's folder and
    // not in it, so they do not disturb the list of its names later.
    const auto send = [&](const std::string& method, const std::string& route, const json& body) {
        if (body.is_null()) return program.curl({"-X", method, base + route});
        const fs::path body_file = home / fmt::format("body-{}.json", body_files++);
        test::write_text_file(body_file, body.dump());
        return program.curl({"-X", method, "-H", "Content-Type: application/json", "--data-binary",
                             "@" + body_file.string(), base + route});
    };
    auto reply = send("POST", "/api/project/load", {{"path", file.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;

    // The arithmetic of the items: the show starts at 16380, and the accepted memo x inside gm
    // makes 16381. Four children for g would make 16385. As that is refused, the count stays at
    // 16381, and turning a into a group would add its four children and again make 16385.
    const std::string items = "too many items: ";
    // A binding to an audio item takes a slot, one to a memo does not. The uuid x names both a
    // memo in gm and an audio item after it, and the first one found decides. The binding is
    // therefore accepted while the memo comes first. Moving the audio item ahead, or removing gm
    // with the memo, would make it slot 16385.
    const std::string slots = "too many cart slots: 16385";
    struct Case {
        const char* name;
        const char* method;
        std::string route;
        json body;
        int status;
        std::string error;  // the start of the error text
    };
    // The order of the cases matters, as they run against one program and the two accepted edits
    // stay in force. The memo put before x has to come first, and the binding to it before the
    // reorder and the removal that would change what it points to.
    const Case cases[] = {
        {"a memo of x before x", "PATCH", "/api/project/items/gm", {{"children", {memo("x")}}}, 200, ""},
        {"children past the limit", "PATCH", "/api/project/items/g",
         {{"children", {memo("n1"), memo("n2"), memo("n3"), memo("n4")}}}, 413, items + "16385"},
        {"a type change to a group", "PATCH", "/api/project/items/a", {{"type", "group"}}, 413, items + "16385"},
        {"a one-shot marker on a full cart", "PATCH", "/api/project/items/a", {{"oneShot", json::object()}}, 413,
         slots},
        {"a binding of an audio item on a full cart", "POST", "/api/project/cart", {{"slot", 0}, {"itemUuid", "a"}},
         413, slots},
        {"a binding that goes to a memo", "POST", "/api/project/cart", {{"slot", 1}, {"itemUuid", "x"}}, 200, ""},
        {"a reorder that puts the audio item of the binding first", "POST", "/api/project/items/reorder",
         {{"uuids", {"x"}}}, 413, slots},
        {"a removal of the group that holds the memo", "DELETE", "/api/project/items/gm", nullptr, 413, slots},
        {"a type the show could not open with", "PATCH", "/api/project/items/a", {{"type", 5}}, 400, ""},
        {"a child whose media path cannot name a file", "PATCH", "/api/project/items/g",
         {{"children", {{{"uuid", "m"}, {"type", "audio"}, {"mediaPath", std::string("m\0.wav", 6)}}}}}, 400,
         "mediaPath of item 'm' contains NUL"},
        {"a save of a document that is a number", "POST", "/api/project/save", {{"document", 5}}, 400,
         "document must be an object"},
        {"a save of a document that is an array", "POST", "/api/project/save", {{"document", json::array()}}, 400,
         "document must be an object"},
        {"a legacy show too large", "POST", "/api/project/import-legacy",
         {{"path", (home / "show" / "old.tavrosen").string()}}, 413, items + "16385"},
    };
    // The accepted edits change the show in memory and not the file, so its text must be the same
    // after all cases, the refused saves included.
    const std::string saved = test::read_text_file(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply = send(c.method, c.route, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // rfind with position 0 finds the text only at the very start, so this compares a prefix.
        // An empty expectation matches any reply, which leaves the status as the check for
        // accepted edits and for a wrong type.
        EXPECT_EQ(json::parse(reply.body).value("error", "").rfind(c.error, 0), 0u) << reply.body;
    }
    EXPECT_EQ(test::read_text_file(file), saved) << "no save took the refused document";
    EXPECT_EQ(folder(home / "show"), (std::set<std::string>{"full.vexor", "old.tavrosen"}))
        << "the refused import wrote nothing";

    // A group patched with a child of its own uuid is answered at once.
    reply = send("PATCH", "/api/project/items/g",
                 {{"children", {{{"uuid", "g"}, {"type", "group"}, {"children", {memo("inner")}}}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = send("POST", "/api/project/save", json::object());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The purpose of the whole test: after all these edits, the file that the server wrote itself
    // must be one that it accepts again.
    reply = send("POST", "/api/project/load", {{"path", file.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto [header, header_status] = program.curl({base + "/api/project/header"});
    ASSERT_EQ(header_status, 200);
    // The top level still has the 16376 memos and gm, x, g and a. Items inside the groups are not
    // part of this number.
    EXPECT_EQ(json::parse(header)["itemCount"], 16380) << "x once";
    // The memos take the positions 0 to 16375, gm is 16376 and x is 16377, so g stands at 16378.
    // Its first child is the group of the same uuid, and the memo inside that one shows that both
    // levels were written.
    const json group = json::parse(test::read_text_file(file))["items"][16378];
    EXPECT_EQ(group["children"][0]["children"][0]["uuid"], "inner");
}

}  // namespace
}  // namespace tavrosen::net
