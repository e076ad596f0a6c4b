/*
 * Posts paths to the copy_to_media route and checks the reply together with the files that end up
 * in the media directory. The reply says where the file is and, by three flags, whether it was
 * copied or an equal file was already there. The tests share one server, and SetUp gives each a
 * fresh media directory and a fresh source file. Outcomes runs that same setup again for every row
 * of its table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_of;
using test::write_text_file;

class CopyToMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MediaServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    // Also called by hand from Outcomes, so it has to work on directories that an earlier row has
    // filled. The source is written anew each time because a row may replace it.
    void SetUp() override {
        server_->clear_media();
        fs::create_directories(media());
        fs::remove_all(sources());
        fs::create_directories(sources());
        write_text_file(source(), "take one");
    }

    static test::HttpResponse copy(const json& body) {
        return test::http_request(server_->port(), "POST", "/api/copy_to_media", test::auth_headers(), body.dump());
    }
    static const fs::path& media() { return server_->media(); }
    static fs::path sources() { return server_->root() / "sources"; }
    static fs::path source() { return sources() / "take.wav"; }
    // A real copy has all three flags false. When an equal file is found, "duplicate" is true
    // together with either "reused" or "skipped", depending on the policy.
    static json outcome(const fs::path& path, bool duplicate, bool reused, bool skipped) {
        return {{"dest_path", path.string()}, {"duplicate", duplicate}, {"reused", reused}, {"skipped", skipped}};
    }

    static std::unique_ptr<test::MediaServer> server_;
};

std::unique_ptr<test::MediaServer> CopyToMediaTest::server_;

TEST_F(CopyToMediaTest, Outcomes) {
    // Setup, request and reply are functions so that they run inside the loop, after the
    // directories have been reset, and not while the table is being built.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<json()> request;
        std::function<json()> reply;
        std::vector<std::string> media_after;
    };
    const auto in_media = [] { write_text_file(media() / "take.wav", "take one"); };
    // Without a policy a second copy is made even of equal content, unless the source is the media
    // file itself. With "reuse" or "skip" an equal file is looked for among "take.wav" and its
    // numbered copies. "take two" has the same 8 bytes of length as "take one", so that row fails
    // if only sizes are compared. The expected names are in sorted order, where a space comes
    // before a hyphen and a hyphen before a dot.
    const Case cases[] = {
        {"a free name", [] {}, [] { return json{{"source_path", source().string()}}; },
         [] { return outcome(media() / "take.wav", false, false, false); }, {"take.wav"}},
        {"keep makes a new copy", in_media, [] { return json{{"source_path", source().string()}}; },
         [] { return outcome(media() / "take (2).wav", false, false, false); }, {"take (2).wav", "take.wav"}},
        {"the media file itself, keep", in_media,
         [] { return json{{"source_path", (media() / "take.wav").string()}}; },
         [] { return outcome(media() / "take.wav", true, true, false); }, {"take.wav"}},
        {"the media file itself, skip", in_media,
         [] { return json{{"source_path", (media() / "take.wav").string()}, {"duplicate_policy", "skip"}}; },
         [] { return outcome(media() / "take.wav", true, false, true); }, {"take.wav"}},
        {"a hard link to the media file, reuse",
         [] {
             // The source has to be removed first, as a hard link cannot be created over an
             // existing name. Afterwards both paths lead to one and the same file, which must be
             // recognised although the paths differ.
             write_text_file(media() / "take.wav", "linked");
             fs::remove(source());
             fs::create_hard_link(media() / "take.wav", source());
         },
         [] { return json{{"source_path", source().string()}, {"duplicate_policy", "reuse"}}; },
         [] { return outcome(media() / "take.wav", true, true, false); }, {"take.wav"}},
        {"an identical numbered copy, reuse", [] { write_text_file(media() / "take (3).wav", "take one"); },
         [] { return json{{"source_path", source().string()}, {"duplicate_policy", "reuse"}}; },
         [] { return outcome(media() / "take (3).wav", true, true, false); }, {"take (3).wav"}},
        {"an identical numbered copy, skip", [] { write_text_file(media() / "take (3).wav", "take one"); },
         [] { return json{{"source_path", source().string()}, {"duplicate_policy", "skip"}}; },
         [] { return outcome(media() / "take (3).wav", true, false, true); }, {"take (3).wav"}},
        {"other extension case and other stems are not the family",
         [] {
             // Both files hold the same bytes as the source, so only their names can keep them
             // from being taken as duplicates.
             write_text_file(media() / "take (3).WAV", "take one");
             write_text_file(media() / "take-copy.wav", "take one");
         },
         [] { return json{{"source_path", source().string()}, {"duplicate_policy", "reuse"}}; },
         [] { return outcome(media() / "take.wav", false, false, false); },
         {"take (3).WAV", "take-copy.wav", "take.wav"}},
        {"same name and size, other content, skip", [] { write_text_file(media() / "take.wav", "take two"); },
         [] { return json{{"source_path", source().string()}, {"duplicate_policy", "skip"}}; },
         [] { return outcome(media() / "take (2).wav", false, false, false); }, {"take (2).wav", "take.wav"}},
    };
    for (const Case& c : cases) {
        // Without this reset a row would start with the media files of the row before it, and the
        // numbering and the listing would no longer match.
        SetUp();
        c.setup();
        const auto res = copy(c.request());
        EXPECT_EQ(res.status, 200) << c.name << ": " << res.body;
        EXPECT_EQ(json_of(res), c.reply()) << c.name;
        EXPECT_EQ(server_->media_names(), c.media_after) << c.name;
        // Holds for each outcome, copied or not: the path in the reply must name a file with the
        // content of the source.
        const fs::path dest = json_of(res).value("dest_path", std::string());
        EXPECT_EQ(test::read_text_file(dest), test::read_text_file(source())) << c.name;
    }
}

TEST_F(CopyToMediaTest, Refusals) {
    // A folder exists, so it gets past the check for a missing source and fails only in the copy
    // itself, with 500 instead of 404.
    fs::create_directory(sources() / "folder.wav");
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;  // prefix
    };
    // Broken JSON is answered with 500 on this route, whereas JSON of the wrong shape or type gets
    // 400.
    const Case cases[] = {
        {"no source_path", "{}", 400, "missing source_path"},
        {"empty source_path", R"({"source_path":""})", 400, "missing source_path"},
        {"policy in capitals", json{{"source_path", source().string()}, {"duplicate_policy", "Skip"}}.dump(), 400,
         "invalid duplicate_policy"},
        {"no such source", R"({"source_path":"/no/such/take.wav"})", 404, "source file not found"},
        {"not JSON", "{oops", 500, "[json.exception.parse_error.101]"},
        {"a JSON array", "[1,2]", 400, "the body must be a JSON object"},
        {"a number as source_path", R"({"source_path":5})", 400, "source_path must be a string"},
        {"a folder fails at the copy", json{{"source_path", (sources() / "folder.wav").string()}}.dump(), 500,
         "filesystem error: cannot copy file"},
    };
    for (const Case& c : cases) {
        const auto res = test::http_request(server_->port(), "POST", "/api/copy_to_media", test::auth_headers(), c.body);
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        EXPECT_TRUE(json_of(res).value("error", std::string()).starts_with(c.error)) << c.name << ": " << res.body;
    }
    EXPECT_TRUE(server_->media_names().empty()) << "a failed copy leaves nothing";
}

TEST_F(CopyToMediaTest, AnEmptyMediaRootIsRefused) {
    // The project belongs to the shared server, so the root is put back right after the request,
    // before the reply is checked.
    server_->server().project.set_media_root({});
    const auto res = copy({{"source_path", source().string()}});
    server_->server().project.set_media_root(media());
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"media root not configured"})");
}

}  // namespace
}  // namespace tavrosen::net
