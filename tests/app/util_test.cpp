/*
 * Checks that private_temp_folder gives a per-user folder under TMPDIR with mode 0700, and an
 * empty path with an error when a link or a file holds that name. The fixture points TMPDIR at a
 * directory of its own for each test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "app/util.h"
#include "support/common_temp_dir.h"

namespace tavrosen::util {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself instead of its target. The mask keeps the setuid, setgid and
// sticky bits, so a comparison with 0700 rejects those as well.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Staging folders live under TMPDIR; each case gets a TMPDIR of its own.
class PrivateTempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before setenv, which may invalidate the pointer. had_ tells an unset
        // variable from an empty one, so TearDown can unset it again.
        const char* old = std::getenv("TMPDIR");
        old_ = old ? old : "";
        had_ = old != nullptr;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_) ::setenv("TMPDIR", old_.c_str(), 1); else ::unsetenv("TMPDIR");
    }
    fs::path expected(const char* name) const {
        return dir_.path() / (std::string(name) + "-" + std::to_string(::getuid()));
    }
    test::TempDir dir_;
    std::string old_;
    bool had_ = false;
};

TEST_F(PrivateTempFolder, CreatedOrNarrowedTo0700) {
    std::error_code ec;
    const fs::path made = private_temp_folder("stage", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(made, expected("stage"));
    EXPECT_EQ(mode_of(made), 0700u);

    ::chmod(made.c_str(), 0777);
    // The folder now exists with mode 0777: it must be reused and narrowed.
    EXPECT_EQ(private_temp_folder("stage", ec), made);
    EXPECT_EQ(mode_of(made), 0700u);
}

TEST_F(PrivateTempFolder, PlantedLinkOrFileIsRefused) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, expected("linked"));
    std::ofstream(expected("file")) << "x";
    for (const char* name : {"linked", "file"}) {
        std::error_code ec;
        EXPECT_TRUE(private_temp_folder(name, ec).empty()) << name;
        EXPECT_TRUE(ec) << name;
    }
    // The link's target is left as it was.
    EXPECT_NE(mode_of(elsewhere), 0700u);
}

}  // namespace
}  // namespace tavrosen::util
