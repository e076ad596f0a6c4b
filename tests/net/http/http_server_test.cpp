#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/http/arriving_body.h"
#include "net/http/http_server.h"
#include "net/http/json_reply.h"
#include "support/common_child_process.h"
#include "support/common_wait.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

// A gate that slow handlers wait on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void wait_for_waiters(int n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 20s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// More than loopback sockets take at once, with every byte telling its place.
std::string large_body() {
    std::string body(16u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

class LayerTest : public ::testing::Test {
protected:
    // credentials: requests with "X-Key: yes" show one (HttpHooks::authenticated).
    void start(HttpServerOptions options = {}, bool credentials = false) {
        Router router;
        router.add({"POST", "PUT"}, "/echo", [](const Request& r) { return Reply(200, r.body); },
                   RouteOptions{false, 1000});
        router.add({"GET"}, "/params/<string>/<int>/<path>", [](const Request& r) {
            return Reply(200, r.string_param(0) + "|" + std::to_string(r.int_param(1)) + "|" + r.string_param(2));
        });
        router.add({"GET"}, "/throw", [](const Request&) -> Reply { throw std::runtime_error("kaboom"); });
        router.add({"GET"}, "/fast", [](const Request&) { return Reply(200, "fast"); });
        router.add({"GET", "HEAD"}, "/large", [](const Request&) { return Reply(200, large_body()); });
        router.add({"GET"}, "/poll", [this](const Request&) { return Reply(200, "poll " + std::to_string(++polls)); },
                   RouteOptions{.body_limit = std::nullopt, .poll = true});
        const auto size_reply = [](const Request& r) { return Reply(200, std::to_string(r.body.size())); };
        router.add({"POST"}, "/big", size_reply, RouteOptions{.body_limit = 1u << 20});
        router.add({"POST"}, "/transfer", size_reply, RouteOptions{.body_limit = 1u << 20, .transfer_body = true});
        router.add({"POST"}, "/hooked", size_reply, RouteOptions{.body_limit = 1u << 20});
        router.add({"GET"}, "/slow", [this](const Request&) {
            gate.wait();
            return Reply(200, "slow");
        }, RouteOptions{true, std::nullopt});
        // A handler that runs on the network thread and blocks it.
        router.add({"GET"}, "/hold", [this](const Request&) {
            gate.wait();
            return Reply(200, "held");
        });
        router.add({"GET"}, "/edit", [](const Request&) { return Reply(200, "edit"); },
                   RouteOptions{.slow = true, .body_limit = std::nullopt});
        router.add({"GET"}, "/transfer-slow", [this](const Request&) {
            gate.wait();
            return Reply(200, "transfer");
        }, RouteOptions{.slow = true, .body_limit = std::nullopt, .pool = RoutePool::Transfer});
        router.add({"GET"}, "/analysis", [this](const Request& r) {
            gate.wait();
            return Reply(200, r.query + " run " + std::to_string(++analysis_runs));
        }, RouteOptions{.slow = true, .body_limit = std::nullopt, .pool = RoutePool::Analysis});
        // The body goes to sink_file at offset 100 (or to a descriptor that
        // refuses writes, "?readonly"); "?refuse" is refused at the head.
        router.add({"PUT"}, "/sink", [this](const Request& r) {
            ++sunk;
            return Reply(200, std::to_string(r.body_file->offset) + "+" + std::to_string(r.body_file->length));
        }, RouteOptions{.slow = true, .body_limit = 8u << 20, .pool = RoutePool::Transfer,
                        .body_sink = [this](const Request& r) -> std::variant<BodySink, Reply> {
                            if (r.query == "refuse") return json_err(409, "refused at the head");
                            auto fd = r.query == "readonly"
                                          ? std::make_shared<const core::UniqueFd>(::open("/proc/self/exe", O_RDONLY))
                                          : sink_file;
                            return BodySink{FileSpan{fd, 100, 0}, [this](std::error_code ec) {
                                                std::lock_guard lock(abandoned_mutex);
                                                abandoned.push_back(ec);
                                                return json_err(507, "taken back");
                                            }};
                        }});
        HttpHooks hooks;
        hooks.before = [](const Request& r) -> std::optional<Reply> {
            if (!r.header("X-Refuse").empty()) return json_err(403, "refused");
            return std::nullopt;
        };
        hooks.after = [](const Request&, Reply& reply) { reply.headers.set("X-After", "1"); };
        hooks.body_limit = [](const Request& r) -> std::optional<BodyLimit> {
            if (r.path == "/hooked") return BodyLimit{1u << 20, "payload too large", true};
            return std::nullopt;
        };
        hooks.on_exception = route_exception_reply;
        if (credentials) hooks.authenticated = [](const Request& r) { return r.header("X-Key") == "yes"; };
        server = std::make_unique<HttpServer>(options, std::move(router), std::move(hooks));
        WebSocketHandlers ws;
        ws.message = [](const std::shared_ptr<WebSocketConnection>& c, std::string&& text, bool) {
            c->send_text(std::move(text));
        };
        server->set_websocket_route("/ws", std::move(ws));
        ASSERT_TRUE(server->listen("127.0.0.1", 0));
        server->start();
    }
    void TearDown() override {
        gate.release();
        if (server) server->stop();
    }
    std::uint16_t port() const { return server->port(); }

    Gate gate;
    std::shared_ptr<const core::UniqueFd> sink_file =
        std::make_shared<const core::UniqueFd>(::memfd_create("sink", MFD_CLOEXEC));
    std::atomic<int> sunk{0};
    std::mutex abandoned_mutex;
    std::vector<std::error_code> abandoned;
    std::atomic<int> analysis_runs{0};
    std::atomic<int> polls{0};
    std::unique_ptr<HttpServer> server;
};

TEST_F(LayerTest, TypedParametersAndHooks) {
    start();
    auto res = test::http_request(port(), "GET", "/params/a%20b/-12/x/y/z");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "a b|-12|x/y/z");
    EXPECT_EQ(res.header("X-After"), "1");

    res = test::http_request(port(), "GET", "/throw");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"kaboom"})");
    EXPECT_EQ(res.header("X-After"), "1");

    res = test::http_request(port(), "GET", "/fast", {{"X-Refuse", "1"}});
    EXPECT_EQ(res.status, 403);

    res = test::http_request(port(), "GET", "/%zz");
    EXPECT_EQ(res.status, 400);
}

