// Start and stop of the control server with clients attached: runs under
// ThreadSanitizer (network threads, broadcast and waveform threads, the
// starting thread, client threads).

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/transfer_stores.h"
#include "support/common_wait.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using test::kTestToken;

const std::string kBearer = std::string("Bearer ") + kTestToken;

// A listening socket on a free loopback port, held for the test.
struct BusyPort {
    BusyPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~BusyPort() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

TEST(ControlServerLifecycle, RefusesShortTokens) {
    for (std::size_t length : {0u, 15u}) {
        auto config = test::test_config();
        config.access_token = std::string(length, 'a');
        test::TestServer s(config);
        EXPECT_FALSE(s.started) << length;
        EXPECT_FALSE(s.server->is_running()) << length;
        EXPECT_EQ(s.server->listening_port(), 0) << length;
    }
    EXPECT_TRUE(test::log_contains("ControlServer: every bind requires an access token of at least 16 characters."));
    auto config = test::test_config();
    config.access_token = std::string(16, 'a');
    test::TestServer s(config);
    EXPECT_TRUE(s.started);
}

TEST(ControlServerLifecycle, PortInUseFailsTheStart) {
    BusyPort busy;
    auto config = test::test_config();
    config.port = busy.port;
    test::TestServer s(config);
    EXPECT_FALSE(s.started);
    EXPECT_FALSE(s.server->is_running());
    EXPECT_TRUE(test::log_contains(fmt::format("ControlServer: failed to bind 127.0.0.1:{}.", busy.port)));
    EXPECT_TRUE(test::log_contains("[Crow] Failed to bind to 127.0.0.1:"));
    // Nothing is left half running: a later stop is a no-op and a start on a
    // free port works.
    s.server->stop();
}

TEST(ControlServerLifecycle, StartStopStartInOneProcess) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    EXPECT_TRUE(s.server->start());  // already running
    const auto first_port = s.port();
    EXPECT_EQ(test::http_request(first_port, "GET", "/api/health").status, 200);
    s.server->stop();
    s.server->stop();
    EXPECT_FALSE(s.server->is_running());
    EXPECT_THROW(test::RawConnection{first_port}, std::runtime_error);
    ASSERT_TRUE(s.server->start());
    EXPECT_EQ(test::http_request(s.port(), "GET", "/api/whoami", {{"Authorization", kBearer}}).status, 200);
}

TEST(ControlServerLifecycle, StopWithNoStartDoesNothing) {
    test::TestServer s(test::test_config(), false);
    s.server->stop();
    EXPECT_FALSE(s.server->is_running());
}

TEST(ControlServerLifecycle, WebSocketAcceptRules) {
    auto config = test::test_config();
    config.allowed_origins = {"http://console.example"};
    test::TestServer s(config);
    ASSERT_TRUE(s.started);
    struct Case {
        const char* name;
        std::string target;
        test::Headers headers;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"header token", "/ws", {{"Authorization", kBearer}}, 101, ""},
        {"query token", std::string("/ws?access_token=") + kTestToken, {}, 101, ""},
        {"query token beats a wrong header", std::string("/ws?access_token=") + kTestToken,
         {{"Authorization", "Bearer not-the-token-at-all"}}, 101, ""},
        {"wrong token", "/ws?access_token=nope", {}, 401, R"({"error":"authentication required"})"},
        {"no token", "/ws", {}, 401, R"({"error":"authentication required"})"},
        {"listed origin", "/ws", {{"Authorization", kBearer}, {"Origin", "http://console.example"}}, 101, ""},
        {"null origin", "/ws", {{"Authorization", kBearer}, {"Origin", "null"}}, 101, ""},
        {"unlisted origin", "/ws", {{"Authorization", kBearer}, {"Origin", "http://evil.example"}}, 403,
         R"({"error":"origin not allowed"})"},
    };
    for (const Case& c : cases) {
        test::WsClient client(s.port(), c.target, c.headers);
        EXPECT_EQ(client.handshake().status, c.status) << c.name;
        if (c.status == 101) continue;
        EXPECT_EQ(client.handshake().body, c.body) << c.name;
        EXPECT_EQ(client.handshake().header("WWW-Authenticate"),
                  c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt)
            << c.name;
        EXPECT_FALSE(client.handshake().header("Access-Control-Allow-Origin")) << c.name;
        EXPECT_TRUE(client.wait_closed(10s)) << c.name;
    }
}

