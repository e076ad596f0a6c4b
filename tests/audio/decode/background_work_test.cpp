// The background pool: a job stuck in a file's open (a share that hangs)
// holds up only itself; its work runs ahead of ordinary work, never
// real-time, even when a real-time thread (the decode thread) hands it over.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/decode/background_work.h"
#include "base/thread_priority.h"
#include "support/common_realtime.h"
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

// Where the system refuses a nice value below 0 (no CAP_SYS_NICE, no
// nice limit), the work runs at ordinary priority.
int expected_niceness() {
    rlimit limit{};
    const bool may_lower = test::has_capability(CAP_SYS_NICE) ||
                           (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
                            (limit.rlim_cur == RLIM_INFINITY ||
                             20 - static_cast<int>(limit.rlim_cur) <= util::kReadAheadHelperNiceness));
    return may_lower ? util::kReadAheadHelperNiceness : 0;
}

TEST(BackgroundWork, RunsAheadOfOrdinaryWorkButNeverRealTime) {
    VEXOR_REQUIRE_REALTIME();
    int policy = -1, niceness = 99;
    // Handed over by a real-time thread, as the decode thread does: a pool
    // thread it starts must not take its scheduling.
    std::thread([&] {
        ASSERT_GT(util::make_calling_thread_realtime(util::kDecodePriority).priority, 0);
        run_in_background([&] {
            policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
            errno = 0;
            niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        });
    }).join();
    wait_for_background_work();
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(niceness, expected_niceness());
}

}  // namespace
}  // namespace tavrosen::audio