TEST_F(LayerTest, BodiesAreReadOnlyUpToTheLimit) {
    start();
    const std::string at_limit(1000, 'x');
    auto res = test::http_request(port(), "POST", "/echo", {}, at_limit);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, at_limit);

    res = test::http_request(port(), "POST", "/echo", {}, std::string(1001, 'x'));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, R"({"error":"payload too large"})");

    // Without a declared length the reader stops at the limit.
    std::string chunked = test::request_text("PUT", "/echo", {{"Transfer-Encoding", "chunked"}});
    for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    test::RawConnection conn(port());
    conn.send(chunked);
    EXPECT_EQ(conn.read_response().status, 413);
}

TEST_F(LayerTest, ContinueIsSentOnlyWhenTheRequestMayGoOn) {
    start();
    {
        test::RawConnection conn(port());
        conn.send(test::request_text("POST", "/echo", {{"Content-Length", "5"}, {"Expect", "100-continue"}}));
        EXPECT_EQ(conn.read_response().status, 100);
        conn.send("hello");
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "hello");
    }
    struct Case {
        const char* name;
        test::Headers headers;
        const char* target;
        int status;
    };
    const Case refused[] = {
        {"refused by the hook", {{"X-Refuse", "1"}}, "/echo", 403},
        {"no route", {}, "/nowhere", 404},
        {"over the limit", {}, "/echo", 413},
    };
    for (const Case& c : refused) {
        test::Headers headers = c.headers;
        headers.emplace_back("Content-Length", c.status == 413 ? "1001" : "5");
        headers.emplace_back("Expect", "100-continue");
        test::RawConnection conn(port());
        conn.send(test::request_text("POST", c.target, headers));
        EXPECT_EQ(conn.read_response().status, c.status) << c.name;
    }
}

TEST_F(LayerTest, IdleKeepAliveConnectionsAreClosed) {
    HttpServerOptions options;
    options.idle_timeout = 300ms;
    start(options);
    test::RawConnection conn(port());
    conn.send(test::request_text("GET", "/fast", {}, std::nullopt, false));
    EXPECT_EQ(conn.read_response().status, 200);
    EXPECT_TRUE(conn.wait_closed(20s));
}

