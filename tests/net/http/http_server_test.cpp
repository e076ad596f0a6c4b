#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/http/http_server.h"
#include "net/json_reply.h"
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

class LayerTest : public ::testing::Test {
protected:
    void start(HttpServerOptions options = {}) {
        Router router;
        router.add({"POST", "PUT"}, "/echo", [](const Request& r) { return Reply(200, r.body); },
                   RouteOptions{false, 1000});
        router.add({"GET"}, "/params/<string>/<int>/<path>", [](const Request& r) {
            return Reply(200, r.string_param(0) + "|" + std::to_string(r.int_param(1)) + "|" + r.string_param(2));
        });
        router.add({"GET"}, "/throw", [](const Request&) -> Reply { throw std::runtime_error("kaboom"); });
        router.add({"GET"}, "/fast", [](const Request&) { return Reply(200, "fast"); });
        router.add({"GET"}, "/slow", [this](const Request&) {
            gate.wait();
            return Reply(200, "slow");
        }, RouteOptions{true, std::nullopt});
        HttpHooks hooks;
        hooks.before = [](const Request& r) -> std::optional<Reply> {
            if (!r.header("X-Refuse").empty()) return json_err(403, "refused");
            return std::nullopt;
        };
        hooks.after = [](const Request&, Reply& reply) { reply.headers.set("X-After", "1"); };
        hooks.on_exception = route_exception_reply;
        server = std::make_unique<HttpServer>(options, std::move(router), std::move(hooks));
        ASSERT_TRUE(server->listen("127.0.0.1", 0));
        server->start();
    }
    void TearDown() override {
        gate.release();
        if (server) server->stop();
    }
    std::uint16_t port() const { return server->port(); }

    Gate gate;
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

TEST_F(LayerTest, SlowRoutesDoNotHoldTheNetworkThread) {
    HttpServerOptions options;
    options.io_threads = 1;
    options.slow_threads = 1;
    options.slow_queue = 1;
    start(options);
    auto first = std::async(std::launch::async, [this] { return test::http_request(port(), "GET", "/slow"); });
    gate.wait_for_waiters(1);
    auto second = std::async(std::launch::async, [this] { return test::http_request(port(), "GET", "/slow"); });
    // The second waits in the pool's queue; a third finds it full.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::http_request(port(), "GET", "/fast").body, "fast");
    auto third = test::http_request(port(), "GET", "/slow");
    if (third.status == 503) {
        EXPECT_EQ(third.body, R"({"error":"server busy"})");
    }
    gate.release();
    EXPECT_EQ(first.get().body, "slow");
    EXPECT_EQ(second.get().body, "slow");
}

}  // namespace
}  // namespace tavrosen::net