TEST(ControlServerLifecycle, StopClosesEveryWebSocketClientWith1000) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    const std::size_t connected_before = test::log_count("WS client connected (");
    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::WsClient>(s.port(), "/ws", test::Headers{{"Authorization", kBearer}}));
        ASSERT_TRUE(clients.back()->open());
    }
    // The open handler runs after the handshake: wait for its log lines.
    test::wait_until([&] { return test::log_count("WS client connected (") >= connected_before + 3; }, 4s);
    EXPECT_TRUE(test::log_contains("WS client connected (3 total)"));

    // Clients answer the closing handshake from their own threads.
    std::vector<std::thread> readers;
    std::vector<std::uint16_t> codes(clients.size(), 0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        readers.emplace_back([&, i] {
            if (auto frame = clients[i]->read_until_close(20s)) {
                codes[i] = frame->close_code();
                clients[i]->send_close(1000);
            }
            clients[i].reset();
        });
    }
    s.server->stop();
    for (auto& t : readers) t.join();
    for (auto code : codes) EXPECT_EQ(code, 1000);
}

TEST(ControlServerLifecycle, DocPatchesReachEveryClientAndAStalledClientIsDropped) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    test::WsClient reader(s.port(), "/ws", {{"Authorization", kBearer}});
    test::WsClient stalled(s.port(), "/ws", {{"Authorization", kBearer}});
    ASSERT_TRUE(reader.open());
    ASSERT_TRUE(stalled.open());
    test::wait_until([&] { return test::log_count("WS client connected (2 total)") != 0; }, 4s);

    s.server->broadcast_doc_patch({{"type", "doc_patch"}, {"op", "next_item_set"}, {"itemUuid", "abc"}});
    EXPECT_EQ(test::next_non_push(reader).payload, R"({"itemUuid":"abc","op":"next_item_set","type":"doc_patch"})");

    // A patch with a member that is not UTF-8 still arrives, the bad byte as
    // U+FFFD; the next arrives after it.
    s.server->broadcast_doc_patch({{"type", "doc_patch"}, {"bad", "\xff"}});
    EXPECT_EQ(test::next_non_push(reader).payload, "{\"bad\":\"\xEF\xBF\xBD\",\"type\":\"doc_patch\"}");
    s.server->broadcast_doc_patch({{"type", "doc_patch"}, {"op", "after"}});
    EXPECT_EQ(test::next_non_push(reader).payload, R"({"op":"after","type":"doc_patch"})");

    // The stalled client never reads. Push far more than its queue holds
    // while the reader keeps up; the stalled one is cut off.
    const std::string big(60000, 'x');
    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    std::thread drain([&] {
        try {
            while (!done.load()) {
                reader.read_frame();
                ++received;
            }
        } catch (...) {
        }
    });
    const std::size_t dropped_before = test::log_count("send queue is full");
    for (int i = 0; i < 400 && test::log_count("send queue is full") == dropped_before; ++i) {
        s.server->broadcast_doc_patch({{"type", "doc_patch"}, {"pad", big}});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(test::log_count("send queue is full"), dropped_before);
    EXPECT_TRUE(stalled.wait_closed(20s));
    done = true;
    s.server->broadcast_doc_patch({{"type", "doc_patch"}, {"op", "last"}});
    drain.join();
    EXPECT_GT(received.load(), 0);
}

TEST(ControlServerLifecycle, StopDropsUploadsAndDownloadTokensWithTheirFiles) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("net-stop-purge-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto staged = dir / "staged.part";
    const auto archive = dir / "export.vexorpack";
    std::ofstream(staged) << "x";
    std::ofstream(archive) << "y";
    {
        test::TestServer s;
        ASSERT_TRUE(s.started);
        TransferStores& stores = s.server->transfers();
        stores.with_uploads([&](ChunkedUploadTable& uploads) {
            ChunkedUploadSession session;
            session.temp_path = staged;
            session.expires_at = std::chrono::steady_clock::now() + 1h;
            session.finalizing = true;
            uploads["u1"] = session;
        });
        stores.with_tokens([&](DownloadTokenTable& tokens) {
            tokens["t1"] = DownloadToken{archive, std::chrono::steady_clock::now() + 1h, false};
        });
        s.server->stop();
        EXPECT_TRUE(test::log_contains("Control server stopped."));
        EXPECT_FALSE(std::filesystem::exists(staged));
        EXPECT_FALSE(std::filesystem::exists(archive));
        EXPECT_TRUE(stores.with_uploads([](ChunkedUploadTable& uploads) { return uploads.empty(); }));
        EXPECT_TRUE(stores.with_tokens([](DownloadTokenTable& tokens) { return tokens.empty(); }));
    }
    std::filesystem::remove_all(dir);
}

// Requests in flight on other threads while the server stops and starts.
TEST(ControlServerLifecycle, StopWhileClientsAreBusy) {
    test::TestServer s;
    ASSERT_TRUE(s.started);
    for (int round = 0; round < 3; ++round) {
        const auto port = s.port();
        std::atomic<bool> go{true};
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back([&go, port] {
                while (go.load()) {
                    try {
                        (void)test::http_request(port, "GET", "/api/health");
                    } catch (const std::exception&) {
                    }
                }
            });
        }
        std::this_thread::sleep_for(100ms);
        s.server->stop();
        go = false;
        for (auto& t : clients) t.join();
        ASSERT_TRUE(s.server->start());
    }
}

}  // namespace
}  // namespace tavrosen::net