// A reply the socket cannot take at once goes out whole, its rest sent as
// the reader takes it, and the connection goes on to the requests behind
// it; a HEAD of it has the head alone.
TEST_F(LayerTest, AReplyLargerThanTheSocketArrivesWholeAndTheConnectionGoesOn) {
    start();
    test::RawConnection conn(port());
    conn.send(test::request_text("GET", "/large", {}, std::nullopt, false) +
              test::request_text("HEAD", "/large", {}, std::nullopt, false) + test::request_text("GET", "/fast"));
    const test::HttpResponse large = conn.read_response();
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), 16u << 20);
    EXPECT_TRUE(large.body == large_body());
    const test::HttpResponse head = conn.read_response(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(16u << 20));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(conn.read_response().body, "fast");
}

// A poll is answered after what its loop read meanwhile, but in its turn on
// its own connection, with the hooks of any other reply.
TEST_F(LayerTest, APollIsAnsweredInItsTurn) {
    start();
    test::RawConnection conn(port());
    conn.send(test::request_text("GET", "/poll", {}, std::nullopt, false) +
              test::request_text("GET", "/fast", {}, std::nullopt, false) +
              test::request_text("HEAD", "/poll", {}, std::nullopt, false) + test::request_text("GET", "/poll"));
    const test::HttpResponse first = conn.read_response();
    EXPECT_EQ(first.body, "poll 1");
    EXPECT_EQ(first.header("X-After"), "1");
    EXPECT_EQ(conn.read_response().body, "fast");
    const test::HttpResponse head = conn.read_response(true);
    EXPECT_EQ(head.header("Content-Length"), "6");
    EXPECT_EQ(conn.read_response().body, "poll 3");
    EXPECT_TRUE(conn.wait_closed(20s));
}

TEST_F(LayerTest, SlowRoutesDoNotHoldTheNetworkThread) {
    HttpServerOptions options;
    options.io_threads = 1;
    options.edit_pool = {1, 1};
    start(options);
    auto first = std::async(std::launch::async, [this] { return test::http_request(port(), "GET", "/slow"); });
    gate.wait_for_waiters(1);
    auto second = std::async(std::launch::async, [this] { return test::http_request(port(), "GET", "/slow"); });
    // The second waits in the pool's queue; a third finds it full.
    ASSERT_TRUE(test::wait_until([this] { return server->queued_requests(RoutePool::Edit) == 1; }));
    EXPECT_EQ(test::http_request(port(), "GET", "/fast").body, "fast");
    auto third = test::http_request(port(), "GET", "/slow");
    if (third.status == 503) {
        EXPECT_EQ(third.body, R"({"error":"server busy"})");
        EXPECT_EQ(third.header("Retry-After"), "1");
    }
    gate.release();
    EXPECT_EQ(first.get().body, "slow");
    EXPECT_EQ(second.get().body, "slow");
}

// The live channel does not share the HTTP network threads: while every one
// of them is held by a request, a WebSocket client is still answered.
TEST_F(LayerTest, WebSocketClientsAreAnsweredWhileEveryHttpThreadIsHeld) {
    HttpServerOptions options;
    options.io_threads = 1;
    start(options);
    test::WsClient client(port(), "/ws");
    ASSERT_TRUE(client.open());
    test::RawConnection held(port());
    held.send(test::request_text("GET", "/hold"));
    gate.wait_for_waiters(1);
    client.send_text("still there?");
    test::WsFrame echo;
    EXPECT_NO_THROW(echo = client.read_frame(5s));
    EXPECT_EQ(echo.payload, "still there?");
    gate.release();
    EXPECT_EQ(held.read_response().body, "held");
}

