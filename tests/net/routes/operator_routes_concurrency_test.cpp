// Selections from many clients at once: each client sets one of two uuids,
// so a selection often finds the value it sets already there while another
// client is about to change it. Every such request is answered 200; only a
// uuid over the bound is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net_engine_server.h"
#include "support/net_show_server.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"

namespace tavrosen::net {
namespace {

TEST(OperatorRoutesConcurrency, ASelectionThatRacesAnotherIsNeverRefused) {
    test::EngineServer server{"Main Out"};
    constexpr int kClients = 8;
    constexpr int kRequests = 1500;
    std::atomic<int> refused{0};
    std::string first_refusal;
    std::mutex first_mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            test::RawConnection connection(server.port());
            const test::Headers headers = {{"Authorization", std::string("Bearer ") + test::kTestToken},
                                           {"Content-Type", "application/json"}};
            for (int i = 0; i < kRequests; ++i) {
                const std::string body = (i + c) % 2 == 0 ? R"({"itemUuid":"a"})" : R"({"itemUuid":"b"})";
                connection.send(test::request_text("POST", "/api/selection", headers, body, false));
                const test::HttpResponse res = connection.read_response();
                if (res.status != 200 && refused.fetch_add(1) == 0) {
                    std::lock_guard lock(first_mutex);
                    first_refusal = res.body;
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0) << "of " << kClients * kRequests << ", first: " << first_refusal;

    const std::string too_long(core::ProjectState::kMaxItemUuidBytes + 1, 'x');
    const test::HttpResponse res = server.post("/api/selection", R"({"itemUuid":")" + too_long + "\"}");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"itemUuid is too long"})");
}

}  // namespace
}  // namespace tavrosen::net
