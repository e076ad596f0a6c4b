/*
 * Checks the folder helpers and the per-thread signal stack against the real system. The folder
 * cases read modes back with mode_of and work inside temporary directories, with TMPDIR pointed at
 * one where the helper depends on it. The signal stack cases run in short-lived threads, since an
 * alternate stack belongs to a single thread.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/util.h"
#include "support/common_temp_dir.h"

namespace tavrosen::util {
namespace {

namespace fs = std::filesystem;

// lstat looks at the name itself, so a link is not mistaken for the folder it leads to. The mask
// keeps the setuid, setgid and sticky bits, so a stray one fails the comparison too.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Staging folders live under TMPDIR; each case gets a TMPDIR of its own.
class PrivateTempFolder : public ::testing::Test {
protected:
    // had_ tells an unset TMPDIR from an empty one, which old_ alone cannot; TearDown needs the
    // difference to restore it.
    void SetUp() override {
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
    // The second call finds the folder widened to 0777 and has to return the same path with the
    // mode narrowed again.
    EXPECT_EQ(private_temp_folder("stage", ec), made);
    EXPECT_EQ(mode_of(made), 0700u);
}

TEST_F(PrivateTempFolder, PlantedLinkOrFileIsRefused) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, expected("linked"));
    std::ofstream(expected("file")) << "x";
    // A refusal shows twice, as an empty path and as an error code.
    for (const char* name : {"linked", "file"}) {
        std::error_code ec;
        EXPECT_TRUE(private_temp_folder(name, ec).empty()) << name;
        EXPECT_TRUE(ec) << name;
    }
    // The link's target is left as it was.
    EXPECT_NE(mode_of(elsewhere), 0700u);
}

TEST(CreatePrivateDirectories, NewFoldersAre0700AndExistingOnesStayAsTheyWere) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path deep = dir / "a" / "b" / "c";
    std::error_code ec;
    ASSERT_TRUE(create_private_directories(deep, ec)) << ec.message();
    for (const fs::path& p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(dir.path()), 0755u);

    ::chmod((dir / "a").c_str(), 0750);
    EXPECT_TRUE(create_private_directories(deep, ec));
    EXPECT_EQ(mode_of(dir / "a"), 0750u) << "an existing folder is not narrowed";

    std::ofstream(dir / "file") << "x";
    // A file in the middle of the path gives not_a_directory; a file at the very end is also a
    // failure, though its code is left open here.
    EXPECT_FALSE(create_private_directories(dir / "file" / "sub", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_FALSE(create_private_directories(dir / "file", ec));
}

// A null first argument only queries the calling thread's stack and changes nothing.
stack_t signal_stack_of_this_thread() {
    stack_t st{};
    ::sigaltstack(nullptr, &st);
    return st;
}

TEST(ThreadSignalStack, EachThreadGetsOneOfItsOwnOnce) {
    stack_t before{}, first{}, again{};
    std::thread([&] {
        before = signal_stack_of_this_thread();
        install_thread_signal_stack();
        first = signal_stack_of_this_thread();
        install_thread_signal_stack();
        again = signal_stack_of_this_thread();
    }).join();
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    // A thread that started with no stack must get at least 64 KiB; one that already had a stack
    // must keep the same address.
    if (before.ss_flags & SS_DISABLE) {
        EXPECT_GE(first.ss_size, 64u * 1024u);
    } else {
        EXPECT_EQ(first.ss_sp, before.ss_sp) << "one a sanitizer gave the thread is kept";
    }
    EXPECT_EQ(again.ss_sp, first.ss_sp) << "a second call keeps it";

    stack_t other{};
    std::thread([&] {
        install_thread_signal_stack();
        other = signal_stack_of_this_thread();
    }).join();
    EXPECT_FALSE(other.ss_flags & SS_DISABLE);
}

}  // namespace
}  // namespace tavrosen::util
