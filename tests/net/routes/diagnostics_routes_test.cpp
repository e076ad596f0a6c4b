/*
 * Posts to the AV sync diagnostic route of a test engine server, with a short clip made by ffmpeg,
 * in both forms the route takes: a multipart upload, whose bytes are staged in a per-user folder,
 * and a JSON body that names a file already on disk. The fixture redirects the temporary folder
 * before the server starts, so the tests can list the staging folder after a request and tell what
 * it left there. Refusals must leave neither a staged file nor a cue, and a staged clip must go
 * when its cue goes. Teardown also checks that no document patch was pushed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/diagnostic_cues.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"
#include "support/net_file_transfer.h"
#include "support/common_missing_tool.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::body_of;
using test::FilePart;

constexpr const char* kRoute = "/api/diagnostics/av-sync";

// A filename of nullopt and an empty one are separate inputs here, and the refusal table sends
// both. The last field is the part's form name, which the route looks for as "file".
FilePart file_part(std::optional<std::string> filename, std::string content) {
    return {std::move(filename), std::move(content), "file"};
}
FilePart device_part(std::string text) { return {std::nullopt, std::move(text), "output_device_id"}; }

// The server's temporary folder is the test's own, so the staging folder
// seen here is this test's alone.
class AvSyncRoute : public ::testing::Test {
protected:
    // The skip and the fatal assert both return before the server exists. gtest still runs
    // TearDown then, which is why TearDown tests patches_ before using it. The recorder is made
    // last because it needs the running server.
    void SetUp() override {
        if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("no ffmpeg program");
        test::ToneSpec spec;
        spec.seconds = 1.0;
        spec.output_args = {"-c:a", "libopus"};
        clip_path_ = test::make_tone(media_.path(), "clip.webm", spec);
        ASSERT_FALSE(clip_path_.empty());
        clip_ = test::read_text_file(clip_path_);
        server_ = std::make_unique<test::EngineServer>("Main Out;Stage,ch=8");
        patches_ = std::make_unique<test::DocPatchRecorder>(*server_);
    }
    void TearDown() override {
        if (patches_) {
            EXPECT_EQ(patches_->take(), std::vector<json>{}) << "the route announces nothing";
        }
    }

    test::HttpResponse upload(const std::vector<FilePart>& parts) {
        return server_->request("POST", kRoute, test::multipart_body(parts),
                                {{"Content-Type", std::string("multipart/form-data; boundary=") + test::kMultipartBoundary}});
    }
    test::HttpResponse post_json(const std::string& body) {
        return server_->request("POST", kRoute, body, {{"Content-Type", "application/json"}});
    }
    static fs::path staging() {
        std::error_code ec;
        return core::diagnostics_staging_folder(ec);
    }
    // The files in the staging folder (none when it does not exist).
    static std::vector<std::string> staged() {
        std::vector<std::string> names;
        std::error_code ec;
        // The path is spelled out instead of taken from staging(), so the test itself pins the
        // folder's name and the user id in it. A folder that does not exist sets ec, the loop body
        // never runs and the list stays empty.
        const fs::path folder = fs::temp_directory_path() / ("vexor-diagnostics-" + std::to_string(::getuid()));
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }

    // Declaration order matters in these members: tmp_ must exist before tmpdir_ reads its path,
    // and both are in place before SetUp starts the server. Destruction runs backwards, so the
    // recorder goes before the server it was built on, and the server before the temporary folder.
    test::TempDir tmp_;
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    test::TempDir media_;
    fs::path clip_path_;
    std::string clip_;
    std::unique_ptr<test::EngineServer> server_;
    std::unique_ptr<test::DocPatchRecorder> patches_;
};

TEST_F(AvSyncRoute, MultipartRefusalsInOrderLeaveNothingStaged) {
    struct Case {
        const char* name;
        std::vector<FilePart> parts;
        const char* error;
    };
    // Not empty and sent under a .webm name, so it gets past the checks on size and name and is
    // refused only at decoding.
    const std::string garbage(4096, 'x');
    // Cases with two faults pin the order of the checks. An empty clip.mp4 with an empty device
    // reports the empty file; the same name with real content and an empty device reports the
    // device, ahead of the complaint about WebM. The part named "File" shows that part names are
    // matched by case.
    const std::vector<Case> cases = {
        {"no parts", {}, "missing 'file' part"},
        {"only other parts", {{std::nullopt, "n", "notes"}, {std::string("a.webm"), clip_, "File"}}, "missing 'file' part"},
        {"second file", {file_part("CLIP.WEBM", clip_), file_part("clip.webm", clip_)}, "duplicate 'file' parts"},
        {"no file name", {file_part(std::nullopt, clip_)}, "file part must include a non-empty filename"},
        {"empty file name", {file_part("", clip_)}, "file part must include a non-empty filename"},
        {"second device", {device_part("Stage"), device_part("Stage"), file_part("clip.webm", clip_)},
         "duplicate 'output_device_id' parts"},
        {"empty file", {file_part("clip.webm", "")}, "uploaded file is empty"},
        {"empty file before empty device", {file_part("clip.mp4", ""), device_part("")}, "uploaded file is empty"},
        {"empty device before the name", {file_part("clip.mp4", clip_), device_part("")},
         "output_device_id must not be empty"},
        {"not WebM", {file_part("clip.mp4", clip_)}, "diagnostic upload must be a WebM file"},
        {"only dressed as WebM", {file_part("clip.webm.mp4", clip_)}, "diagnostic upload must be a WebM file"},
        {"unknown device", {file_part("clip.webm", clip_), device_part("Nowhere")},
         "output_device_id must exactly match a known device name or opened device id"},
        {"device by a part of its name", {file_part("clip.webm", clip_), device_part("Stag")},
         "output_device_id must exactly match a known device name or opened device id"},
        {"not decodable", {file_part("clip.webm", garbage)}, "file could not be decoded"},
    };
    // The error is compared whole, and the staging folder is looked at after each case, so a
    // leftover file is reported under the name of the case that left it.
    for (const Case& c : cases) {
        const test::HttpResponse res = upload(c.parts);
        EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
        EXPECT_EQ(body_of(res), json({{"error", c.error}})) << c.name << ": " << res.body;
        EXPECT_EQ(staged(), std::vector<std::string>{}) << c.name;
    }

    // Bodies that say multipart but hold no parts, and one cut short.
    const auto raw = [&](const std::string& type, const std::string& body) {
        // Sends the type and the body just as given, so the header can lack a boundary or the body
        // can disagree with it.
        return server_->request("POST", kRoute, body, {{"Content-Type", type}});
    };
    const std::string boundary = std::string("multipart/form-data; boundary=") + test::kMultipartBoundary;
    EXPECT_EQ(raw("multipart/form-data", "whatever").body, R"({"error":"missing 'file' part"})");
    EXPECT_EQ(raw(boundary, "").body, R"({"error":"missing 'file' part"})");
    // Half of a body with a single part ends well before the closing boundary, so the parser runs
    // out of input within that part.
    const std::string whole = test::multipart_body({file_part("clip.webm", clip_)});
    const test::HttpResponse cut = raw(boundary, whole.substr(0, whole.size() / 2));
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, R"({"error":"multipart body ends inside a part"})");
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_EQ(server_->get("/api/cues").body, "[]");
}

TEST_F(AvSyncRoute, AnUploadedClipLivesAsLongAsItsCue) {
    const test::HttpResponse res = upload({file_part("CLIP.WEBM", clip_)});
    ASSERT_EQ(res.status, 200) << res.body;
    const json cue = body_of(res);
    EXPECT_EQ(cue.at("display_name"), "AV Sync Diagnostic");
    EXPECT_EQ(cue.at("transport"), 0) << "primed and looping, not started";
    EXPECT_EQ(cue.at("file_loaded"), true);
    EXPECT_EQ(cue.size(), 18u);

    // The clip is staged under a random name in a folder of this user's only.
    const std::vector<std::string> names = staged();
    ASSERT_EQ(names.size(), 1u);
    // 64 characters of random name and 5 of ".webm" make 69. The upload was called CLIP.WEBM, so
    // the lower-case ending also shows that the client's name is not reused.
    EXPECT_EQ(names[0].size(), 64u + 5u);
    EXPECT_TRUE(names[0].ends_with(".webm"));
    EXPECT_EQ(fs::path(cue.at("file_path").get<std::string>()), staging() / names[0]);
    EXPECT_EQ(test::read_text_file(staging() / names[0]), clip_);
    struct stat st {};
    ASSERT_EQ(::stat(staging().c_str(), &st), 0);
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so equality
    // with 0700 means owner access only and no special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    const std::string id = cue.at("id");
    // The cue is told to play before it is deleted, so the staged file must go even for a cue that
    // was started.
    EXPECT_EQ(server_->post("/api/cues/" + id + "/play", "").body, R"({"ok":true})");
    EXPECT_EQ(server_->del("/api/cues/" + id).body, R"({"ok":true})");
    EXPECT_EQ(staged(), std::vector<std::string>{});

    // Each request makes a cue of its own; closing the project drops them all.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(upload({file_part("clip.webm", clip_)}).status, 200);
    EXPECT_EQ(staged().size(), 2u);
    server_->project().reset();
    EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(AvSyncRoute, TheDeviceIsChosenByItsNameOrItsOpenId) {
    // The device part comes before the file here and after it in the next uploads: the order of
    // parts does not matter.
    const json by_name = body_of(upload({device_part("Stage"), file_part("clip.webm", clip_)}));
    ASSERT_TRUE(by_name.contains("id")) << by_name.dump();
    const std::string stage = body_of(server_->post("/api/devices/open", R"({"name":"Stage"})")).at("device_id");
    const json by_id = body_of(upload({file_part("clip.webm", clip_), device_part(stage)}));
    ASSERT_TRUE(by_id.contains("id")) << by_id.dump();
    // No device of this server is named "default", yet the word is accepted as a choice.
    const json by_default = body_of(upload({file_part("clip.webm", clip_), device_part("default")}));
    ASSERT_TRUE(by_default.contains("id")) << by_default.dump();
    // A device text longer than any name is no match, and is not kept whole.
    const test::HttpResponse huge = upload({file_part("clip.webm", clip_), device_part(std::string(1u << 20, 'S'))});
    EXPECT_EQ(body_of(huge).value("error", ""),
              "output_device_id must exactly match a known device name or opened device id");
    // One file for each accepted upload: by name, by open id and by "default". The refused one
    // added none.
    EXPECT_EQ(staged().size(), 3u);
}

TEST_F(AvSyncRoute, JsonFormUsesTheClientsFileInPlace) {
    struct Case {
        std::string body;
        const char* error;  // the start of the error text
    };
    const std::string clip = clip_path_.string();
    // A directory and a missing file give the same decoding error as a damaged clip, so the client
    // cannot tell them apart by the text.
    const std::vector<Case> cases = {
        {"", "[json.exception.parse_error.101]"},
        {"{}", "expected non-empty 'file_path'"},
        {"[]", "expected non-empty 'file_path'"},
        {R"({"file_path":""})", "expected non-empty 'file_path'"},
        {R"({"file_path":5})", "expected non-empty 'file_path'"},
        {json({{"file_path", clip}, {"output_device_id", ""}}).dump(), "output_device_id must be a non-empty string"},
        {json({{"file_path", clip}, {"output_device_id", 3}}).dump(), "output_device_id must be a non-empty string"},
        {json({{"file_path", media_.path().string()}}).dump(), "file could not be decoded"},
        {json({{"file_path", (media_ / "missing.webm").string()}}).dump(), "file could not be decoded"},
        {json({{"file_path", clip}, {"output_device_id", "Nowhere"}}).dump(),
         "output_device_id must exactly match a known device name or opened device id"},
    };
    for (const Case& c : cases) {
        const test::HttpResponse res = post_json(c.body);
        EXPECT_EQ(res.status, 400) << c.body << ": " << res.body;
        // rfind with position 0 matches only at the start, so parser errors can go on with details
        // after the prefix. A reply without "error" yields an empty string and fails the check.
        EXPECT_EQ(body_of(res).value("error", "").rfind(c.error, 0), 0u) << c.body << ": " << res.body;
    }
    // The padding is 2u << 20 = 2097152 spaces in an otherwise valid request with a usable clip,
    // so its size is the ground for the 413.
    const test::HttpResponse big = post_json(json({{"file_path", clip}, {"pad", std::string(2u << 20, ' ')}}).dump());
    EXPECT_EQ(big.status, 413);

    const test::HttpResponse res = post_json(json({{"file_path", clip}, {"output_device_id", "Stage"}}).dump());
    ASSERT_EQ(res.status, 200) << res.body;
    const json cue = body_of(res);
    EXPECT_EQ(cue.at("file_path"), clip);
    EXPECT_EQ(server_->del("/api/cues/" + cue.at("id").get<std::string>()).body, R"({"ok":true})");
    EXPECT_EQ(test::read_text_file(clip_path_), clip_) << "the client's own file stays";
    EXPECT_EQ(staged(), std::vector<std::string>{});
}

// The staging folder is used only when it is this user's own real folder.
TEST_F(AvSyncRoute, AStagingFolderThatIsNotPrivateIsRefused) {
    const fs::path folder = fs::temp_directory_path() / ("vexor-diagnostics-" + std::to_string(::getuid()));
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::error_code ec;
    // Clears the path first, since creating the symlink would throw if something already stood
    // there.
    fs::remove_all(folder, ec);
    fs::create_directory_symlink(elsewhere, folder);
    const test::HttpResponse linked = upload({file_part("clip.webm", clip_)});
    EXPECT_EQ(linked.status, 500);
    EXPECT_EQ(linked.body, R"({"error":"failed to stage diagnostic upload"})");
    // An empty target shows that the upload was not written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Giving a folder to another user takes root, so this half runs only then. fs::remove deletes
    // the link itself and not the folder it points to, which frees the name for a real directory
    // with a foreign owner.
    if (::getuid() == 0) {
        fs::remove(folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        const test::HttpResponse foreign = upload({file_part("clip.webm", clip_)});
        EXPECT_EQ(foreign.status, 500);
        EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_EQ(server_->get("/api/cues").body, "[]");
}

}  // namespace
}  // namespace tavrosen::net
