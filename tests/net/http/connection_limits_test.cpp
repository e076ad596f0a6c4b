#include <gtest/gtest.h>

#include "net/http/connection_limits.h"
#include "net/http/log_throttle.h"
#include "support/common_child_process.h"

namespace tavrosen::net {
namespace {

using Verdict = ConnectionLimits::Verdict;

TEST(ConnectionLimits, CountsPerPeerAndOverallAndGivesPlacesBack) {
    ConnectionLimits limits(3, 2);
    ConnectionSlot a1, a2, a3, b1, c1;
    EXPECT_EQ(limits.try_admit("a", a1), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("a", a2), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("a", a3), Verdict::OverPeer);
    EXPECT_EQ(limits.try_admit("b", b1), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("c", c1), Verdict::OverTotal);
    EXPECT_EQ(limits.open(), 3u);

    // A moved slot is given back once, by its last owner.
    ConnectionSlot moved = std::move(a1);
    a1 = ConnectionSlot();
    EXPECT_EQ(limits.open(), 3u);
    moved = ConnectionSlot();
    EXPECT_EQ(limits.open(), 2u);
    EXPECT_EQ(limits.try_admit("c", c1), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("a", a3), Verdict::OverTotal);
    b1 = ConnectionSlot();
    EXPECT_EQ(limits.try_admit("a", a3), Verdict::Admitted);
}

// What the network may use of an open-file limit: the configured cap while
// the reserve stays free, else at least a quarter of the limit.
TEST(ConnectionLimits, CapLeavesTheReserveForMediaFiles) {
    struct Case {
        const char* name;
        std::uint64_t open_file_limit;
        std::size_t cap;
    };
    const Case cases[] = {
        {"a raised limit", 1048576, 1024},
        {"the reserve and the full cap fit", 3072, 1024},
        {"the cap shrinks to keep the reserve", 2800, 752},
        {"too small for both: the network gets a quarter", 2560, 640},
        {"a low limit", 1024, 256},
        {"a tiny limit still admits one", 2, 1},
        {"no limit", UINT64_MAX, 1024},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection_cap(c.open_file_limit, 1024, 2048), c.cap) << c.name;
    }
}

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
    LogThrottle throttle(std::chrono::milliseconds(50));
    EXPECT_EQ(throttle.admit(), std::optional<std::uint64_t>(0));
    std::uint64_t held = 0;
    for (int i = 0; i < 3; ++i) {
        if (!throttle.admit()) ++held;
    }
    std::optional<std::uint64_t> next;
    ASSERT_TRUE(tavrosen::test::wait_until(
        [&] {
            next = throttle.admit();
            if (!next) ++held;
            return next.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(*next, held);
    EXPECT_EQ(held_back_note(0), "");
    EXPECT_EQ(held_back_note(3), " (3 similar lines held back)");
}

}  // namespace
}  // namespace tavrosen::net
