// Show control from several clients at once: GO, stop all, the pause toggle,
// triggers, selection steps, arming and the summary race each other and the
// project's own threads. Every reply is one the route may give, the server
// stays answering, and a last stop all leaves nothing on air.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"
#include "support/net_show_server.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

TEST(TransportRoutesConcurrency, ClientsRaceEachOtherOnOneShow) {
    test::TempDir dir;
    test::EngineServer server{"Main Out"};
    const std::string tone = test::make_wav(dir.path(), "tone.wav", 20.0, 1).string();
    ASSERT_TRUE(test::load_show(server, test::show_document(test::abgcd_items(tone))));

    struct Call {
        const char* path;
        const char* body;
    };
    const std::vector<Call> calls = {
        {"/api/transport/go", ""},
        {"/api/transport/pause_toggle", ""},
        {"/api/transport/play_index", R"({"index":[1]})"},
        {"/api/transport/play_index", R"({"index":[2,1]})"},
        {"/api/selection", R"({"delta":1})"},
        {"/api/selection", R"({"delta":-1})"},
        {"/api/transport/arm_selected", ""},
        {"/api/transport/play_selected", ""},
        {"/api/transport/stop_all", R"({"fade_ms":20})"},
        {"/api/ui/showmode", ""},
    };
    constexpr int kClients = 3;
    constexpr int kRequests = 40;
    std::atomic<int> unexpected{0};
    std::atomic<int> triggered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                const Call& call = calls[(static_cast<std::size_t>(c) * 7 + static_cast<std::size_t>(i) * 3) % calls.size()];
                const test::HttpResponse res = server.post(call.path, call.body);
                // 404: nothing to GO to, nothing on air, nothing selected.
                if (res.status != 200 && res.status != 404) ++unexpected;
                if (res.status == 200 && std::string(call.path) == "/api/transport/play_index") ++triggered;
                if (i % 5 == 0 && server.get("/api/state/summary").status != 200) ++unexpected;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(triggered.load(), 0);

    EXPECT_EQ(server.post("/api/transport/stop_all", R"({"fade_ms":0})").status, 200);
    EXPECT_TRUE(test::wait_until([&] { return server.project().state_summary().at("playing").empty(); }));
}

}  // namespace
}  // namespace tavrosen::net
