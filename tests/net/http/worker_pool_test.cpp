// The priority of the pools' threads: long analyses run nicer than the
// network and edit threads, so they only take the processor time those
// leave.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "base/thread_priority.h"
#include "net/http/http_server.h"
#include "net/http/worker_pool.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

int calling_thread_nice() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

int nice_of_a_task_on(WorkerPool& pool) {
    std::promise<int> seen;
    std::future<int> result = seen.get_future();
    EXPECT_TRUE(pool.try_submit([&seen] { seen.set_value(calling_thread_nice()); }));
    return result.get();
}

TEST(WorkerPoolPriority, ANicenessMakesEveryThreadThatMuchNicerAndNoneOtherwise) {
    const int base = calling_thread_nice();
    WorkerPool plain(2, 8);
    WorkerPool nicer(2, 8, util::kBackgroundNiceness);
    // Several tasks, so that more than one thread of each pool answers.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(nice_of_a_task_on(plain), base);
        EXPECT_EQ(nice_of_a_task_on(nicer), std::min(base + util::kBackgroundNiceness, 19));
    }
    // The thread that made the pools keeps its own.
    EXPECT_EQ(calling_thread_nice(), base);
}

TEST(WorkerPoolPriority, AnAnalysisRouteRunsNicerThanAnEditOrTheNetworkThread) {
    const auto nice_reply = [](const Request&) { return Reply(200, std::to_string(calling_thread_nice())); };
    Router router;
    router.add({"GET"}, "/analysis", nice_reply,
               RouteOptions{.slow = true, .body_limit = std::nullopt, .pool = RoutePool::Analysis});
    router.add({"GET"}, "/edit", nice_reply, RouteOptions{.slow = true, .body_limit = std::nullopt});
    router.add({"GET"}, "/network", nice_reply);
    HttpServer server(HttpServerOptions{}, std::move(router), HttpHooks{});
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
    const int base = calling_thread_nice();
    const auto nice_at = [&](const char* target) {
        const test::HttpResponse res = test::http_request(server.port(), "GET", target);
        EXPECT_EQ(res.status, 200) << target;
        return std::stoi(res.body);
    };
    EXPECT_EQ(nice_at("/network"), base);
    EXPECT_EQ(nice_at("/edit"), base);
    EXPECT_EQ(nice_at("/analysis"), std::min(base + util::kBackgroundNiceness, 19));
    server.stop();
}

}  // namespace
}  // namespace tavrosen::net
