#include <gtest/gtest.h>

#include "net/http/connection_limits.h"
#include "net/http/log_throttle.h"
#include "support/common_child_process.h"

namespace tavrosen::net {
namespace {

using Verdict = ConnectionLimits::Verdict;

ConnectionLimits::Caps caps(std::size_t total, std::size_t reserve, std::size_t per_peer, std::size_t refusals) {
    ConnectionLimits::Caps c;
    c.total = total;
    c.reserve = reserve;
    c.per_peer = per_peer;
    c.refusals = refusals;
    return c;
}

// Peers not on loopback are capped each; loopback peers only by the total.
// Places come back once, from their last owner.
TEST(ConnectionLimits, CountsPerPeerAndOverallAndGivesPlacesBack) {
    ConnectionLimits limits(caps(3, 0, 2, 8));
    ConnectionSlot a1, a2, a3, b1, c1;
    EXPECT_EQ(limits.try_admit("10.0.0.1", false, a1), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("10.0.0.1", false, a2), Verdict::Admitted);
    EXPECT_EQ(limits.try_admit("10.0.0.1", false, a3), Verdict::OverPeer);
    EXPECT_EQ(a3.kind(), ConnectionSlot::Kind::Refusal) << "a refusal place, to answer 503";
    a3 = ConnectionSlot();
    ASSERT_TRUE(a1.settle());
    ASSERT_TRUE(a2.settle());
    EXPECT_EQ(limits.try_admit("10.0.0.2", false, b1), Verdict::Admitted);
    ASSERT_TRUE(b1.settle());
    EXPECT_EQ(limits.try_admit("10.0.0.3", false, c1), Verdict::OverTotal);
    EXPECT_EQ(limits.open(), 3u);

    ConnectionSlot moved = std::move(a1);
    a1 = ConnectionSlot();
    EXPECT_EQ(limits.open(), 3u);
    moved = ConnectionSlot();
    EXPECT_EQ(limits.open(), 2u);
    EXPECT_EQ(limits.try_admit("10.0.0.3", false, c1), Verdict::Admitted);
    ASSERT_TRUE(c1.settle());
    b1 = ConnectionSlot();

    ConnectionLimits local(caps(4, 0, 2, 8));
    std::vector<ConnectionSlot> slots(5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(local.try_admit("127.0.0.1", true, slots[i]), Verdict::Admitted) << i;
    for (int i = 0; i < 4; ++i) slots[i].settle();
    EXPECT_EQ(local.try_admit("127.0.0.1", true, slots[4]), Verdict::OverTotal);
}

// Past the general places a connection gets one of the reserve (served
// only with a credential); when all are taken, the oldest connection that
// sent nothing yet is evicted for the newcomer, once.
TEST(ConnectionLimits, KeepsAReserveAndEvictsTheOldestSilentConnection) {
    ConnectionLimits limits(caps(4, 2, 64, 8));
    std::vector<ConnectionSlot> slots(8);
    std::vector<int> evicted;
    auto admit = [&](int i) {
        const Verdict v = limits.try_admit("127.0.0.1", true, slots[i]);
        slots[i].on_evicted([&evicted, i] { evicted.push_back(i); });
        return v;
    };
    EXPECT_EQ(admit(0), Verdict::Admitted);
    EXPECT_EQ(admit(1), Verdict::Admitted);
    EXPECT_EQ(admit(2), Verdict::Reserve);
    EXPECT_EQ(admit(3), Verdict::Reserve);
    EXPECT_TRUE(slots[0].settle()) << "0 has sent its first request";
    EXPECT_EQ(admit(4), Verdict::Admitted) << "took the place of 1, the oldest silent one";
    EXPECT_EQ(evicted, std::vector<int>{1});
    EXPECT_FALSE(slots[1].settle()) << "an evicted connection has no place";
    EXPECT_EQ(admit(5), Verdict::Reserve) << "took the place of 2";
    EXPECT_EQ(limits.open(), 4u);
    slots[1] = ConnectionSlot();  // the evicted one closing gives nothing back twice
    slots[2] = ConnectionSlot();
    EXPECT_EQ(limits.open(), 4u);
    for (int i : {3, 4, 5}) EXPECT_TRUE(slots[i].settle());
    EXPECT_EQ(admit(6), Verdict::OverTotal) << "nobody silent left to evict";
    EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
}

// Refusals are answered within a budget; past it, a refused connection
// gets no place at all (it is closed at once).
TEST(ConnectionLimits, AnswersRefusalsWithinTheirBudget) {
    ConnectionLimits limits(caps(1, 0, 64, 2));
    ConnectionSlot held, r1, r2, r3;
    ASSERT_EQ(limits.try_admit("127.0.0.1", true, held), Verdict::Admitted);
    held.settle();
    EXPECT_EQ(limits.try_admit("127.0.0.1", true, r1), Verdict::OverTotal);
    EXPECT_EQ(limits.try_admit("127.0.0.1", true, r2), Verdict::OverTotal);
    EXPECT_EQ(limits.try_admit("127.0.0.1", true, r3), Verdict::OverTotal);
    EXPECT_TRUE(r1);
    EXPECT_TRUE(r2);
    EXPECT_FALSE(r3) << "the budget of two is spent";
    r1 = ConnectionSlot();
    EXPECT_EQ(limits.try_admit("127.0.0.1", true, r3), Verdict::OverTotal);
    EXPECT_TRUE(r3);
    EXPECT_EQ(limits.open(), 1u) << "refusals hold no place";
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
