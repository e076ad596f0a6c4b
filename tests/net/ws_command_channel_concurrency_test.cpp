// Repeats of a command id while its first run is still going, on threads:
// they run nothing, wait for the first run's reply at most as long as the
// channel allows, and give up at once when the channel stops. Different
// ids run side by side.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "net/ws_command_channel.h"
#include "support/audio_engine_wait.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

// A command that holds until released, counting its runs.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> runs{0};

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

WsCommandTable slow_table(Latch& latch) {
    WsCommandTable table;
    table.add("slow", [&latch](const WsCommand&) {
        ++latch.runs;
        ++latch.inside;
        std::unique_lock<std::mutex> lock(latch.mutex);
        latch.cv.wait(lock, [&] { return latch.open; });
        --latch.inside;
        return WsOutcome::done();
    });
    return table;
}

std::string send(WsCommandChannel& channel, const std::string& text) {
    return channel.handle("127.0.0.1", "127.0.0.1:4480", text);
}

const std::string kMessage = R"({"type":"slow","command_id":"dup"})";
const std::string kAck = R"({"command_id":"dup","ok":true,"type":"command_ack"})";
const std::string kInProgress =
    R"({"command_id":"dup","error":"command in progress","ok":false,"type":"command_ack"})";

TEST(WsCommandRepeats, ARepeatWaitsForTheFirstRunAndRunsNothing) {
    Latch latch;
    WsCommandChannel channel(slow_table(latch));
    const std::size_t lines_before = test::log_count(kMessage);
    auto first = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    ASSERT_TRUE(test::wait_until([&] { return latch.inside.load() == 1; }));
    auto second = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    auto third = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    // Both repeats logged their request line, so they are in the frame.
    ASSERT_TRUE(test::wait_until([&] { return test::log_count(kMessage) >= lines_before + 3; }));
    // Where it must not wait (a network thread), a repeat is handed back.
    const auto parsed = channel.parse("127.0.0.1", "127.0.0.1:4480", kMessage);
    ASSERT_TRUE(parsed.command.has_value());
    EXPECT_FALSE(channel.run(*parsed.command, "127.0.0.1", "127.0.0.1:4480", false).has_value());
    // Another type under that id is refused at once, mid-run.
    EXPECT_EQ(send(channel, R"({"type":"other","command_id":"dup"})"),
              R"({"command_id":"dup","error":"command_id was used for another command","ok":false,"type":"command_ack"})");
    latch.release();
    EXPECT_EQ(first.get(), kAck);
    EXPECT_EQ(second.get(), kAck);
    EXPECT_EQ(third.get(), kAck);
    EXPECT_EQ(latch.runs.load(), 1);
}

TEST(WsCommandRepeats, ARepeatGivesUpAfterItsWaitWithoutARecord) {
    Latch latch;
    WsChannelOptions options;
    options.duplicate_wait = 50ms;
    WsCommandChannel channel(slow_table(latch), options);
    auto first = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    ASSERT_TRUE(test::wait_until([&] { return latch.inside.load() == 1; }));
    EXPECT_EQ(send(channel, kMessage), kInProgress);
    latch.release();
    EXPECT_EQ(first.get(), kAck);
    // The give-up was not recorded: the first run's reply is.
    EXPECT_EQ(send(channel, kMessage), kAck);
    EXPECT_EQ(latch.runs.load(), 1);
}

TEST(WsCommandRepeats, StopReleasesWaitingRepeats) {
    Latch latch;
    WsChannelOptions options;
    options.duplicate_wait = std::chrono::hours(1);
    WsCommandChannel channel(slow_table(latch), options);
    auto first = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    ASSERT_TRUE(test::wait_until([&] { return latch.inside.load() == 1; }));
    const std::size_t lines_before = test::log_count(kMessage);
    auto repeat = std::async(std::launch::async, [&] { return send(channel, kMessage); });
    ASSERT_TRUE(test::wait_until([&] { return test::log_count(kMessage) > lines_before; }));
    channel.stop();
    EXPECT_EQ(repeat.get(), kInProgress);
    latch.release();
    EXPECT_EQ(first.get(), kAck);
}

TEST(WsCommandRepeats, DifferentIdsRunSideBySide) {
    Latch latch;
    WsCommandChannel channel(slow_table(latch));
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::async(std::launch::async, [&channel, i] {
            return send(channel, R"({"type":"slow","command_id":"c)" + std::to_string(i) + "\"}");
        }));
    }
    // All four are inside the command at once: the channel holds no lock
    // while a command runs.
    EXPECT_TRUE(test::wait_until([&] { return latch.inside.load() == 4; }));
    latch.release();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(runs[i].get(), R"({"command_id":"c)" + std::to_string(i) + R"(","ok":true,"type":"command_ack"})");
    }
}

}  // namespace
}  // namespace tavrosen::net
