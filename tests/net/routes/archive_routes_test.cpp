// The archive routes from outside: curl and a raw HTTP client against the
// control server (in this process, with a project file set, and the real
// program), download tokens on a simulated clock, orphan exports, and the
// archive work kept off the network threads and the project-state locks.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/util.h"
#include "net/media_placement.h"
#include "net/routes/archive_routes.h"
#include "net/routes/chunked_upload_routes.h"
#include "net/security.h"
#include "net/transfer_stores.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_file_transfer.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_zip_builder.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Headers;
using test::http_request;

const std::string kBearer = std::string("Bearer ") + test::kTestToken;
const std::string kProjectJson = R"({"name":"Show","items":[{"uuid":"a","type":"audio","name":"A"}]})";

struct CurlResult {
    // Stays 0 when curl cannot run, times out or exits with an error, so a transport failure
    // cannot pass for an expected HTTP status.
    int status = 0;
    std::string body;
    std::string headers;
};

// curl with the token; the body goes to a file so binary replies survive.
CurlResult curl(const fs::path& work, std::uint16_t port, std::vector<std::string> args,
                const std::string& target, const std::string& token = test::kTestToken) {
    // The two files are reused by later calls with the same work folder. A caller that wants to
    // keep a body must move it away before the next call.
    const fs::path body = work / "curl-body";
    const fs::path head = work / "curl-head";
    test::ChildSpec spec;
    // With the body and headers sent to files, standard output carries just the status code.
    // Without -f curl also exits with 0 on a 4xx or 5xx reply, so refusals reach the caller with
    // their status and body.
    spec.argv = {"/usr/bin/curl", "-s", "-o", body.string(), "-D", head.string(), "-w", "%{http_code}", "-H",
                 "Authorization: Bearer " + token};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
    const auto run = test::run_child(spec, 120s);
    CurlResult out;
    // For a refused request the output is the text 404, which becomes the number 404.
    if (run.exit && run.exit->exit_code() == 0) out.status = std::atoi(run.out.c_str());
    out.body = test::read_text_file(body);
    out.headers = test::read_text_file(head);
    return out;
}

class ArchiveRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "system-tmp");
        // Exports and staged uploads go to this test's own temporary folder.
        tmpdir_.emplace("TMPDIR", (tmp_ / "system-tmp").string());
        start(test::test_config());
    }
    void TearDown() override {
        server_.reset();
        tmpdir_.reset();
    }

    // SetUp calls this with the default configuration. A test that needs other limits calls it
    // again, which replaces the server and writes the same project files anew under the same
    // TMPDIR.
    void start(ControlServerConfig config) {
        // The old server is gone before its project files are rewritten and before the new one
        // starts.
        server_.reset();
        test::write_text_file(project_file(), kProjectJson);
        test::write_text_file(folder() / "media/a.wav", test::incompressible_bytes(200000));
        test::write_text_file(folder() / "media/deep/notes.txt", std::string(4000, 'n'));
        server_ = std::make_unique<test::TestServer>(config);
        ASSERT_TRUE(server_->started);
        // Export refuses a folder that does not hold the open project, so the server is told of
        // the file just written.
        server_->project.set_project_file_path(project_file());
    }

    fs::path folder() const { return tmp_ / "show"; }
    fs::path project_file() const { return folder() / "show.vexor"; }
    std::uint16_t port() const { return server_->port(); }
    // Gives tests the running server's own stores, so they can set its clock, run a purge or hold
    // the import lock without going through HTTP.
    TransferStores& stores() { return server_->server->transfers(); }
    // Where uploaded archives are staged during an import. Tests look here after a request to see
    // that its staged file is gone.
    fs::path imports_folder() {
        std::error_code ec;
        return util::private_temp_folder("tavrosen-imports", ec);
    }

    test::HttpResponse post_json(const std::string& target, const json& body) {
        return http_request(port(), "POST", target, {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                            body.dump());
    }
    // Exports with no outputPath, so the reply carries a download token and the path of a
    // temporary archive. The check is an EXPECT because a fatal gtest assertion cannot be used in
    // a function that returns a value.
    json export_temp() {
        const auto res = post_json("/api/project/export", {{"folderPath", folder().string()}});
        EXPECT_EQ(res.status, 200) << res.body;
        return json::parse(res.body);
    }
    // GET claims the token and sends the file; DELETE discards the file once a download has
    // started.
    test::HttpResponse download(const std::string& method, const std::string& token) {
        return http_request(port(), method, "/api/file/download?token=" + token, {{"Authorization", kBearer}});
    }

    test::TempDir tmp_;
    std::optional<test::ScopedEnv> tmpdir_;
    std::unique_ptr<test::TestServer> server_;
};

