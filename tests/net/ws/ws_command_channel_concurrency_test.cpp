// The command frame on threads: clients that number their commands alike
// run them side by side, each answered from its own record; a repeat on one
// record while its first run still goes is refused at once and unrecorded;
// no lock is held while a command runs. Races the records' look-ups,
// recording and eviction.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/ws/ws_command_channel.h"
#include "support/common_wait.h"

namespace tavrosen::net {
namespace {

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
    table.add("fast", [](const WsCommand&) { return WsOutcome::done(); });
    return table;
}

std::string send(WsCommandChannel& channel, WsCommandRecord& record, const std::string& text) {
    return channel.handle(record, "127.0.0.1", "127.0.0.1:4480", text);
}

std::string ack(const std::string& id) {
    return R"({"command_id":")" + id + R"(","ok":true,"type":"command_ack"})";
}

const std::string kMessage = R"({"type":"slow","command_id":"dup"})";

TEST(WsCommandRecords, ClientsNumberingAlikeRunSideBySide) {
    Latch latch;
    WsCommandChannel channel(slow_table(latch));
    std::vector<WsCommandRecord> records(4);
    std::vector<std::future<std::string>> runs;
    for (auto& record : records) {
        runs.push_back(std::async(std::launch::async, [&] { return send(channel, record, kMessage); }));
    }
    // All four are inside the command at once: no client waits for another's
    // run, and the channel holds no lock while a command runs.
    EXPECT_TRUE(test::wait_until([&] { return latch.inside.load() == 4; }));
    latch.release();
    for (auto& run : runs) EXPECT_EQ(run.get(), ack("dup"));
    EXPECT_EQ(latch.runs.load(), 4);
    // Each has its own record now.
    for (auto& record : records) EXPECT_EQ(send(channel, record, kMessage), ack("dup"));
    EXPECT_EQ(latch.runs.load(), 4);
}

TEST(WsCommandRecords, ARepeatWhileTheFirstRunGoesIsRefusedUnrecorded) {
    Latch latch;
    WsCommandChannel channel(slow_table(latch));
    WsCommandRecord record;
    auto first = std::async(std::launch::async, [&] { return send(channel, record, kMessage); });
    ASSERT_TRUE(test::wait_until([&] { return latch.inside.load() == 1; }));
    EXPECT_EQ(send(channel, record, kMessage),
              R"({"command_id":"dup","error":"command in progress","ok":false,"type":"command_ack"})");
    // Another type under that id is refused too, mid-run; other ids run.
    EXPECT_EQ(send(channel, record, R"({"type":"fast","command_id":"dup"})"),
              R"({"command_id":"dup","error":"command in progress","ok":false,"type":"command_ack"})");
    EXPECT_EQ(send(channel, record, R"({"type":"fast","command_id":"other"})"), ack("other"));
    latch.release();
    EXPECT_EQ(first.get(), ack("dup"));
    // The refusals were not recorded: the first run's reply is.
    EXPECT_EQ(send(channel, record, kMessage), ack("dup"));
    EXPECT_EQ(latch.runs.load(), 1);
}

// Many clients, each sending its own ids over a small record while others
// send theirs: every reply is the client's own, and each id ran once while
// it stayed recorded.
TEST(WsCommandRecords, ManyClientsRecordAndEvictTheirOwnIds) {
    WsCommandTable table;
    std::atomic<int> runs{0};
    table.add("fast", [&runs](const WsCommand&) {
        ++runs;
        return WsOutcome::done();
    });
    WsCommandChannel channel(std::move(table));
    constexpr int kClients = 6;
    constexpr int kIds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            WsCommandRecord record(16);
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < kIds; ++i) {
                    // Each id twice in a row: the repeat comes from the record.
                    const std::string id = fmt::format("{}", i);
                    const std::string message = R"({"type":"fast","command_id":")" + id + "\"}";
                    if (send(channel, record, message) != ack(id)) ++wrong;
                    if (send(channel, record, message) != ack(id)) ++wrong;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // 16 of 40 stay recorded, so every round runs every id once per client.
    EXPECT_EQ(runs.load(), kClients * 3 * kIds);
}

}  // namespace
}  // namespace tavrosen::net
