#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "net/upload_write_back.h"
#include "support/common_temp_dir.h"

namespace tavrosen::net {
namespace {

// A descriptor whose sync always fails (a pipe cannot be synced), so the
// background sync's error can be watched without a failing disk.
struct UnsyncablePipe {
    UnsyncablePipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~UnsyncablePipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

TEST(StagedWriteBack, AFailedSyncFailsEveryLaterSettle) {
    struct Case {
        const char* name;
        bool background_sync_fails;  // else the caller's own sync fails
    };
    for (const Case& c : {Case{"background", true}, Case{"the finish's own", false}}) {
        auto thread = std::make_shared<UploadSyncThread>();
        auto file = std::make_shared<StagedWriteBack>(thread, 8);
        UnsyncablePipe pipe;
        if (c.background_sync_fails) {
            file->wrote(pipe.ends[1], 0, 8);
        } else {
            file->fail(std::make_error_code(std::errc::io_error));
        }
        // Made by the thread or, when it has not begun yet, by settle.
        const std::error_code first = file->settle();
        EXPECT_TRUE(first) << c.name;
        EXPECT_EQ(file->settle(), first) << c.name << ": a second settle must not forget it";
        file->fail(std::make_error_code(std::errc::no_space_on_device));
        EXPECT_EQ(file->settle(), first) << c.name << ": the first error is the one kept";
    }
}

TEST(StagedWriteBack, SyncsOfAGoodFileAndAStoppedThreadReportNothing) {
    test::TempDir dir;
    const std::string path = (dir.path() / "staged.part").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    auto thread = std::make_shared<UploadSyncThread>();
    auto file = std::make_shared<StagedWriteBack>(thread, 3 * chunk.size());
    for (std::uint64_t offset = 0; offset < 64 * chunk.size(); offset += chunk.size()) {
        ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(chunk.size()));
        file->wrote(fd, offset, chunk.size());
    }
    EXPECT_FALSE(file->settle());
    thread->stop();
    // Asked for after the stop: the thread drops it, settle makes it.
    file->wrote(fd, 0, 8 * chunk.size());
    EXPECT_FALSE(file->settle());
    thread.reset();
    file->wrote(fd, 0, 8 * chunk.size());
    EXPECT_FALSE(file->settle()) << "a file that outlives its thread";
    ::close(fd);
}

}  // namespace
}  // namespace tavrosen::net
