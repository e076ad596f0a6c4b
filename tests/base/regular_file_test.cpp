#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/regular_file.h"
#include "support/common_fifo.h"
#include "support/common_temp_dir.h"

namespace tavrosen::util {
namespace {

namespace fs = std::filesystem;

// What a name may stand for, and what the checked open makes of it: only a
// regular file (or a link to one) opens, and nothing waits in the open.
TEST(RegularFile, OpensOnlyRegularFilesAndNeverWaits) {
    test::TempDir dir;
    test::write_text_file(dir / "song.wav", "RIFF");
    fs::create_symlink(dir / "song.wav", dir / "link.wav");
    fs::create_directory(dir / "folder.wav");
    test::TrapFifo fifo(dir / "pipe.wav");
    struct Case {
        const char* name;
        fs::path path;
        std::error_code expected;
    };
    const Case cases[] = {
        {"regular file", dir / "song.wav", {}},
        {"link to one", dir / "link.wav", {}},
        {"folder", dir / "folder.wav", not_regular_file_error()},
        {"FIFO", fifo.path(), not_regular_file_error()},
        {"device", "/dev/zero", not_regular_file_error()},
        {"missing", dir / "missing.wav", std::make_error_code(std::errc::no_such_file_or_directory)},
        {"empty name", "", std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        const core::UniqueFd fd = open_regular_file(c.path, ec);
        EXPECT_EQ(ec, c.expected) << c.name;
        EXPECT_EQ(static_cast<bool>(fd), !c.expected) << c.name;
    }
    EXPECT_EQ(not_regular_file_error().message(), "not a regular file");
}

// The descriptor reads the file it was checked as, whatever the name
// becomes after, and reads block again (no O_NONBLOCK left over).
TEST(RegularFile, DescriptorKeepsTheCheckedFile) {
    test::TempDir dir;
    test::write_text_file(dir / "a.txt", "checked");
    std::error_code ec;
    const core::UniqueFd fd = open_regular_file(dir / "a.txt", ec);
    ASSERT_TRUE(fd);
    fs::remove(dir / "a.txt");
    test::TrapFifo swapped(dir / "a.txt");
    char buf[16] = {};
    EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "checked");
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RegularFile, ReadsWholeFilesWithinTheirBound) {
    test::TempDir dir;
    test::write_text_file(dir / "list.m3u", std::string(1000, 'x'));
    test::TrapFifo fifo(dir / "pipe.m3u");
    std::string text;
    EXPECT_FALSE(read_regular_file(dir / "list.m3u", text));
    EXPECT_EQ(text.size(), 1000u);
    EXPECT_FALSE(read_regular_file(dir / "list.m3u", text, 1000));
    EXPECT_EQ(read_regular_file(dir / "list.m3u", text, 999), std::errc::file_too_large);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(read_regular_file(fifo.path(), text), not_regular_file_error());
}

}  // namespace
}  // namespace tavrosen::util