// Each kind of slow work has a pool of its own: an edit is served while the
// transfer and analysis pools are full (503 with Retry-After), and repeats
// of a running analysis read share its one run.
TEST_F(LayerTest, EditsNeverQueueBehindTransfersOrAnalysesAndRepeatedAnalysesShareARun) {
    HttpServerOptions options;
    options.edit_pool = {1, 1};
    options.transfer_pool = {1, 1};
    options.analysis_pool = {1, 1};
    start(options);
    auto get = [this](const std::string& target) {
        return std::async(std::launch::async, [this, target] { return test::http_request(port(), "GET", target); });
    };
    auto transfer = get("/transfer-slow");
    gate.wait_for_waiters(1);
    auto first = get("/analysis?x=1");
    gate.wait_for_waiters(2);
    auto repeat = get("/analysis?x=1");
    auto again = get("/analysis?x=1");
    auto other = get("/analysis?x=2");  // waits in the queue
    auto queued_transfer = get("/transfer-slow");
    // Both repeats wait for the first run; the other read and the second
    // transfer fill their queues.
    ASSERT_TRUE(test::wait_until([this] {
        return server->merged_requests() == 2 && server->queued_requests(RoutePool::Analysis) == 1 &&
               server->queued_requests(RoutePool::Transfer) == 1;
    }));

    for (const char* full : {"/transfer-slow", "/analysis?x=3"}) {
        const auto busy = test::http_request(port(), "GET", full);
        EXPECT_EQ(busy.status, 503) << full;
        EXPECT_EQ(busy.body, R"({"error":"server busy"})") << full;
        EXPECT_EQ(busy.header("Retry-After"), "1") << full;
    }
    EXPECT_EQ(test::http_request(port(), "GET", "/edit").body, "edit");

    gate.release();
    const std::string shared = first.get().body;
    EXPECT_EQ(shared, "x=1 run 1");
    EXPECT_EQ(repeat.get().body, shared);
    EXPECT_EQ(again.get().body, shared);
    EXPECT_EQ(other.get().body, "x=2 run 2");
    EXPECT_EQ(transfer.get().body, "transfer");
    EXPECT_EQ(queued_transfer.get().body, "transfer");
    EXPECT_EQ(analysis_runs.load(), 2);
}

// A body is cut when it falls behind its pace, however steadily it trickles
// (each read used to restart an idle timer); transfer routes, by their own
// option or the hook's limit, get the generous pace.
TEST_F(LayerTest, BodiesMustKeepUpWithTheirPace) {
    HttpServerOptions options;
    // A second of grace: a test thread held up that long would look like a
    // trickle.
    options.body_pace = BodyPace{1s, 16384, 4s};
    options.transfer_body_pace = BodyPace{10s, 16384, 20s};
    start(options);
    struct Case {
        const char* name;
        const char* target;
        std::size_t piece;
        std::chrono::milliseconds interval;
        int pieces;
        int status;
    };
    const Case cases[] = {
        {"a trickle is cut before it completes", "/big", 1024, 1000ms, 4, 408},
        {"a steady sender outlasts the grace", "/big", 8192, 100ms, 16, 200},
        {"a trickle to a transfer route may take its time", "/transfer", 1024, 400ms, 3, 200},
        {"a trickle to a path the hook calls a transfer", "/hooked", 1024, 400ms, 3, 200},
        {"no body outlasts the pace's limit", "/big", 16384, 100ms, 50, 408},
    };
    for (const Case& c : cases) {
        test::RawConnection conn(port());
        conn.send(test::request_text("POST", c.target, {{"Content-Length", std::to_string(c.piece * c.pieces)}}));
        const std::string piece(c.piece, 'x');
        int sent = 0;
        bool answered_early = false;
        for (; sent < c.pieces; ++sent) {
            try {
                conn.send(piece);
            } catch (const std::runtime_error&) {
                break;
            }
            if (sent + 1 < c.pieces && conn.readable(c.interval)) {
                answered_early = true;
                break;
            }
        }
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 408) {
            EXPECT_TRUE(answered_early) << c.name;
            EXPECT_EQ(res.body, R"({"error":"request body too slow"})") << c.name;
            EXPECT_EQ(res.header("Connection"), "close") << c.name;
        } else {
            EXPECT_EQ(res.body, std::to_string(c.piece * c.pieces)) << c.name;
        }
    }
}

// A route that takes its body while it arrives finds it whole at the
// offset it named, or takes it back without its handler running: refused
// at the head, refused by the file, or cut short by the client.
TEST_F(LayerTest, ABodySinkGetsTheWholeBodyOrTakesItBack) {
    start();
    const auto abandons = [this] {
        std::lock_guard lock(abandoned_mutex);
        return abandoned;
    };
    // More than the two pieces the writes overlap with the reading.
    const std::string body = large_body().substr(0, (7u << 20) / 2);
    auto res = test::http_request(port(), "PUT", "/sink?file", {}, body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "100+" + std::to_string(body.size()));
    std::string written(body.size(), '\0');
    EXPECT_EQ(::pread(sink_file->get(), written.data(), written.size(), 100), static_cast<ssize_t>(body.size()));
    EXPECT_TRUE(written == body) << "the file differs from the body";

    res = test::http_request(port(), "PUT", "/sink?refuse", {}, body);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, R"({"error":"refused at the head"})");
    EXPECT_EQ(res.header("Connection"), "close");

    res = test::http_request(port(), "PUT", "/sink?readonly", {}, body);
    EXPECT_EQ(res.status, 507);
    ASSERT_EQ(abandons().size(), 1u);
    EXPECT_EQ(abandons()[0], std::errc::bad_file_descriptor);

    {
        test::RawConnection cut(port());
        cut.send(test::request_text("PUT", "/sink?file", {{"Content-Length", std::to_string(body.size())}}) +
                 body.substr(0, body.size() / 2));
    }
    test::wait_until([&] { return abandons().size() >= 2; });
    ASSERT_EQ(abandons().size(), 2u);
    EXPECT_FALSE(abandons()[1]) << abandons()[1].message();
    EXPECT_EQ(sunk.load(), 1);
}