TEST_F(ArchiveRoutesTest, RoundTripByTokenWithCurl) {
    const auto exported = curl(tmp_.path(), port(),
                               {"-H", "Content-Type: application/json", "--data-binary",
                                json({{"folderPath", folder().string()}, {"projectName", "Panto/2019\n"}}).dump()},
                               "/api/project/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const json reply = json::parse(exported.body);
    const std::string token = reply.at("downloadToken");
    // Sixty-four lowercase hex digits spell 32 bytes. The download route checks length and digits
    // before it looks a token up.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // From "Panto/2019" and a newline, the part after the slash is kept and the newline dropped,
    // so the name cannot carry a path or break a header line.
    EXPECT_EQ(reply.at("downloadFilename"), "2019.vexorpack");
    const fs::path archive = reply.at("archivePath").get<std::string>();
    // The file is named after its token; the orphan purge recognises exports by this form of name.
    EXPECT_EQ(archive, export_temp_root() / (token + ".vexorpack"));
    EXPECT_EQ(reply.at("size"), fs::file_size(archive));
    EXPECT_TRUE(test::log_contains("POST /api/project/export OK \u2014 '" + archive.string() + "'"));

    const fs::path downloaded = tmp_ / "downloaded.vexorpack";
    const auto got = curl(tmp_.path(), port(), {}, "/api/file/download?token=" + token);
    ASSERT_EQ(got.status, 200);
    // Moved at once, because the next curl call writes its own body to the same place.
    fs::rename(tmp_ / "curl-body", downloaded);
    EXPECT_EQ(test::read_text_file(downloaded), test::read_text_file(archive));
    EXPECT_NE(got.headers.find("Content-Type: application/octet-stream"), std::string::npos) << got.headers;
    EXPECT_NE(got.headers.find("Content-Disposition: attachment"), std::string::npos);
    EXPECT_NE(got.headers.find("Cache-Control: no-store"), std::string::npos);
    // The first GET used up the download, yet the archive stays on disk until the DELETE below.
    EXPECT_EQ(curl(tmp_.path(), port(), {}, "/api/file/download?token=" + token).status, 404) << "one download";

    const auto discarded = curl(tmp_.path(), port(), {"-X", "DELETE"}, "/api/file/download?token=" + token);
    EXPECT_EQ(discarded.status, 200);
    EXPECT_EQ(discarded.body, R"({"deleted":true})");
    // The expected bytes were read from this archive above, so it can go now; the import further
    // down uses the downloaded copy.
    EXPECT_FALSE(fs::exists(archive));

    const fs::path restored = tmp_ / "elsewhere/restored";
    // Neither "elsewhere" nor "restored" exists yet, so the import has to make both folders. The
    // upper-case extension shows that the file name is matched without regard to case.
    const auto imported = curl(tmp_.path(), port(),
                               {"-F", "extractPath=" + restored.string(),
                                "-F", "file=@" + downloaded.string() + ";filename=Show.VEXORPACK"},
                               "/api/project/import");
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(json::parse(imported.body),
              json({{"extractPath", restored.string()}, {"projectFiles", json::array({"show.vexor"})}}));
    // Comparing whole trees covers the nested media/deep folder as well as the project file.
    EXPECT_EQ(test::folder_snapshot(restored), test::folder_snapshot(folder()));
    EXPECT_TRUE(fs::is_empty(imports_folder())) << "the uploaded archive goes with its request";
}

TEST_F(ArchiveRoutesTest, DownloadTokensLiveTheirLifetimesOnTheStoresClock) {
    // Simulated time starts 1000 hours past the clock's zero and moves only where the test adds to
    // it.
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    // The lambda reads now by reference, so each addition below takes effect at the next lookup
    // without setting the clock again.
    stores().set_clock([&now] { return now; });

    const json claimed = export_temp();
    // One second short of ten minutes the token still works; the second token is tried at 601
    // seconds and fails, which pins the limit from both sides.
    now += 599s;
    EXPECT_EQ(download("GET", claimed["downloadToken"]).status, 200);
    const auto again = download("GET", claimed["downloadToken"]);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"token expired or invalid"})");

    const json unclaimed = export_temp();
    const fs::path unclaimed_file = unclaimed["archivePath"].get<std::string>();
    // DELETE is for a download that has begun. Before that it answers as if the token were unknown
    // and leaves the file alone.
    EXPECT_EQ(download("DELETE", unclaimed["downloadToken"]).status, 404) << "no download has started";
    EXPECT_TRUE(fs::exists(unclaimed_file));
    now += 601s;
    // The refused request also marks the end of the file: no separate purge call is needed before
    // it is gone.
    EXPECT_EQ(download("GET", unclaimed["downloadToken"]).status, 404);
    EXPECT_FALSE(fs::exists(unclaimed_file));

    // A started download keeps its file for a day, then the purge takes it.
    const fs::path claimed_file = claimed["archivePath"].get<std::string>();
    // By now 599 + 601 = 1200 seconds have passed since this export. The ten-minute limit would
    // have taken the file, had the GET not claimed it.
    EXPECT_TRUE(fs::exists(claimed_file));
    // This puts the clock 601 + 86400 = 87001 seconds after the claim, just over a day.
    now += 86400s;
    // Called directly, so the test does not depend on when the server would purge by itself.
    stores().purge_download_tokens(false);
    EXPECT_FALSE(fs::exists(claimed_file));

    // A token of the wrong length or with a character outside hex is malformed and gets 400.
    // Sixty-four capital A's pass that check but match no token, so they get 404. Both methods
    // must answer alike.
    struct Case {
        std::string query;
        int status;
        std::string body;
    } const cases[] = {
        {"", 400, R"({"error":"missing ?token="})"},
        {"?token=" + std::string(63, 'a'), 400, R"({"error":"invalid token"})"},
        {"?token=" + std::string(63, 'a') + "g", 400, R"({"error":"invalid token"})"},
        {"?token=" + std::string(64, 'A'), 404, R"({"error":"token expired or invalid"})"},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "DELETE"}) {
            const auto res = http_request(port(), method, "/api/file/download" + c.query, {{"Authorization", kBearer}});
            EXPECT_EQ(res.status, c.status) << method << " " << c.query;
            EXPECT_EQ(res.body, c.body) << method << " " << c.query;
        }
    }

    // Stopping the server drops every token with its file.
    const json held = export_temp();
    server_->server->stop();
    EXPECT_FALSE(fs::exists(held["archivePath"].get<std::string>()));
}

