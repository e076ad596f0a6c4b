#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {
namespace {

using realtime::RealtimeScope;

// Escapes, so the compiler cannot elide the allocations under test.
std::unique_ptr<std::vector<int>> held;

// The trap linked into every audio test ends the program on any allocation,
// free or blocking lock inside a real-time scope; these cases keep it honest.
TEST(RealtimeTrapDeathTest, AllocationInsideARealtimeScopeEndsTheTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const RealtimeScope rt;
            held = std::make_unique<std::vector<int>>(64);
        },
        "allocation on a real-time path");
}

TEST(RealtimeTrapDeathTest, FreeInsideARealtimeScopeEndsTheTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            held = std::make_unique<std::vector<int>>(64);
            const RealtimeScope rt;
            held.reset();
        },
        "free on a real-time path");
}

#if !defined(__SANITIZE_THREAD__)
TEST(RealtimeTrapDeathTest, BlockingLockInsideARealtimeScopeEndsTheTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mutex m;
    EXPECT_DEATH(
        {
            const RealtimeScope rt;
            m.lock();
        },
        "blocking lock on a real-time path");
}
#endif

TEST(RealtimeTrap, ScopesNestAndTryLockStaysAllowed) {
    std::mutex m;
    {
        const RealtimeScope outer;
        {
            const RealtimeScope inner;
            EXPECT_TRUE(realtime::active());
        }
        EXPECT_TRUE(realtime::active());
        ASSERT_TRUE(m.try_lock());
        m.unlock();
    }
    EXPECT_FALSE(realtime::active());
    // Outside a scope everything is allowed again.
    auto p = std::make_unique<int>(3);
    std::lock_guard lock(m);
    EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace tavrosen::audio
