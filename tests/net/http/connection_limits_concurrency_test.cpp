// Connection places taken on the accepting strand and given back by sessions
// ending on any network thread: runs under ThreadSanitizer (four network
// threads, eight client threads, HTTP and WebSocket sessions).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/http/http_server.h"
#include "support/common_child_process.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

// The invariant: after a storm of connections that are refused, served,
// upgraded, dropped mid-request and evicted, every place is given back, so
// the server admits its full total again, and no more.
TEST(ConnectionLimitsConcurrency, EveryPlaceComesBackAfterAStorm) {
    Router router;
    router.add({"GET"}, "/fast", [](const Request&) { return Reply(200, "fast"); });
    HttpServerOptions options;
    options.io_threads = 4;
    options.max_connections = 8;
    options.descriptor_reserve = 0;
    HttpServer server(options, std::move(router), HttpHooks{});
    server.set_websocket_route("/ws", WebSocketHandlers{});
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
    const std::uint16_t port = server.port();
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const char* from = addresses[(t + i) % 3];
                try {
                    switch (i % 3) {
                    case 0: {
                        test::RawConnection conn(port, from);
                        conn.send(test::request_text("GET", "/fast"));
                        if (conn.read_response().status == 200) ++served;
                        break;
                    }
                    case 1: {
                        test::WsClient ws(port, "/ws", {}, from);
                        if (ws.open()) ws.send_close(1000);
                        break;
                    }
                    default: {
                        test::RawConnection conn(port, from);
                        if (i % 2 == 0) conn.send("GET /fast HTTP/1.1\r\nHo");  // gone mid-head
                        break;  // or silent: a newcomer may evict it
                    }
                    }
                } catch (const std::runtime_error&) {
                    // refused over a cap: the storm is the point
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_GT(served.load(), 0);

    // Once every ended session is gone, the server admits its total again:
    // each of the eight is served, the ninth refused.
    std::vector<std::unique_ptr<test::RawConnection>> held;
    auto fill = [&] {
        for (std::size_t n = 0; n < options.max_connections; ++n) {
            auto conn = std::make_unique<test::RawConnection>(port, addresses[n % 3]);
            conn->send(test::request_text("GET", "/fast", {}, std::nullopt, false));
            if (conn->read_response().status != 200) return false;
            held.push_back(std::move(conn));
        }
        return true;
    };
    EXPECT_TRUE(tavrosen::test::wait_until(
        [&] {
            held.clear();
            try {
                return fill();
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        20s));
    test::RawConnection ninth(port);
    ninth.send(test::request_text("GET", "/fast"));
    EXPECT_EQ(ninth.read_response().status, 503);
    held.clear();
    server.stop();
}

}  // namespace
}  // namespace tavrosen::net
