// WebSocket clients spread over several loops of one thread each, answered
// on their loop while another thread pushes to all of them: runs under
// ThreadSanitizer. Races the pusher's hand-off to each loop against the
// replies written on it, and stop against the loops' closing handshakes.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http/http_server.h"
#include "support/common_wait.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

// Each client is owed kPushes + kMessages = 250 frames, 1500 over all six.
constexpr int kClients = 6;
constexpr int kPushes = 200;
constexpr int kMessages = 50;

// The invariant: each client gets every push and every reply, each kind in
// the order it was made, and stop closes every client with 1000.
TEST(WebSocketLoopsConcurrency, EachClientKeepsItsOrderAndStopClosesEveryLoop) {
    HttpServerOptions options;
    options.io_threads = 2;
    options.websocket_threads = 3;
    options.websocket_ping_interval = 0ms;
    // The mutex and the list are declared before the server, so they outlive it: its open handler
    // uses both from the server's threads.
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketConnection>> open;
    WebSocketHandlers ws;
    ws.open = [&](const std::shared_ptr<WebSocketConnection>& c) {
        std::lock_guard<std::mutex> lock(mutex);
        open.push_back(c);
    };
    ws.message = [](const std::shared_ptr<WebSocketConnection>& c, std::string&& text, bool) {
        c->send_text("re:" + text);
    };
    HttpServer server(options, Router{}, HttpHooks{});
    server.set_websocket_route("/ws", std::move(ws));
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.start();

    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::WsClient>(server.port(), "/ws"));
        ASSERT_TRUE(clients.back()->open());
    }
    // A client can see its handshake finished before the server's open handler has run. Without
    // this wait the pusher could copy a list that lacks some connections, and their readers would
    // wait for pushes that never come.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return open.size() == kClients;
        },
        10s));

    std::thread pusher([&] {
        std::vector<std::shared_ptr<WebSocketConnection>> targets;
        {
            // Copied under the lock, so that the sends below run without holding it.
            std::lock_guard<std::mutex> lock(mutex);
            targets = open;
        }
        for (int n = 0; n < kPushes; ++n) {
            for (const auto& c : targets) c->send_text(fmt::format("push:{}", n));
        }
    });
    // One slot for each reader, so the threads write without a lock; the slots are read after the
    // joins.
    std::vector<std::string> faults(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
        readers.emplace_back([&, i] {
            test::WsClient& client = *clients[static_cast<std::size_t>(i)];
            for (int m = 0; m < kMessages; ++m) client.send_text(fmt::format("{}", m));
            int pushes = 0, replies = 0;
            try {
                while (pushes < kPushes || replies < kMessages) {
                    const auto frame = client.read_frame();
                    // Pushes and replies may interleave freely, but each kind must count up by
                    // one. After 3 pushes and 1 reply just "push:3" or "re:1" is accepted, so a
                    // lost, repeated or swapped frame ends the reader with a fault.
                    if (frame.payload == fmt::format("push:{}", pushes)) {
                        ++pushes;
                    } else if (frame.payload == fmt::format("re:{}", replies)) {
                        ++replies;
                    } else {
                        faults[static_cast<std::size_t>(i)] =
                            fmt::format("after push {} and reply {}: {}", pushes, replies, frame.payload);
                        return;
                    }
                }
            } catch (const std::exception& e) {
                // An exception that left the thread's function would end the whole process.
                faults[static_cast<std::size_t>(i)] = e.what();
            }
        });
    }
    pusher.join();
    for (auto& t : readers) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(faults[static_cast<std::size_t>(i)], "") << "client " << i;

    // stop runs on a thread of its own, so that this one can read each close frame and answer it
    // while stop is under way.
    std::thread stopper([&] { server.stop(); });
    for (int i = 0; i < kClients; ++i) {
        const auto close = clients[static_cast<std::size_t>(i)]->read_until_close();
        ASSERT_TRUE(close.has_value()) << "client " << i;
        EXPECT_EQ(close->close_code(), 1000) << "client " << i;
        clients[static_cast<std::size_t>(i)]->send_close(1000);
        clients[static_cast<std::size_t>(i)].reset();
    }
    stopper.join();
    EXPECT_EQ(server.websocket_count(), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    // The list would otherwise be destroyed after the server; clearing it drops these references
    // to the connections while the server still exists.
    open.clear();
}

}  // namespace
}  // namespace tavrosen::net
