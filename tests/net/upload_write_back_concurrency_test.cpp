// Races the sync thread's syncs against the writers that ask for them, the
// finishes that settle them, and uploads that go away with a sync still
// queued. Each settle must come back (no sync left waiting for ever) and
// report nothing for files that sync well.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "net/upload_write_back.h"
#include "support/common_temp_dir.h"

namespace tavrosen::net {
namespace {

TEST(StagedWriteBackConcurrency, SyncsRaceWritesSettlesAndUploadsThatGo) {
    test::TempDir dir;
    auto thread = std::make_shared<UploadSyncThread>();
    const std::string chunk(4096, 'c');
    std::vector<std::thread> uploads;
    for (int u = 0; u < 4; ++u) {
        uploads.emplace_back([&, u] {
            const std::string path = (dir.path() / ("upload" + std::to_string(u))).string();
            for (int round = 0; round < 20; ++round) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                auto file = std::make_shared<StagedWriteBack>(thread, 2 * chunk.size());
                for (std::uint64_t offset = 0; offset < 16 * chunk.size(); offset += chunk.size()) {
                    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)),
                              static_cast<ssize_t>(chunk.size()));
                    file->wrote(fd, offset, chunk.size());
                }
                // Every other upload is cancelled instead of finished.
                if (round % 2 == 0) {
                    EXPECT_FALSE(file->settle());
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : uploads) t.join();
    thread->stop();
}

}  // namespace
}  // namespace tavrosen::net
