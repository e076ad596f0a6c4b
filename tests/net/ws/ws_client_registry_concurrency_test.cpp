// Patches broadcast from several threads race the push loop's ticks and
// clients connecting: no client sees a patch before its snapshot, none
// twice, and none that was broadcast after it connected goes missing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/ws/ws_client_registry.h"
#include "support/net_fake_connection.h"

namespace tavrosen::net {
namespace {

using test::FakeConnection;

TEST(WsClientsRace, PatchesTicksAndConnectsKeepEveryClientsOrder) {
    WsClientRegistry clients;
    std::atomic<int> tickets{0};
    std::atomic<bool> done{false};
    struct Joined {
        std::shared_ptr<FakeConnection> connection;
        int ticket;  // patches with a higher ticket began after it connected
    };
    std::mutex joined_mutex;
    std::vector<Joined> joined;

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                const int ticket = ++tickets;
                clients.broadcast(std::make_shared<const std::string>(fmt::format("P{}", ticket)));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    threads.emplace_back([&] {  // the push loop
        while (!done.load()) {
            const auto due = clients.snapshot_due();
            WsClientRegistry::Tick tick;
            if (due.pending > 0) {
                tick.snapshot = std::make_shared<const std::string>("S");
                tick.snapshot_patch_seq = due.patch_seq;
            }
            tick.meters = std::make_shared<const std::string>("M");
            clients.send_tick(tick);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_shared<FakeConnection>();
        clients.add(c);
        std::lock_guard<std::mutex> lock(joined_mutex);
        joined.push_back({c, tickets.load()});
        if (i % 20 == 0) std::this_thread::yield();
    }
    done = true;
    for (auto& t : threads) t.join();
    const int last = tickets.load();
    // A last tick: every client has had its snapshot.
    const auto due = clients.snapshot_due();
    WsClientRegistry::Tick tick;
    tick.snapshot = std::make_shared<const std::string>("S");
    tick.snapshot_patch_seq = due.patch_seq;
    clients.send_tick(tick);
    EXPECT_EQ(clients.snapshot_due().pending, 0u);

    std::size_t served = 0;
    for (const auto& j : joined) {
        // A client that would have needed more than the held bound is closed
        // with 1008 instead (the tick thread fell that far behind).
        const bool closed = j.connection->close_code() == 1008;
        bool snapshot_seen = false;
        std::set<int> patches;
        for (const auto& text : j.connection->texts()) {
            if (text == "S") {
                EXPECT_FALSE(snapshot_seen) << "a second snapshot";
                snapshot_seen = true;
            } else if (text[0] == 'P') {
                ASSERT_TRUE(snapshot_seen) << "a patch before the snapshot";
                EXPECT_TRUE(patches.insert(std::stoi(text.substr(1))).second) << "a patch twice";
            }
        }
        if (closed) {
            EXPECT_FALSE(snapshot_seen);
            continue;
        }
        ASSERT_TRUE(snapshot_seen);
        ++served;
        for (int p = j.ticket + 1; p <= last; ++p) ASSERT_TRUE(patches.count(p)) << "patch " << p << " lost";
    }
    EXPECT_GT(served, 0u);
}

}  // namespace
}  // namespace tavrosen::net