TEST_F(ArchiveRoutesTest, OrphanExportsGoAfterADayAndNothingElseDoes) {
    const json held = export_temp();
    const fs::path root = export_temp_root();
    // The purge judges a file by its modification time, so setting that back is enough and the
    // stores' clock stays untouched.
    const auto age = [](const fs::path& path, std::chrono::hours hours) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - hours);
    };
    const std::string hex = security::random_hex_token(32);
    std::string upper = hex;
    // Digits stay as they are and a to f become capitals, giving a name that differs from a real
    // export's only in letter case.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The first file has the right name and is over a day old, so it goes. The second has the
    // right name but is an hour short of a day. The last two are old enough, but their names are
    // not those of finished exports.
    struct File {
        std::string name;
        std::chrono::hours age;
        bool survives;
    } const files[] = {
        {hex + ".vexorpack", 25h, false},
        {security::random_hex_token(32) + ".vexorpack", 23h, true},
        {".vexor-export-" + hex + ".part", 25h, true},
        {upper + ".vexorpack", 25h, true},
    };
    for (const File& f : files) {
        test::write_text_file(root / f.name, "archive");
        age(root / f.name, f.age);
    }
    // By name and age this file would be purged too; the live token is the one thing that keeps
    // it.
    age(held["archivePath"].get<std::string>(), 25h);
    stores().purge_orphan_export_files();
    for (const File& f : files) EXPECT_EQ(fs::exists(root / f.name), f.survives) << f.name;
    EXPECT_TRUE(fs::exists(held["archivePath"].get<std::string>())) << "a token still holds it";
}

