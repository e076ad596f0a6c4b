// Races a callback that the project state copied before the server cleared
// it against the server's stop (CallbackGate::close).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/callback_gate.h"
#include "support/common_wait.h"
#include "support/net_test_server.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

TEST(CallbackGate, CloseWaitsForCallsInsideAndRefusesLaterOnes) {
    test::TestServer s(test::test_config(), false);
    auto gate = std::make_shared<CallbackGate>(*s.server);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        gate->run([&](ControlServer&) {
            inside = true;
            while (!release.load()) std::this_thread::sleep_for(1ms);
            finished = true;
        });
    });
    while (!inside.load()) std::this_thread::sleep_for(1ms);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate->close();
        closed = true;
    });
    // A call the gate refuses says close has begun: it shuts the gate and
    // starts its wait for the call inside in one hold of the gate's lock.
    EXPECT_TRUE(test::wait_until([&] {
        bool ran = false;
        gate->run([&](ControlServer&) { ran = true; });
        return !ran;
    }));
    EXPECT_FALSE(closed.load());  // still waiting for the call inside
    release = true;
    closer.join();
    caller.join();
    EXPECT_TRUE(finished.load());

    bool ran = false;
    gate->run([&](ControlServer&) { ran = true; });
    EXPECT_FALSE(ran);
}

// Many threads keep calling while the gate closes: every call either ran
// to its end before close returned or did not run at all.
TEST(CallbackGate, NoCallRunsPastClose) {
    test::TestServer s(test::test_config(), false);
    auto gate = std::make_shared<CallbackGate>(*s.server);
    std::atomic<int> running{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> violation{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                gate->run([&](ControlServer&) {
                    ++calls;
                    ++running;
                    if (closed.load()) violation = true;
                    --running;
                });
            }
        });
    }
    // Close while the calls come, not before the first.
    EXPECT_TRUE(test::wait_until([&] { return calls.load() > 0; }));
    gate->close();
    closed = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(violation.load());
    EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace tavrosen::net
