// The share of its core a real-time thread that works in turns may take:
// on a simulated clock, its turns and the rests the budget asks for.
#include <gtest/gtest.h>

#include <chrono>

#include "base/realtime_budget.h"

namespace tavrosen::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that works `turn` at a time, pausing `pause` between turns of
// its own accord and resting as long as the budget says: the share of the
// time it worked, and the longest rest it was given.
struct Worked {
    double worked_share = 0.0;
    std::chrono::nanoseconds longest_rest{0};
};

Worked run(RealtimeBudget& budget, Clock::time_point& now, std::chrono::nanoseconds turn,
        std::chrono::nanoseconds pause, std::chrono::nanoseconds length) {
    const Clock::time_point start = now;
    std::chrono::nanoseconds worked{0};
    Worked out;
    while (now - start < length) {
        now += turn;
        worked += turn;
        const auto rest = budget.after_turn(turn, now);
        out.longest_rest = std::max(out.longest_rest, rest);
        now += std::max<std::chrono::nanoseconds>(rest, pause);
    }
    out.worked_share = std::chrono::duration<double>(worked) / std::chrono::duration<double>(now - start);
    return out;
}

TEST(RealtimeBudget, HoldsAThreadToItsShareWhateverItsTurns) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds turn, pause;
        double share;                        // of the run's time the thread worked
        std::chrono::nanoseconds max_rest;   // the longest rest asked of it
    };
    const Case cases[] = {
        // Light work is never held back.
        {"short turns, long pauses", 1ms, 2ms, 1.0 / 3.0, 0ns},
        {"just within the share", 3ms, 1ms, 0.75, 0ns},
        // Endless work gets its share in rests no longer than a turn needs.
        {"short turns back to back", 100us, 0ns, 0.75, 34us},
        {"long turns back to back", 10ms, 0ns, 0.75, 3400us},
        {"turns beyond the burst", 60ms, 0ns, 0.75, 20ms},
    };
    for (const Case& c : cases) {
        RealtimeBudget budget(0.75, 20ms);
        Clock::time_point now{};
        const Worked r = run(budget, now, c.turn, c.pause, 10s);
        EXPECT_NEAR(r.worked_share, c.share, 0.01) << c.name;
        EXPECT_LE(r.longest_rest, c.max_rest) << c.name;
    }
}

TEST(RealtimeBudget, AnIdleStretchSavesNoMoreThanOneBurst) {
    // Half the time, and 10 ms saved at most: 20 ms of work back to back
    // before the first rest, however long the thread was idle.
    using std::chrono::nanoseconds;
    for (const nanoseconds idle : {nanoseconds(0), nanoseconds(20ms), nanoseconds(60s)}) {
        RealtimeBudget budget(0.5, 20ms);
        Clock::time_point now{};
        run(budget, now, 1ms, 0ns, 1s);  // overdrawn, resting
        now += idle;
        std::chrono::nanoseconds before_rest{0};
        while (budget.after_turn(1ms, now += 1ms) == 0ns) before_rest += 1ms;
        EXPECT_EQ(before_rest, idle == 0ns ? 0ms : 20ms) << idle.count() << " ns idle";
    }
}

}  // namespace
}  // namespace tavrosen::util