// The declared length reserves nothing: what a client says it will send
// costs memory only once it arrives.
TEST(ArrivingBody, GrowsWithWhatArrivesNotWithTheDeclaredLength) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::string text = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 67108864\r\n\r\n";
    head.put(boost::asio::buffer(text), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(head.is_header_done());
    http::request_parser<detail::ArrivingBody> body(std::move(head));
    body.put(boost::asio::buffer(std::string("a")), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(body.get().body(), "a");
    EXPECT_LT(body.get().body().capacity(), 65536u);
}

// Past its general places the server keeps a reserve for connections that
// show a credential; when every place is taken, the oldest connection that
// has sent nothing gives its place up (answered 503); over every cap a
// connection gets 503 with Retry-After on its head, its body unread, and a
// close.
TEST_F(LayerTest, ConnectionsOverTheCapsAreAnswered503AndSilentOnesGiveWay) {
    HttpServerOptions options;
    options.max_connections = 8;  // 6 general places and a reserve of 2
    options.descriptor_reserve = 0;
    options.idle_timeout = 30s;  // the held connections must stay
    options.unproven_head_timeout = 30s;
    start(options, true);
    ASSERT_EQ(server->connection_cap(), 8u);
    ASSERT_EQ(server->reserved_connections(), 2u);
    const test::Headers key = {{"X-Key", "yes"}};
    std::vector<std::unique_ptr<test::RawConnection>> held;
    auto hold = [&](const test::Headers& headers) {
        held.push_back(std::make_unique<test::RawConnection>(port()));
        held.back()->send(test::request_text("GET", "/fast", headers, std::nullopt, false));
        return held.back()->read_response().status;
    };
    auto expect_busy = [](test::RawConnection& conn, const char* what) {
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 503) << what;
        EXPECT_EQ(res.body, R"({"error":"server busy"})") << what;
        EXPECT_EQ(res.header("Retry-After"), "1") << what;
        EXPECT_TRUE(conn.wait_closed(10s)) << what;
    };

    test::RawConnection silent(port());  // the oldest, and it never speaks
    for (int i = 0; i < 5; ++i) ASSERT_EQ(hold({}), 200) << "general place " << i;
    ASSERT_EQ(hold(key), 200) << "a reserved place, with the credential";
    ASSERT_EQ(hold(key), 200);
    EXPECT_FALSE(silent.readable(0ms));
    ASSERT_EQ(hold(key), 200) << "took the silent connection's place";
    expect_busy(silent, "the silent connection");

    test::RawConnection over(port());
    over.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 1000\r\n\r\n");
    expect_busy(over, "over the total, before its body");
    // The held connections are still served.
    held.front()->send(test::request_text("GET", "/fast", {}, std::nullopt, false));
    EXPECT_EQ(held.front()->read_response().status, 200);
}

// A client that answers the server's pings stays; one that stops is
// dropped, as a half-open peer would be.
TEST_F(LayerTest, WebSocketClientsThatStopAnsweringPingsAreDropped) {
    HttpServerOptions options;
    // The client has one interval to answer each ping: a second, so a busy
    // machine does not make it look silent.
    options.websocket_ping_interval = 1s;
    start(options);
    test::WsClient client(port(), "/ws");
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(tavrosen::test::wait_until([&] { return server->websocket_count() == 1; }, 10s));
    for (int pings = 0; pings < 2;) {
        const auto frame = client.read_frame();
        if (frame.opcode != 9) continue;
        client.send_pong(frame.payload);
        ++pings;
    }
    EXPECT_EQ(server->websocket_count(), 1u);
    // Silent from here on: the next ping goes unanswered.
    EXPECT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(tavrosen::test::wait_until([&] { return server->websocket_count() == 0; }, 10s));
}

}  // namespace
}  // namespace tavrosen::net
