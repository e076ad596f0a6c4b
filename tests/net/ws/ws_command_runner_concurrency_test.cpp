// The command runner on its threads: each client's messages run one at a
// time in arrival order while clients run side by side; a client with too
// many waiting is not read from until half ran; a closed client's waiting
// messages are dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/ws/ws_command_runner.h"
#include "support/common_wait.h"
#include "support/net_fake_connection.h"

namespace tavrosen::net {
namespace {

using test::FakeConnection;

// Records the runs; a message "hold" waits until released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::map<const WebSocketConnection*, std::vector<std::string>> order;
    std::map<const WebSocketConnection*, int> inside;
    int inside_total = 0;
    int most_inside_one_client = 0;
    int most_inside_total = 0;

    WsCommandRunner::Task task(const WebSocketConnection* client, std::string text) {
        return [this, client, text] {
            std::unique_lock<std::mutex> lock(mutex);
            order[client].push_back(text);
            most_inside_one_client = std::max(most_inside_one_client, ++inside[client]);
            most_inside_total = std::max(most_inside_total, ++inside_total);
            if (text == "hold") cv.wait(lock, [this] { return released; });
            --inside[client];
            --inside_total;
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
    std::size_t ran(const WebSocketConnection* client) {
        std::lock_guard<std::mutex> lock(mutex);
        return order[client].size();
    }
};

TEST(WsCommandRunner, EachClientInOrderClientsSideBySide) {
    Recorder rec;
    WsCommandRunner runner(3, 1000);
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();
    // Both clients hold one of the threads at once: they run in parallel.
    runner.submit(a, rec.task(a.get(), "hold"));
    runner.submit(b, rec.task(b.get(), "hold"));
    for (int i = 0; i < 200; ++i) {
        runner.submit(a, rec.task(a.get(), fmt::format("a{}", i)));
        runner.submit(b, rec.task(b.get(), fmt::format("b{}", i)));
    }
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(rec.mutex);
        return rec.inside_total == 2;
    }));
    rec.release();
    ASSERT_TRUE(test::wait_until([&] { return rec.ran(a.get()) == 201 && rec.ran(b.get()) == 201; }));
    runner.stop();
    for (const auto& [client, prefix] : {std::pair{a.get(), "a"}, std::pair{b.get(), "b"}}) {
        const auto& order = rec.order[client];
        for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i + 1], fmt::format("{}{}", prefix, i));
    }
    EXPECT_EQ(rec.most_inside_one_client, 1);
    EXPECT_GE(rec.most_inside_total, 2);
}

TEST(WsCommandRunner, AClientWithTooManyWaitingIsNotReadFromUntilHalfRan) {
    Recorder rec;
    WsCommandRunner runner(2, 8);
    auto a = std::make_shared<FakeConnection>();
    EXPECT_TRUE(runner.idle(a));
    runner.submit(a, rec.task(a.get(), "hold"));
    ASSERT_TRUE(test::wait_until([&] { return rec.ran(a.get()) == 1; }));
    // Running: a message handled on the spot would overtake it.
    EXPECT_FALSE(runner.idle(a));
    for (int i = 0; i < 7; ++i) runner.submit(a, rec.task(a.get(), "m"));
    EXPECT_FALSE(a->paused());
    runner.submit(a, rec.task(a.get(), "m"));  // eight waiting
    EXPECT_TRUE(a->paused());
    EXPECT_EQ(a->pauses(), 1);
    rec.release();
    ASSERT_TRUE(test::wait_until([&] { return rec.ran(a.get()) == 9; }));
    EXPECT_FALSE(a->paused());
    EXPECT_EQ(a->resumes(), 1);
    EXPECT_TRUE(test::wait_until([&] { return runner.idle(a); }));
}

TEST(WsCommandRunner, AForgottenClientsWaitingMessagesAreDropped) {
    Recorder rec;
    WsCommandRunner runner(2, 100);
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();
    runner.submit(a, rec.task(a.get(), "hold"));
    ASSERT_TRUE(test::wait_until([&] { return rec.ran(a.get()) == 1; }));
    for (int i = 0; i < 5; ++i) runner.submit(a, rec.task(a.get(), "dropped"));
    runner.forget(a);
    rec.release();
    runner.submit(b, rec.task(b.get(), "after"));
    ASSERT_TRUE(test::wait_until([&] { return rec.ran(b.get()) == 1; }));
    runner.stop();
    EXPECT_EQ(rec.ran(a.get()), 1u);
    // Nothing is taken after stop.
    runner.submit(b, rec.task(b.get(), "late"));
    EXPECT_EQ(rec.ran(b.get()), 1u);
}

}  // namespace
}  // namespace tavrosen::net
