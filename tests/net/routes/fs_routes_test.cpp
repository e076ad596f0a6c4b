/*
 * Checks the folder listing and folder creation offered over HTTP, and the function that builds
 * the list of starting points. The first test calls roots_listing directly on a temporary folder
 * of fake volumes and varies HOME around it. The remaining tests send requests to one media server
 * shared by the suite, whose folder tree is built once before they run. Replies are compared as
 * whole JSON values, so an extra or missing key fails, and listings are sorted first because their
 * order is not fixed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "net/routes/fs_routes.h"
#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_of;
using test::write_text_file;

// Entries in name order (a listing keeps the directory's own order).
json sorted_entries(json listing) {
    json entries = listing["entries"];
    // Names compare by bytes, so capitals come before small letters: "USB STICK" sorts ahead of
    // "linked". Expected arrays have to be written in that same order.
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return entries;
}

// A folder's entry carries no "size" key, and the exact comparison would fail if one appeared.
json dir(const fs::path& folder, const std::string& name) {
    return {{"full_path", (folder / name).string()}, {"kind", "dir"}, {"name", name}};
}

json file(const fs::path& folder, const std::string& name, std::int64_t size) {
    return {{"full_path", (folder / name).string()}, {"kind", "file"}, {"name", name}, {"size", size}};
}

// Sets HOME for one scope, or removes it when given nullptr, and puts the earlier state back on
// exit. The environment belongs to the whole process, so a leftover value would reach later tests.
class ScopedHome {
public:
    explicit ScopedHome(const char* value) {
        // The value is copied into a string before HOME changes, since the pointer from getenv may
        // stop being valid after setenv or unsetenv. An unset HOME leaves old_ empty, which tells
        // the destructor to unset it again.
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) {
            ::setenv("HOME", value, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(RootsListing, HomeComputerThenTheMountedVolumes) {
    test::TempDir volumes;
    fs::create_directory(volumes / "USB STICK");
    fs::create_directory(volumes / ".hidden volume");
    fs::create_directory(volumes / "target");
    // A link to a folder counts as a volume, while the dangling link and the plain file made below
    // must not be listed.
    fs::create_directory_symlink(volumes / "target", volumes / "linked");
    fs::create_symlink(volumes / "nowhere", volumes / "broken");
    write_text_file(volumes / "plain.txt", "not a volume");
    {
        ScopedHome home("/home/show");
        const json listing = roots_listing({volumes.path(), "/no/such/folder"});
        EXPECT_EQ(listing["path"], "");
        EXPECT_EQ(listing["parent"], "");
        EXPECT_EQ(listing["is_root"], true);
        // Stops here when entries are too few, because the lines below index and erase the first
        // two without checking.
        ASSERT_GE(listing["entries"].size(), 2u);
        EXPECT_EQ(listing["entries"][0], json({{"full_path", "/home/show"}, {"kind", "home"}, {"name", "Home"}}));
        EXPECT_EQ(listing["entries"][1], json({{"full_path", "/"}, {"kind", "drive"}, {"name", "Computer"}}));
        json drives = listing;
        // Erasing index 0 twice removes Home and then Computer, which has moved into its place.
        // Only the volumes remain to be sorted.
        drives["entries"].erase(0);
        drives["entries"].erase(0);
        json expected = json::array();
        for (const char* name : {".hidden volume", "USB STICK", "linked", "target"}) {
            expected.push_back({{"full_path", (volumes / name).string()}, {"kind", "drive"}, {"name", name}});
        }
        EXPECT_EQ(sorted_entries(drives), expected);
    }
    // An unset HOME and an empty one must both leave out the Home entry. The cast gives both list
    // elements the type const char*, without which the list's type could not be deduced.
    for (const char* home_value : {static_cast<const char*>(nullptr), ""}) {
        ScopedHome home(home_value);
        const json listing = roots_listing({"/no/such/folder"});
        EXPECT_EQ(listing["entries"], json::array({{{"full_path", "/"}, {"kind", "drive"}, {"name", "Computer"}}}));
    }
}

class FsRoutesTest : public ::testing::Test {
protected:
    // The tests share this tree and compare its full contents, so a test that creates something
    // must do so outside "show", as MakeDirectories does with "made".
    static void SetUpTestSuite() {
        server_ = std::make_unique<test::MediaServer>();
        const fs::path show = tree();
        fs::create_directories(show / "sub");
        fs::create_directories(show / ".hiddendir");
        write_text_file(show / "a.MP3", "mp3");
        write_text_file(show / "b.wav", "wave");
        write_text_file(show / "c.flac", "flac!");
        write_text_file(show / "notes.txt", "n");
        write_text_file(show / "noext", "");
        write_text_file(show / ".hidden.wav", "h");
        fs::create_directory_symlink(show / "sub", show / "link_to_sub");
        fs::create_symlink(show / "b.wav", show / "link_to_file");
        fs::create_symlink(show / "nowhere", show / "broken.wav");
        // This link sits beside "show", not in it, so it does not appear in the expected listings
        // of that folder.
        fs::create_directory_symlink(show, server_->root() / "link_show");
    }
    static void TearDownTestSuite() { server_.reset(); }

    static fs::path tree() { return server_->root() / "show"; }
    static test::HttpResponse list(const std::string& query) {
        return test::http_request(server_->port(), "GET", "/api/fs/list" + query, test::auth_headers());
    }
    static test::HttpResponse mkdir(const std::string& body) {
        return test::http_request(server_->port(), "POST", "/api/fs/mkdir", test::auth_headers(), body);
    }

    static std::unique_ptr<test::MediaServer> server_;
};

std::unique_ptr<test::MediaServer> FsRoutesTest::server_;

TEST_F(FsRoutesTest, DirectoryListingsByFilter) {
    const fs::path show = tree();
    const json dirs = json::array({dir(show, "link_to_sub"), dir(show, "sub")});
    // The two dot names and the dangling broken.wav are absent. The link to b.wav is reported as a
    // file with its target's size, the 4 bytes of "wave".
    const json every = json::array({file(show, "a.MP3", 3), file(show, "b.wav", 4), file(show, "c.flac", 5),
                                    file(show, "link_to_file", 4), dir(show, "link_to_sub"),
                                    file(show, "noext", 0), file(show, "notes.txt", 1), dir(show, "sub")});
    struct Case {
        const char* name;
        std::string query;
        json entries;
    };
    const std::string path = "?path=" + show.string();
    const Case cases[] = {
        {"no filter lists every file", path, every},
        {"audio lists every file", path + "&filter=audio", every},
        {"all lists every file", path + "&filter=all", every},
        {"AUDIO is an extension", path + "&filter=AUDIO", dirs},
        // By the entry's own name: link_to_file has no extension.
        {"extensions in any case", path + "&filter=mp3,.WAV",
         json::array({file(show, "a.MP3", 3), file(show, "b.wav", 4), dir(show, "link_to_sub"), dir(show, "sub")})},
        {"empty filter lists folders only", path + "&filter=", dirs},
        {"only commas", path + "&filter=,,", dirs},
        {"a piece with a space matches nothing", path + "&filter=%20mp3", dirs},
        {"through a link the resolved folder is listed", "?path=" + (server_->root() / "link_show").string(), every},
    };
    for (const Case& c : cases) {
        const auto res = list(c.query);
        ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
        const json listing = json_of(res);
        EXPECT_EQ(listing["path"], show.string()) << c.name;
        // Holds for the linked path too: the parent comes from the resolved folder.
        EXPECT_EQ(listing["parent"], server_->root().string()) << c.name;
        EXPECT_EQ(listing["is_root"], false) << c.name;
        EXPECT_EQ(sorted_entries(listing), c.entries) << c.name;
    }
}

TEST_F(FsRoutesTest, RootsFilesMissingPathsAndTheTop) {
    for (const char* query : {"", "?path=", "?path=&filter=mp3"}) {
        const json listing = json_of(list(query));
        EXPECT_EQ(listing["is_root"], true) << query;
        EXPECT_EQ(listing["path"], "") << query;
    }
    // A path naming a file is not an error: it gives status 200 with no entries and the file's
    // folder as parent.
    const auto on_file = list("?path=" + (tree() / "b.wav").string());
    EXPECT_EQ(on_file.status, 200);
    EXPECT_EQ(json_of(on_file), json({{"entries", json::array()},
                                      {"is_root", false},
                                      {"parent", tree().string()},
                                      {"path", (tree() / "b.wav").string()}}));
    const auto missing = list("?path=" + (tree() / "nope").string());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"no such path"})");
    const json top = json_of(list("?path=/"));
    EXPECT_EQ(top["path"], "/");
    EXPECT_EQ(top["parent"], "");
    for (const auto& entry : top["entries"]) {
        EXPECT_EQ(entry["full_path"], "/" + entry["name"].get<std::string>()) << "no double slash";
    }
}

TEST_F(FsRoutesTest, MakeDirectories) {
    const fs::path deep = server_->root() / "made" / "one" / "two" / "three";
    const json request = {{"path", deep.string()}};
    // The second round finds the folders already there and must get the same reply, so repeating
    // the request is harmless. The first has to create several missing levels at once.
    for (int round = 0; round < 2; ++round) {
        const auto res = mkdir(request.dump());
        EXPECT_EQ(res.status, 200) << "round " << round;
        EXPECT_EQ(json_of(res), request) << "round " << round;
    }
    EXPECT_TRUE(fs::is_directory(deep));
    const auto on_file = mkdir(json{{"path", (tree() / "b.wav").string()}}.dump());
    EXPECT_EQ(on_file.status, 400);
    // The expected text is taken from the standard library's own error code, so it follows the
    // platform's wording.
    EXPECT_EQ(json_of(on_file)["error"], std::make_error_code(std::errc::not_a_directory).message());
    struct Case {
        std::string body;
        std::string error;
    };
    // A value of the wrong type, an absent key and a body that is no object share one message; an
    // empty string is told apart from them.
    const Case cases[] = {
        {R"({"path":5})", "missing 'path'"},
        {R"({"other":"x"})", "missing 'path'"},
        {R"(["/tmp/x"])", "missing 'path'"},
        {R"({"path":""})", "empty path"},
    };
    for (const Case& c : cases) {
        const auto res = mkdir(c.body);
        EXPECT_EQ(res.status, 400) << c.body;
        EXPECT_EQ(json_of(res)["error"], c.error) << c.body;
    }
    // A comment inside the braces is not accepted as JSON. Only the start of the message is
    // compared, leaving the parser's further details free to differ.
    const auto not_json = mkdir("{/* no */}");
    EXPECT_EQ(not_json.status, 400);
    EXPECT_TRUE(json_of(not_json)["error"].get<std::string>().starts_with("[json.exception.parse_error.101]"));
}

}  // namespace
}  // namespace tavrosen::net
