/*
 * Tests the purges that clear temporary upload and export files, and the private folder that holds
 * the exports. Each test gets a scratch directory and points TMPDIR at it, so export_temp_root()
 * resolves inside it. Sessions and tokens are put in and counted through with_uploads and
 * with_tokens, which pass the table to a callback. Expiry is moved by replacing the stores' clock,
 * while the age of an export comes from its file's write time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "net/transfer_stores.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TransferStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test processes running at once, the counter the tests within
        // one. The path is worked out before TMPDIR changes, so scratch directories do not nest.
        root_ = fs::temp_directory_path() / fmt::format("net-transfer-{}-{}", ::getpid(), counter_++);
        fs::create_directories(root_);
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        // Empty stands for a variable to be unset again in TearDown.
        old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        stores_.purge_chunked_uploads(true);
        stores_.purge_download_tokens(true);
        if (old_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        fs::remove_all(root_);
    }
    fs::path file(const fs::path& path, std::chrono::hours age = 0h) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "data";
        // The write time is set last: the temporary stream above has closed by then, so no later
        // write moves the time forward again.
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
        return path;
    }

    TransferStores stores_;
    fs::path root_;
    std::string old_tmpdir_;
    static inline int counter_ = 0;
};

TEST_F(TransferStoresTest, ChunkedUploadPurgeSparesSessionsBeingFinished) {
    // The clock seam: expiry is judged against the stores' own clock.
    const auto now = std::chrono::steady_clock::time_point{} + 1000h;
    // The lambda holds a fixed instant, so the expired rows stay one second late and the live one
    // an hour early, however long the test runs.
    stores_.set_clock([now] { return now; });
    struct Case {
        const char* id;
        std::chrono::steady_clock::time_point expires;
        bool finalizing;
        bool survives_expiry_purge;
    };
    const Case cases[] = {
        {"expired", now - 1s, false, false},
        {"expired but finalizing", now - 1s, true, true},
        {"live", now + 1h, false, true},
    };
    stores_.with_uploads([&](ChunkedUploadTable& uploads) {
        for (const Case& c : cases) {
            ChunkedUploadSession s;
            s.temp_path = file(root_ / fmt::format(".vexor-upload-{}.part", c.id));
            s.expires_at = c.expires;
            s.finalizing = c.finalizing;
            uploads[c.id] = s;
        }
    });
    stores_.purge_chunked_uploads(false);
    const auto count = [&](const char* id) {
        return stores_.with_uploads([&](ChunkedUploadTable& uploads) { return uploads.count(id); });
    };
    for (const Case& c : cases) {
        // The table entry and the file have to share one fate, so both are checked against the
        // same flag.
        EXPECT_EQ(count(c.id) == 1, c.survives_expiry_purge) << c.id;
        EXPECT_EQ(fs::exists(root_ / fmt::format(".vexor-upload-{}.part", c.id)), c.survives_expiry_purge) << c.id;
    }
    // With true, neither a later expiry nor the finalizing flag saves a session.
    stores_.purge_chunked_uploads(true);
    EXPECT_TRUE(stores_.with_uploads([](ChunkedUploadTable& uploads) { return uploads.empty(); }));
    for (const Case& c : cases) EXPECT_FALSE(fs::exists(root_ / fmt::format(".vexor-upload-{}.part", c.id))) << c.id;
}

TEST_F(TransferStoresTest, DownloadTokenPurgeRemovesExpiredClaimedOrNot) {
    const auto now = std::chrono::steady_clock::now();
    const auto expired = file(root_ / "a.vexorpack");
    const auto live = file(root_ / "b.vexorpack");
    stores_.with_tokens([&](DownloadTokenTable& tokens) {
        // This token has its last field set and still goes, unlike an upload session that is
        // finalizing.
        tokens["expired"] = DownloadToken{expired, now - 1s, true};
        tokens["live"] = DownloadToken{live, now + 10min, false};
    });
    const auto count = [&](const char* token) {
        return stores_.with_tokens([&](DownloadTokenTable& tokens) { return tokens.count(token); });
    };
    stores_.purge_download_tokens(false);
    EXPECT_EQ(count("expired"), 0u);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_EQ(count("live"), 1u);
    EXPECT_TRUE(fs::exists(live));
    // Ten minutes later by the stores' clock the live token has expired too.
    stores_.set_clock([now] { return now + 10min; });
    stores_.purge_download_tokens(false);
    EXPECT_EQ(count("live"), 0u);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(TransferStoresTest, OrphanExportsGoAfterADayUnlessHeld) {
    stores_.purge_orphan_export_files();  // no folder yet: nothing happens
    const std::string hex(64, 'a');
    const std::string other(64, 'b');
    const std::string upper = std::string(63, 'a') + "A";
    // This call creates the folder, so it has to come after the purge that runs without one.
    const fs::path dir = export_temp_root();
    struct Case {
        const char* name;
        fs::path path;
        std::chrono::hours age;
        bool kept;
    };
    // The ages lie an hour to each side of the one-day limit. The last two rows are old enough to
    // go but do not have the form of a finished export, 64 lower-case hex digits and .vexorpack,
    // so the purge leaves them alone.
    const Case cases[] = {
        {"25 hours, unheld", dir / (hex + ".vexorpack"), 25h, false},
        {"25 hours, held by a token", dir / (other + ".vexorpack"), 25h, true},
        {"23 hours", dir / (std::string(64, 'c') + ".vexorpack"), 23h, true},
        {"upper-case hex", dir / (upper + ".vexorpack"), 25h, true},
        {"staging file", dir / ("." + hex + ".vexorpack.part"), 25h, true},
    };
    for (const Case& c : cases) file(c.path, c.age);
    stores_.with_tokens([&](DownloadTokenTable& tokens) {
        // What protects the file is the path inside the token; the key "held" has no link to the
        // file's name.
        tokens["held"] = DownloadToken{dir / (other + ".vexorpack"), std::chrono::steady_clock::now() + 1h, false};
    });
    stores_.purge_orphan_export_files();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.name;
}

TEST_F(TransferStoresTest, TheExportFolderIsPrivateToThisUser) {
    // The user id in the name keeps users who share a temporary directory out of each other's
    // folder.
    const fs::path expected = root_ / ("tavrosen-exports-" + std::to_string(::getuid()));
    EXPECT_EQ(export_temp_root(), expected);
    // The mask leaves the nine read, write and execute bits, which must come to 0700.
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder left wider is narrowed; a link planted at the name is refused
    // and the purge then ends quietly.
    fs::permissions(expected, fs::perms::all);
    EXPECT_EQ(export_temp_root(), expected);
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
    // Frees the name for the link. fs::remove takes only an empty directory, which this still is,
    // as no export has been written.
    fs::remove(expected);
    fs::create_directories(root_ / "planted");
    fs::create_directory_symlink(root_ / "planted", expected);
    EXPECT_THROW(export_temp_root(), fs::filesystem_error);
    // Its name and its age of 25 hours would both qualify it for removal, so only the refusal of
    // the link can explain its survival.
    const fs::path bait = file(root_ / "planted" / (std::string(64, 'a') + ".vexorpack"), 25h);
    EXPECT_NO_THROW(stores_.purge_orphan_export_files());
    EXPECT_TRUE(fs::exists(bait)) << "nothing is touched through the planted link";
}

TEST(TempExportName, Form) {
    EXPECT_TRUE(is_temp_export_name(std::string(64, 'f') + ".vexorpack"));
    // One digit too few, then g, the first letter past the hex digits, then a suffix with one
    // character more: the form has to match the whole name.
    EXPECT_FALSE(is_temp_export_name(std::string(63, 'f') + ".vexorpack"));
    EXPECT_FALSE(is_temp_export_name(std::string(64, 'g') + ".vexorpack"));
    EXPECT_FALSE(is_temp_export_name(std::string(64, 'f') + ".vexorpacks"));
}

}  // namespace
}  // namespace tavrosen::net
