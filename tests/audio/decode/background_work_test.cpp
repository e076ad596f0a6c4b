// The background pool: a job stuck in a file's open (a share that hangs)
// holds up only itself; its work runs ahead of ordinary work, never
// real-time, even when a real-time thread (the decode thread) hands it over,
// and such a thread never waits for one of the pool's threads.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// The pool's own threads run at an ordinary priority and may be held off
// their core for a long time on a busy machine: a real-time thread that
// hands them work must never wait for one of them to run (a condition
// variable's signal may wait for every thread it woke before).
TEST(BackgroundWork, ARealTimePosterNeverWaitsForAPoolThreadHeldOffItsCore) {
    VEXOR_REQUIRE_REALTIME();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
        if (CPU_ISSET(c, &allowed)) cores.push_back(c);
    if (cores.size() < 2) GTEST_SKIP() << "needs two cores";
    const int held_core = cores[0], poster_core = cores[1];

    // Several idle pool threads: one is held, the others take the work.
    constexpr int kThreads = 4;
    Latch latch;
    for (int i = 0; i < kThreads; ++i) run_in_background([&latch] { latch.pass(); });
    ASSERT_TRUE(test::wait_until([&] { return latch.waiting.load() == kThreads; }, 30s));
    latch.release();
    wait_for_background_work();
    std::vector<pid_t> pool_threads;
    for (const auto& [name, s] : test::threads_by_name())
        if (name == "vexor-prepare") pool_threads.push_back(s.tid);
    ASSERT_GE(pool_threads.size(), static_cast<std::size_t>(kThreads));
    const pid_t held = *std::min_element(pool_threads.begin(), pool_threads.end());
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(held_core, &one);
    ASSERT_EQ(::sched_setaffinity(held, sizeof one, &one), 0);

    // A real-time spinner on its core holds it off until the posts are done
    // (or for kHold at the most).
    constexpr auto kHold = 2000ms;
    constexpr auto kBound = 100ms;
    std::atomic<bool> spinning{false}, posts_done{false};
    std::thread spinner([&] {
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        ASSERT_GT(util::make_calling_thread_realtime(util::kDecodePriority + 1).priority, 0);
        const auto until = std::chrono::steady_clock::now() + kHold;
        spinning = true;
        while (!posts_done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return spinning.load(); }, 30s));

    // Posted as the decode thread does, from a real-time thread on another
    // core; the wait shows on a later signal, so a dozen of them.
    constexpr int kPosts = 12;
    std::vector<std::chrono::steady_clock::duration> took;
    std::atomic<int> ran{0};
    std::thread poster([&] {
        cpu_set_t own;
        CPU_ZERO(&own);
        CPU_SET(poster_core, &own);
        ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
        ASSERT_GT(util::make_calling_thread_realtime(util::kDecodePriority).priority, 0);
        for (int i = 0; i < kPosts; ++i) {
            const auto start = std::chrono::steady_clock::now();
            run_in_background([&ran] { ++ran; });
            took.push_back(std::chrono::steady_clock::now() - start);
            // Lets the free threads take it and wait again.
            std::this_thread::sleep_for(10ms);
        }
    });
    poster.join();
    posts_done = true;
    spinner.join();
    ASSERT_EQ(::sched_setaffinity(held, sizeof allowed, &allowed), 0);
    wait_for_background_work();
    EXPECT_EQ(ran.load(), kPosts);
    ASSERT_EQ(took.size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i)
        EXPECT_LT(took[i], kBound) << "post " << i << " took "
                                   << std::chrono::duration<double, std::milli>(took[i]).count() << " ms";
}

}  // namespace
}  // namespace tavrosen::audio
