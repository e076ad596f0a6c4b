// Races finishes, chunks and cancels against a finish in progress: while
// one finish holds the upload, every other request on it is refused with
// 409, and the upload ends exactly once.

#include <gtest/gtest.h>

#include <future>

#include "net/media_placement.h"
#include "support/common_child_process.h"
#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

TEST(ChunkedUploadConcurrency, ASecondFinishWhileTheFirstRunsIsRefused) {
    test::MediaServer server;
    TransferStores& transfers = server.server().server->transfers();
    const std::string id = test::start_media_upload(server.port(), "race.wav", 3);
    ASSERT_EQ(test::put_chunk(server.port(), id, "0", "abc").status, 200);

    // The first finish stops at the media-import lock, which the test holds.
    auto media_lock = transfers.lock_media_imports();
    auto first = std::async(std::launch::async, [&] { return test::finish_upload(server.port(), id); });
    ASSERT_TRUE(test::wait_until(
        [&] {
            return transfers.with_uploads([&](ChunkedUploadTable& table) {
                const auto it = table.find(id);
                return it != table.end() && it->second.finalizing;
            });
        },
        10s));
    const auto busy = R"({"error":"upload is being finalized"})";
    EXPECT_EQ(test::finish_upload(server.port(), id).body, busy);
    EXPECT_EQ(test::put_chunk(server.port(), id, "3", "").body, busy);
    EXPECT_EQ(test::cancel_upload(server.port(), id).body, busy);
    transfers.purge_chunked_uploads(false);  // a finishing upload is not purged either
    media_lock.unlock();

    const auto done = first.get();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(test::read_text_file(server.media() / "race.wav"), "abc");
    EXPECT_EQ(test::finish_upload(server.port(), id).body, R"({"error":"upload not found"})");
    EXPECT_EQ(server.media_names(), std::vector<std::string>{"race.wav"});
}

}  // namespace
}  // namespace tavrosen::net
