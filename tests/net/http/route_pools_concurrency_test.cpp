// Repeated analysis reads joining, leaving and overflowing the shared run of
// their target on the analysis pool, from eight client threads at once,
// while edits and transfers run on their own pools: runs under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/http/http_server.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

// The invariant: every request gets exactly one reply, and a 200 carries
// the reply of its own target (never another's), however the requests
// merge.
TEST(RoutePoolsConcurrency, EveryRequestGetsTheReplyOfItsOwnTarget) {
    Router router;
    std::atomic<int> runs{0};
    router.add({"GET"}, "/analysis", [&runs](const Request& r) {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Reply(200, r.query);
    }, RouteOptions{.slow = true, .body_limit = std::nullopt, .pool = RoutePool::Analysis});
    router.add({"GET"}, "/edit", [](const Request&) { return Reply(200, "edit"); },
                   RouteOptions{.slow = true, .body_limit = std::nullopt});
    router.add({"GET"}, "/transfer", [](const Request&) { return Reply(200, "transfer"); },
               RouteOptions{.slow = true, .body_limit = std::nullopt, .pool = RoutePool::Transfer});
    HttpServerOptions options;
    options.io_threads = 4;
    options.analysis_pool = {2, 4};
    options.edit_pool = {1, 4};
    options.transfer_pool = {1, 4};
    HttpServer server(options, std::move(router), HttpHooks{});
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
    const std::uint16_t port = server.port();

    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::atomic<int> analyses{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                std::string target = "/edit";
                std::string want = "edit";
                if (i % 5 == 1) {
                    target = "/transfer";
                    want = "transfer";
                } else if (i % 5 != 0) {
                    want = "k=" + std::to_string((t + i) % 3);
                    target = "/analysis?" + want;
                    ++analyses;
                }
                const auto res = test::http_request(port, "GET", target);
                ++answered;
                if (res.status == 200 && res.body != want) ++wrong;
                if (res.status != 200 && res.status != 503) ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    server.stop();
    EXPECT_EQ(answered.load(), 8 * 60);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(runs.load(), analyses.load());
}

}  // namespace
}  // namespace tavrosen::net
