// The background pool: a job stuck in a file's open (a share that hangs)
// holds up only itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio/decode/background_work.h"
#include "support/common_wait.h"

namespace tavrosen::audio {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that pass it until opened.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};

    void pass() {
        ++waiting;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
        --waiting;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(BackgroundWork, JobsStuckInAFileHoldUpNoOtherJob) {
    // More stuck jobs than the pool's own threads, then one quick job.
    constexpr int kStuck = 6;
    Latch latch;
    for (int i = 0; i < kStuck; ++i) {
        run_in_background([&latch] { latch.pass(); });
        // Each one stuck before the next is posted.
        ASSERT_TRUE(test::wait_until([&] { return latch.waiting.load() == i + 1; }, 30s)) << i;
    }
    std::atomic<bool> ran{false};
    run_in_background([&ran] { ran = true; });
    EXPECT_TRUE(test::wait_until([&] { return ran.load(); }, 30s)) << "it waited behind the stuck jobs";
    latch.release();
    wait_for_background_work();
    EXPECT_EQ(latch.waiting.load(), 0);
}

}  // namespace
}  // namespace tavrosen::audio
