// The send queue of a WebSocket client that stops reading: it loses its
// droppable frames first (oldest first, the newest kept), and is closed
// with 1008 only when the frames that must arrive are still over the
// bound. A client that keeps reading gets everything meanwhile.
//
// Each case pushes far more than the kernel's socket buffers can hold
// (loopback may grow a receive buffer to 32 MiB), so the server's own
// queue is what decides.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "net/http/http_server.h"
#include "net/http/json_reply.h"
#include "support/common_wait.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 32 * 1024;

// The largest a socket's kernel buffer may grow to ("min default max").
std::size_t buffer_max(const char* file) {
    std::ifstream in(file);
    std::size_t min = 0, def = 0, max = 0;
    in >> min >> def >> max;
    return max;
}

// Twice what the stalled side's send and receive buffers could ever hold,
// and at least 16 MiB.
const int kFrames = static_cast<int>(std::max<std::size_t>(
    512, 2 * (buffer_max("/proc/sys/net/ipv4/tcp_wmem") + buffer_max("/proc/sys/net/ipv4/tcp_rmem")) / kFrameBytes));

struct Rig {
    Rig() {
        HttpServerOptions options;
        options.websocket_max_queued_bytes = 256 * 1024;
        options.websocket_max_queued_messages = 64;
        options.websocket_ping_interval = 0ms;
        // The close frame waits behind a write the stalled client holds up.
        options.stop_grace = 30s;
        HttpHooks hooks;
        hooks.on_exception = route_exception_reply;
        hooks.log = [](HttpLogLevel, std::string_view line) { Logger::log(LogLevel::Warn, line); };
        server = std::make_unique<HttpServer>(options, Router{}, std::move(hooks));
        WebSocketHandlers ws;
        ws.open = [this](const std::shared_ptr<WebSocketConnection>& c) {
            std::lock_guard<std::mutex> lock(mutex);
            open.push_back(c);
        };
        ws.message = [this](const std::shared_ptr<WebSocketConnection>& c, std::string&& text, bool) {
            if (on_message) on_message(c, text);
        };
        server->set_websocket_route("/ws", std::move(ws));
        EXPECT_TRUE(server->listen("127.0.0.1", 0));
        server->start();
    }
    // Sessions go before the server whose state they point into.
    ~Rig() {
        server->stop();
        open.clear();
    }

    // Connects and returns the server side of the connection.
    std::shared_ptr<WebSocketConnection> connect(std::unique_ptr<test::WsClient>& client) {
        std::size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = open.size();
        }
        client = std::make_unique<test::WsClient>(server->port(), "/ws");
        EXPECT_TRUE(client->open());
        EXPECT_TRUE(test::wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return open.size() > before;
        }));
        std::lock_guard<std::mutex> lock(mutex);
        return open.back();
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketConnection>> open;
    std::function<void(const std::shared_ptr<WebSocketConnection>&, const std::string&)> on_message;
    std::unique_ptr<HttpServer> server;
};

SharedText frame(char kind, int seq) {
    std::string text = fmt::format("{}{:05}:", kind, seq);
    text.resize(kFrameBytes, 'x');
    return std::make_shared<const std::string>(std::move(text));
}

int seq_of(const std::string& payload) {
    return std::stoi(payload.substr(1, 5));
}

TEST(WsSendQueue, AClientThatStopsReadingLosesItsOldestDroppableFramesAndStaysOpen) {
    Rig rig;
    std::unique_ptr<test::WsClient> client;
    auto conn = rig.connect(client);
    for (int i = 0; i < kFrames; ++i) conn->send_text(frame('D', i), FrameClass::Droppable);
    conn->send_text(frame('R', 0), FrameClass::Reliable);

    // Now it reads: the frames come in order, some droppable ones are gone,
    // the newest droppable one and the reliable one made it.
    std::vector<std::string> got;
    for (;;) {
        const auto f = client->read_frame();
        ASSERT_EQ(f.opcode, 1);
        if (f.payload[0] == 'R') break;
        got.push_back(f.payload.substr(0, 7));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(seq_of(got.back()), kFrames - 1);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(seq_of(got[i - 1]), seq_of(got[i]));
    // Still open: a later frame arrives.
    conn->send_text(frame('R', 1), FrameClass::Reliable);
    EXPECT_EQ(client->read_frame().payload.substr(0, 7), "R00001:");
}

TEST(WsSendQueue, AClientStillOverTheBoundWithReliableFramesIsClosedWith1008) {
    Rig rig;
    std::unique_ptr<test::WsClient> stalled_client;
    std::unique_ptr<test::WsClient> reader_client;
    auto stalled = rig.connect(stalled_client);
    auto reader = rig.connect(reader_client);

    std::atomic<int> read{0};
    std::thread drain([&] {
        try {
            for (int i = 0; i < kFrames; ++i) {
                const auto f = reader_client->read_frame();
                if (f.opcode != 1 || seq_of(f.payload) != i) break;
                read = i + 1;
            }
        } catch (const std::exception&) {
        }
    });
    // The same frames to both; the reader is given each in step with its
    // reading, so only the stalled client falls behind.
    bool refused = false;
    for (int i = 0; i < kFrames; ++i) {
        const auto text = frame('R', i);
        if (!stalled->send_text(text, FrameClass::Reliable)) refused = true;
        ASSERT_TRUE(reader->send_text(text, FrameClass::Reliable));
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (read.load() <= i && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ASSERT_GT(read.load(), i);
    }
    drain.join();
    EXPECT_EQ(read.load(), kFrames);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(test::log_contains("is not reading; its send queue is full, closing it (1008)"));

    // Reading at last, the stalled client finds what the kernel held, then
    // the close frame with 1008.
    const auto close = stalled_client->read_until_close(30s);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->close_code(), 1008);
}

// A client whose messages wait for a command thread is not read from until
// they ran: what it sends meanwhile stays in the socket, then comes in order.
TEST(WsSendQueue, APausedClientIsReadAgainOnlyOnceResumed) {
    Rig rig;
    std::mutex mutex;
    std::vector<std::string> got;
    std::atomic<bool> resumed{false};
    std::atomic<bool> read_while_paused{false};
    rig.on_message = [&](const std::shared_ptr<WebSocketConnection>& c, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(text);
        if (text == "first") c->pause_reading();
        if (text != "first" && !resumed.load()) read_while_paused = true;
    };
    std::unique_ptr<test::WsClient> client;
    auto conn = rig.connect(client);
    client->send_text("first");
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !got.empty();
    }));
    std::size_t sent = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string text = fmt::format("later-{}", i);
        client->send_text(text);
        sent += text.size() + 6;  // a masked client frame's head: 2 bytes and the 4-byte key
    }
    // They have reached the server's socket, where they stay unread.
    ASSERT_TRUE(test::wait_until([&] {
        const auto queues = test::loopback_queues(rig.server->port());
        const auto it = queues.find(client->local_port());
        return it != queues.end() && it->second.unacknowledged == 0 && it->second.unread == sent;
    }));
    resumed = true;
    conn->resume_reading();
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() == 6;
    }));
    EXPECT_FALSE(read_while_paused.load());
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i + 1], fmt::format("later-{}", i));
}

}  // namespace
}  // namespace tavrosen::net