TEST_F(ArchiveRoutesTest, ExportRefusalsAndExplicitOutputs) {
    // A real folder that lacks the open project, to tell that refusal from the one for a missing
    // folder.
    test::write_text_file(tmp_ / "other/file.txt", "x");
    // A plain file standing where a folder is needed makes creating the output's parent fail,
    // which gives the one 500 in the table.
    test::write_text_file(tmp_ / "a-file", "x");
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;  // empty: any text (the JSON library's)
    };
    const std::string show = folder().string();
    // The output cases name the valid show folder, so the folder checks pass and the output path
    // is what gets refused. The error texts are matched in full except where they come from the
    // JSON library.
    const Case cases[] = {
        {"not JSON", "{", 400, ""},
        {"not an object", "[]", 400, "expected 'folderPath'"},
        {"folderPath not a string", R"({"folderPath":5})", 400, "expected 'folderPath'"},
        {"missing folder", json({{"folderPath", (tmp_ / "nope").string()}}).dump(), 400,
         "folderPath does not exist or is not a directory"},
        {"another folder", json({{"folderPath", (tmp_ / "other").string()}}).dump(), 400,
         "active project is not in folderPath"},
        {"relative output", json({{"folderPath", show}, {"outputPath", "out/x.vexorpack"}}).dump(), 400,
         "outputPath must be absolute"},
        {"output of another kind", json({{"folderPath", show}, {"outputPath", (tmp_ / "x.zip").string()}}).dump(),
         400, "outputPath must use .vexorpack"},
        {"output below a file",
         json({{"folderPath", show}, {"outputPath", (tmp_ / "a-file/x.vexorpack").string()}}).dump(), 500,
         "failed to create export directory"},
        {"projectName not a string", json({{"folderPath", show}, {"projectName", 5}}).dump(), 400, ""},
    };
    for (const Case& c : cases) {
        const auto res = http_request(port(), "POST", "/api/project/export", {{"Authorization", kBearer}}, c.body);
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        const std::string error = json::parse(res.body).at("error");
        // For these cases the wording is not fixed here; the reply must still be JSON with a
        // non-empty error.
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty()) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
    // At least one refusal above came from an exception, which the route turns into a reply and
    // also logs.
    EXPECT_TRUE(test::log_contains("POST /api/project/export threw: "));

    // An explicit path: no token, and the server never deletes it.
    const fs::path explicit_path = tmp_ / "backups/show.vexorpack";
    const auto res = post_json("/api/project/export", {{"folderPath", show}, {"outputPath", explicit_path.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    const json reply = json::parse(res.body);
    // The whole reply is compared, so a stray downloadToken or downloadFilename would fail here.
    EXPECT_EQ(reply, json({{"archivePath", explicit_path.string()}, {"size", fs::file_size(explicit_path)}}));
    // The archive is staged beside its target, so the target's folder is where a leftover would
    // show.
    EXPECT_EQ(test::staging_leftovers(explicit_path.parent_path()), std::vector<std::string>{});
    // Again over the first one, from a folder name with a trailing slash.
    const auto again = post_json("/api/project/export",
                                 {{"folderPath", show + "/"}, {"outputPath", explicit_path.string()}, {"projectName", ""}});
    EXPECT_EQ(again.status, 200) << again.body;
    // An empty outputPath counts as none: the reply has a download name, as for a temporary
    // export.
    const auto empty_output = post_json("/api/project/export", {{"folderPath", show}, {"outputPath", ""}});
    EXPECT_EQ(json::parse(empty_output.body).at("downloadFilename"), "show.vexorpack");
    // A projectName that is present but empty gives the fallback "project", while leaving it out,
    // as above, gives "show".
    const auto nameless = post_json("/api/project/export", {{"folderPath", show}, {"projectName", ""}});
    EXPECT_EQ(json::parse(nameless.body).at("downloadFilename"), "project.vexorpack");

    // An empty path means no project is open. The folder still holds show.vexor, but its presence
    // alone does not allow an export.
    server_->project.set_project_file_path({});
    const auto closed = post_json("/api/project/export", {{"folderPath", show}});
    EXPECT_EQ(closed.status, 400);
    EXPECT_EQ(closed.body, R"({"error":"no canonical .vexor project is open"})");
    // A .tavrosen project counts as no canonical project, so it gets the same refusal. The file is
    // not created, and the answer does not depend on it.
    server_->project.set_project_file_path(folder() / "show.tavrosen");
    EXPECT_EQ(post_json("/api/project/export", {{"folderPath", show}}).body,
              R"({"error":"no canonical .vexor project is open"})");

    // Stopping deletes the files behind tokens, as the token test shows; this archive has no token
    // and must survive.
    server_->server->stop();
    EXPECT_TRUE(fs::exists(explicit_path));
}

// Parts are written by hand so that a test can leave out a filename, repeat a part or choose their
// order, which a normal client would not easily allow.
struct FormPart {
    std::string disposition;  // empty: no Content-Disposition header
    std::string content;
};

// Joins the parts into a multipart body with the fixed boundary XyZ. Callers must name the same
// boundary in their Content-Type, and no content may contain a delimiter line.
std::string form_body(const std::vector<FormPart>& parts) {
    std::string body;
    for (const FormPart& part : parts) {
        body += "--XyZ\r\n";
        if (!part.disposition.empty()) body += "Content-Disposition: " + part.disposition + "\r\n";
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next delimiter, so the server must not count it as content, or archives would grow by
        // two bytes.
        body += "Content-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
    }
    // The two extra dashes close the form. With no parts this line is the whole body, the same
    // text the "no parts" case sends.
    return body + "--XyZ--\r\n";
}

TEST_F(ArchiveRoutesTest, ImportRefusals) {
    const std::string archive = test::zip_bytes({test::deflated_file("show.vexor", kProjectJson)});
    const fs::path archive_file = tmp_ / "in.vexorpack";
    test::write_text_file(archive_file, archive);
    // It holds a valid project as well, so the climbing name is the only reason left to refuse it.
    const std::string hostile = test::zip_bytes({test::deflated_file("show.vexor", kProjectJson),
                                                 test::stored_file("../x", "x")});
    // The existing file makes this destination non-empty, which is answered with 409 rather than
    // 400.
    test::write_text_file(tmp_ / "full/keep.txt", "mine");
    // Shared by most cases and expected to stay absent, so a refusal that created it would also
    // spoil the cases after it.
    const std::string dest = (tmp_ / "dest").string();
    const auto file = [](const std::string& filename, const std::string& content) {
        return FormPart{R"(form-data; name="file"; filename=")" + filename + "\"", content};
    };
    const auto field = [](const std::string& value) { return FormPart{R"(form-data; name="extractPath")", value}; };
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        int status;
        std::string error;
    };
    const std::string form = "multipart/form-data; boundary=XyZ";
    const std::string json_type = "application/json";
    // Each text shows which check answered first. in.zip does not exist, yet the reply is about
    // its extension, so that is checked before the disk; gone.vexorpack has a good extension and
    // gets as far as "archive does not exist". The two hand-written bodies cover a form with no
    // parts and one cut off in the middle.
    const Case cases[] = {
        {"no parts", form, "--XyZ--\r\n", 400, "missing 'file' part"},
        {"no file part", form, form_body({field(dest)}), 400, "missing 'file' part"},
        {"two file parts", form, form_body({file("a.vexorpack", archive), file("b.vexorpack", archive), field(dest)}),
         400, "duplicate 'file' parts"},
        {"file part without a name", form, form_body({{R"(form-data; name="file")", archive}, field(dest)}), 400,
         "file part must include a non-empty filename"},
        {"empty file name", form, form_body({file("", archive), field(dest)}), 400,
         "file part must include a non-empty filename"},
        {"another kind of file", form, form_body({file("show.zip", archive), field(dest)}), 400,
         "archive filename must use .vexorpack or .tva"},
        {"no extractPath", form, form_body({file("a.vexorpack", archive)}), 400, "missing 'extractPath' form field"},
        {"empty extractPath", form, form_body({file("a.vexorpack", archive), field("")}), 400,
         "missing 'extractPath' form field"},
        {"a body that ends inside a part", form, "--XyZ\r\n\r\nabc", 400, "multipart body ends inside a part"},
        {"a hostile archive", form, form_body({file("a.vexorpack", hostile), field(dest)}), 400,
         "unsafe archive entry path"},
        {"a full destination", form, form_body({file("a.vexorpack", archive), field((tmp_ / "full").string())}), 409,
         "extractPath must be empty"},
        {"JSON without archivePath", json_type, "{}", 400, "expected 'archivePath'"},
        {"JSON without extractPath", json_type, json({{"archivePath", archive_file.string()}}).dump(), 400,
         "expected 'extractPath'"},
        {"JSON archive of another kind", json_type,
         json({{"archivePath", (tmp_ / "in.zip").string()}, {"extractPath", dest}}).dump(), 400,
         "archivePath must use .vexorpack or .tva"},
        {"JSON empty extractPath", json_type, json({{"archivePath", archive_file.string()}, {"extractPath", ""}}).dump(),
         400, "extractPath must not be empty"},
        {"JSON missing archive", json_type,
         json({{"archivePath", (tmp_ / "gone.vexorpack").string()}, {"extractPath", dest}}).dump(), 400,
         "archive does not exist"},
    };
    for (const Case& c : cases) {
        const auto res = http_request(port(), "POST", "/api/project/import",
                                      {{"Authorization", kBearer}, {"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        // The full body is compared, so the error must be the only key in the reply.
        EXPECT_EQ(res.body, json({{"error", c.error}}).dump()) << c.name;
        EXPECT_FALSE(fs::exists(dest)) << c.name;
        // Some refusals come before the file part is stored and others after the archive was
        // opened; both must leave this folder empty.
        EXPECT_TRUE(fs::is_empty(imports_folder())) << c.name << ": no staged upload stays";
    }

    // Imports into the same destination the refusals used, which works only if they left it clean.
    // The trailing slash is accepted and comes back in the reply as the client sent it.
    const auto by_path =
        post_json("/api/project/import", {{"archivePath", archive_file.string()}, {"extractPath", dest + "/"}});
    EXPECT_EQ(by_path.status, 200) << by_path.body;
    EXPECT_EQ(by_path.body, json({{"extractPath", dest + "/"}, {"projectFiles", {"show.vexor"}}}).dump());
    EXPECT_TRUE(fs::exists(archive_file)) << "an archive named by path is the client's";
    EXPECT_TRUE(test::log_contains("POST /api/project/import OK \u2014 extracted to '" + dest + "/'"));

    // A JSON body large enough to be spooled is read back from its file.
    const auto padded = post_json("/api/project/import", {{"archivePath", archive_file.string()},
                                                          {"extractPath", (tmp_ / "padded").string()},
                                                          {"padding", std::string(3u << 20, ' ')}});
    EXPECT_EQ(padded.status, 200) << padded.body;
}

TEST_F(ArchiveRoutesTest, ImportBodiesAreLimitedByTheConfiguration) {
    auto config = test::test_config();
    config.max_body_bytes = 4096;
    // Replaces the server SetUp started, as the limit is part of the configuration it is built
    // with.
    start(config);
    // The body is one byte over the limit of 4096. It is not a valid form either, so 413 instead
    // of a 400 shows that size is checked before the content is parsed.
    const auto res = http_request(port(), "POST", "/api/project/import",
                                  {{"Authorization", kBearer}, {"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                  std::string(4097, 'x'));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, R"({"error":"payload too large"})");
}

// An archive operation waiting on the media-import lock holds neither a
// network thread nor a project-state lock: other requests are answered and
// the project state can be read and changed meanwhile.
TEST_F(ArchiveRoutesTest, ArchiveWorkHoldsNoNetworkThreadAndNoProjectLock) {
    // The log may already hold such lines, so the test waits for the count to rise and not merely
    // for a line to exist.
    const std::size_t before = test::log_count("POST /api/project/export");
    // Declared outside the block on purpose. The destructor of a std::async future waits for its
    // task, and the task waits for the lock. Since the lock is the inner object, it is released
    // first even when the ASSERT below returns early; the other way round the test would hang.
    std::future<test::HttpResponse> exported;
    {
        // The test itself plays the long-running import by holding the lock the export needs.
        auto held = stores().lock_media_imports();
        // std::launch::async forces a separate thread. A deferred task would not start until get,
        // and the wait below would run out.
        exported = std::async(std::launch::async, [this] {
            return post_json("/api/project/export", {{"folderPath", folder().string()}});
        });
        // The checks that follow mean something only once the server has received the export, and
        // its log line is the sign of that.
        ASSERT_TRUE(test::wait_until([&] { return test::log_count("POST /api/project/export") > before; }, 30s));
        // This would go unanswered if the waiting export were sitting on the network thread.
        EXPECT_EQ(http_request(port(), "GET", "/api/whoami", {{"Authorization", kBearer}}).status, 200);
        EXPECT_EQ(server_->project.project_file_path(), project_file());
        // Reading the path and setting the media root both need the project state, so a lock held
        // by the export would block the test at one of these calls.
        server_->project.set_media_root(folder() / "media");
        // A zero wait just asks whether the reply is there. It is not, so the checks above really
        // ran during the export.
        EXPECT_EQ(exported.wait_for(0s), std::future_status::timeout) << "the export waits for the lock";
    }
    // The lock was released at the end of the block, so the same request now finishes normally.
    EXPECT_EQ(exported.get().status, 200);
}

// An archive larger than the layer keeps in memory and than one chunk:
// the form is spooled and streamed into its staged file, the chunks are
// appended, and both imports give back the exported tree.
TEST_F(ArchiveRoutesTest, ALargeArchiveArrivesByFormAndByChunks) {
    // Incompressible data keeps the archive about as large as its input; repeated bytes would
    // shrink to almost nothing and miss the large-body path.
    test::write_text_file(folder() / "media/big.wav", test::incompressible_bytes(5u << 20, 7));
    const json exported = export_temp();
    const std::string archive = test::read_text_file(exported["archivePath"].get<std::string>());
    // Stops the test if the archive is too small to prove anything about spooling or chunks.
    ASSERT_GT(archive.size(), 5u << 20);

    // The file part before the field: the form is read in arrival order.
    const fs::path by_form = tmp_ / "by-form";
    const std::string body = form_body({{R"(form-data; name="file"; filename="big.vexorpack")", archive},
                                        {R"(form-data; name="extractPath")", by_form.string()}});
    const auto form = http_request(port(), "POST", "/api/project/import",
                                   {{"Authorization", kBearer}, {"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                   body);
    ASSERT_EQ(form.status, 200) << form.body;
    // The exported folder is still unchanged, so it serves as the reference for both imports.
    EXPECT_EQ(test::folder_snapshot(by_form), test::folder_snapshot(folder()));

    const fs::path by_chunks = tmp_ / "by-chunks";
    const auto start = test::start_upload(port(), {{"filename", "big.vexorpack"},
                                                   {"size", archive.size()},
                                                   {"purpose", "project_import"},
                                                   {"extract_path", by_chunks.string()}});
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string id = json::parse(start.body).at("upload_id");
    // Chunks go in order, each offset being the sum of the sizes before it. For the last one
    // substr stops at the end of the archive, so it may be shorter than kUploadChunkSize.
    for (std::size_t offset = 0; offset < archive.size(); offset += kUploadChunkSize) {
        const auto put = test::put_chunk(port(), id, std::to_string(offset), archive.substr(offset, kUploadChunkSize));
        ASSERT_EQ(put.status, 200) << put.body;
    }
    const auto finish = test::finish_upload(port(), id);
    ASSERT_EQ(finish.status, 200) << finish.body;
    EXPECT_EQ(json::parse(finish.body),
              json({{"extractPath", by_chunks.string()}, {"projectFiles", json::array({"show.vexor"})}}));
    EXPECT_EQ(test::folder_snapshot(by_chunks), test::folder_snapshot(folder()));
    // The temporary export lives under export_temp_root(), a different folder, so its live token
    // does not disturb this check.
    EXPECT_TRUE(fs::is_empty(imports_folder())) << "neither staged archive stays";
    EXPECT_EQ(test::staging_leftovers(tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(test::cancel_upload(port(), id).body, R"({"error":"upload not found"})") << "a finished upload is gone";
}

// Starts a "project_import" upload of the archive in one chunk; its id.
std::string upload_whole(std::uint16_t port, const std::string& filename, const std::string& archive,
                         const fs::path& extract) {
    // The destination is fixed when the upload starts; the later finish request names just the id.
    const auto start = test::start_upload(port, {{"filename", filename},
                                                 {"size", archive.size()},
                                                 {"purpose", "project_import"},
                                                 {"extract_path", extract.string()}});
    // The function returns a value, so it throws instead of using a fatal assertion; gtest reports
    // the exception as a failure of the calling test.
    if (start.status != 200) throw std::runtime_error("upload start refused: " + start.body);
    const std::string id = json::parse(start.body).at("upload_id");
    // The single chunk at offset 0 covers the whole declared size, so the upload is ready to
    // finish.
    const auto put = test::put_chunk(port, id, "0", archive);
    if (put.status != 200) throw std::runtime_error("chunk refused: " + put.body);
    return id;
}

// A refused chunked import answers the archive's status and text, leaves
// the destination as it was with nothing beside it, and hands the upload
// back: the same finish can be tried again, and a cancel drops it.
TEST_F(ArchiveRoutesTest, AChunkedImportThatIsRefusedHandsTheUploadBack) {
    // Placed in every archive below, so each one has a valid project and is refused for the fault
    // its case is about.
    const test::ZipEntry project = test::deflated_file("show.vexor", kProjectJson);
    // The entry is built at a ratio of exactly 1000. Raising the declared size by one puts it just
    // over: 1000 packed bytes could stand for 1000000, and 1000001 is too many. The packed data
    // itself is unchanged.
    const auto lying_ratio = [&] {
        test::ZipEntry e = test::deflated_at_exact_ratio("zeros.bin", 1000);
        e.size += 1;
        return test::zip_bytes({project, e});
    };
    // In the symlink case the mode 0120777 is the POSIX file type for a symbolic link plus full
    // permissions. The legacy case turns on the file name: .tva asks for a .tavrosen project, and
    // this archive holds a .vexor one.
    struct Case {
        const char* name;
        std::string filename;
        std::string archive;
        bool full_destination;
        int status;
        std::string error;
    } const cases[] = {
        {"climbing name", "show.vexorpack", test::zip_bytes({project, test::stored_file("../x", "x")}), false, 400,
         "unsafe archive entry path"},
        {"symlink", "show.vexorpack",
         test::zip_bytes({project, test::with_mode(test::stored_file("link", "/etc/passwd"), 0120777)}), false, 400,
         "archive contains a link or special entry"},
        {"ratio over 1000", "show.vexorpack", lying_ratio(), false, 413,
         "archive entry exceeds compression-ratio limit"},
        {"native project in a legacy archive", "show.tva", test::zip_bytes({project}), false, 400,
         "legacy archive must contain exactly one root .tavrosen project"},
        {"destination with content", "show.vexorpack", test::zip_bytes({project}), true, 409,
         "extractPath must be empty"},
    };
    for (const Case& c : cases) {
        const fs::path extract = tmp_ / "dest";
        if (c.full_destination) test::write_text_file(extract / "keep.txt", "mine");
        // Taken before the upload starts, so it also catches a change made by the start or the
        // chunk and not just by the finish.
        const auto before = test::folder_snapshot(extract);
        const std::string id = upload_whole(port(), c.filename, c.archive, extract);
        // The staged file's name follows from the upload id, which lets the test read the stored
        // bytes directly.
        const fs::path staged = imports_folder() / staged_upload_name(id);
        // The second round must give the same answer as the first, which fails if a refused finish
        // uses up or damages the upload.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto finish = test::finish_upload(port(), id);
            EXPECT_EQ(finish.status, c.status) << c.name << ": " << finish.body;
            EXPECT_EQ(finish.body, json({{"error", c.error}}).dump()) << c.name;
            // Existence is checked apart from the contents, so an empty folder left where there
            // was none does not slip through.
            EXPECT_EQ(fs::exists(extract), c.full_destination) << c.name;
            EXPECT_EQ(test::folder_snapshot(extract), before) << c.name;
            EXPECT_EQ(test::staging_leftovers(tmp_.path()), std::vector<std::string>{}) << c.name;
            EXPECT_EQ(test::read_text_file(staged), c.archive) << c.name << ": the upload stays whole";
        }
        EXPECT_EQ(test::cancel_upload(port(), id).body, R"({"ok":true})") << c.name;
        EXPECT_TRUE(fs::is_empty(imports_folder())) << c.name;
        // Clears the shared destination for the next case; remove_all accepts a path that does not
        // exist.
        fs::remove_all(extract);
    }

    // Handed back, the upload is finished once the client has mended the cause.
    const fs::path extract = tmp_ / "dest";
    test::write_text_file(extract / "keep.txt", "mine");
    // The upload is accepted although its destination is not empty; that is checked when it is
    // finished.
    const std::string id = upload_whole(port(), "Show.VEXORPACK", test::zip_bytes({project}), extract);
    EXPECT_EQ(test::finish_upload(port(), id).status, 409);
    // The folder itself stays, so this also shows that an existing empty destination is allowed.
    fs::remove(extract / "keep.txt");
    // The same id is used again and no bytes are sent a second time.
    const auto finish = test::finish_upload(port(), id);
    EXPECT_EQ(finish.status, 200) << finish.body;
    EXPECT_EQ(test::read_text_file(extract / "show.vexor"), kProjectJson);
    EXPECT_TRUE(fs::is_empty(imports_folder()));
}

// Uses no fixture: the server is a separate process, reached by HTTP, signals and its output
// alone, so this covers the wiring that the in-process tests go around.
TEST(ArchiveRoutesInProgram, ImportsThroughTheRealProgram) {
    test::TempDir home;
    // Differs from the test token, so the curl calls below must pass it explicitly.
    const std::string token = "process-token-0123456789abcdef";
    test::ServerProgram server({.home = home.path(), .token = token});
    ASSERT_TRUE(server.up());
    const unsigned short port = server.port();

    const fs::path source = home / "source";
    test::write_text_file(source / "show.vexor", kProjectJson);
    test::write_text_file(source / "media/a.wav", test::incompressible_bytes(300000));
    const fs::path archive = home / "show.vexorpack";
    // The paths are passed as $0 and $1 and so need no quoting inside the script. Changing into
    // the folder first makes the entry names relative, which puts show.vexor at the archive's
    // root. This archive comes from a common zip tool and not from the test's own builder.
    const auto zipped = test::run_child(
        {{"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/zip -q -r \"$1\" .", source.string(), archive.string()}});
    ASSERT_TRUE(zipped.exit && zipped.exit->exit_code() == 0) << zipped.err;

    // No filename is given, so curl sends the archive's own base name, whose extension the route
    // accepts.
    const auto by_form = curl(home.path(), port,
                              {"-F", "extractPath=" + (home / "by-form").string(), "-F", "file=@" + archive.string()},
                              "/api/project/import", token);
    EXPECT_EQ(by_form.status, 200) << by_form.body;
    const auto by_path = curl(home.path(), port,
                              {"-H", "Content-Type: application/json", "--data-binary",
                               json({{"archivePath", archive.string()}, {"extractPath", (home / "by-path").string()}})
                                   .dump()},
                              "/api/project/import", token);
    EXPECT_EQ(by_path.status, 200) << by_path.body;
    EXPECT_EQ(test::folder_snapshot(home / "by-form"), test::folder_snapshot(source));
    EXPECT_EQ(test::folder_snapshot(home / "by-path"), test::folder_snapshot(source));

    // In two chunks of a resumable upload.
    const std::string bytes = test::read_text_file(archive);
    // For an odd size the second piece takes the extra byte: 101 bytes split into 50 and 51.
    const std::size_t half = bytes.size() / 2;
    const auto started = curl(home.path(), port,
                              {"-H", "Content-Type: application/json", "--data-binary",
                               json({{"filename", "show.vexorpack"},
                                     {"size", bytes.size()},
                                     {"purpose", "project_import"},
                                     {"extract_path", (home / "by-chunks").string()}})
                                   .dump()},
                              "/api/upload/start", token);
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = json::parse(started.body).at("upload_id");
    // The second offset equals the length of the first piece, so the chunks meet without a gap or
    // overlap.
    for (const auto& [offset, piece] : {std::pair{std::size_t{0}, bytes.substr(0, half)},
                                        std::pair{half, bytes.substr(half)}}) {
        // Sent from a file, because a command-line argument cannot carry the zero bytes an archive
        // may contain.
        test::write_text_file(home / "piece", piece);
        const auto put = curl(home.path(), port, {"-X", "PUT", "--data-binary", "@" + (home / "piece").string()},
                              fmt::format("/api/upload/{}?offset={}", id, offset), token);
        ASSERT_EQ(put.status, 200) << put.body;
    }
    const auto finished = curl(home.path(), port, {"-X", "POST"}, "/api/upload/" + id + "/finish", token);
    EXPECT_EQ(finished.status, 200) << finished.body;
    EXPECT_EQ(json::parse(finished.body),
              json({{"extractPath", (home / "by-chunks").string()}, {"projectFiles", json::array({"show.vexor"})}}));
    EXPECT_EQ(test::folder_snapshot(home / "by-chunks"), test::folder_snapshot(source));

    // Three imports have succeeded, yet no project is open: importing unpacks a folder and does
    // not load it. The source folder does contain a .vexor file, so the refusal is about the
    // program's state.
    const auto refused = curl(home.path(), port, {"--data-binary", json({{"folderPath", source.string()}}).dump()},
                              "/api/project/export", token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"no canonical .vexor project is open"})");
    // The token has a valid form but was not issued, so the answer is 404 and not 400.
    EXPECT_EQ(curl(home.path(), port, {}, "/api/file/download?token=" + std::string(64, 'a'), token).status, 404);

    // Exit code 0 means the program caught the signal and shut down in order; a process killed by
    // SIGTERM would not exit normally.
    server.process().send_signal(SIGTERM);
    const auto exit = server.process().wait(30s);
    // No value means it was still running after 30 seconds. The test stops here, as there is no
    // exit code to read.
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code(), 0);
    // Read after the exit, so log lines still buffered while the program ran have been written
    // out.
    const std::string out = server.process().out();
    EXPECT_NE(out.find("POST /api/project/import OK \u2014 extracted to '" + (home / "by-form").string() + "'"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace tavrosen::net
