// Two clients change the operator state at once over "/ws" on a real
// project state: each has the patch of its own command before the
// command's acknowledgement, and every patch reaches both clients.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/net_engine_server.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

constexpr int kCommands = 150;

struct Seen {
    int acks_after_own_patch = 0;
    int acks_before_own_patch = 0;
    std::set<std::string> patches;  // selected uuids, both clients'
};

void run_client(test::WsClient& client, const std::string& name, Seen& seen) {
    for (int i = 0; i < kCommands; ++i) {
        const std::string id = fmt::format("{}-{}", name, i);
        client.send_text(json({{"type", "set_selection"}, {"item_uuid", id}, {"command_id", id}}).dump());
        bool own_patch = false;
        for (;;) {
            const json frame = json::parse(test::next_non_push(client).payload);
            if (frame.value("op", "") == "selection_changed") {
                const std::string uuid = frame["itemUuid"];
                seen.patches.insert(uuid);
                if (uuid == id) own_patch = true;
                continue;
            }
            if (frame.value("type", "") == "command_ack" && frame["command_id"] == id) {
                EXPECT_EQ(frame["ok"], true) << id;
                ++(own_patch ? seen.acks_after_own_patch : seen.acks_before_own_patch);
                break;
            }
        }
    }
    // The other client's last patches may still be on their way.
    while (seen.patches.size() < 2 * kCommands) {
        const json frame = json::parse(test::next_non_push(client).payload);
        if (frame.value("op", "") == "selection_changed") seen.patches.insert(frame["itemUuid"].get<std::string>());
    }
}

TEST(WsCommandsConcurrency, EachSenderHasItsPatchBeforeItsAckAndBothHaveAll) {
    test::EngineServer s;
    const test::Headers auth{{"Authorization", std::string("Bearer ") + test::kTestToken}};
    test::WsClient a(s.port(), "/ws", auth);
    test::WsClient b(s.port(), "/ws", auth);
    ASSERT_TRUE(a.open() && b.open());
    // Both are among the clients before either changes anything.
    for (test::WsClient* c : {&a, &b}) {
        ASSERT_EQ(test::replies_to(*c, R"({"type":"ping"})"), std::vector<std::string>{R"({"type":"pong"})"});
    }
    Seen seen_a, seen_b;
    auto guarded = [](test::WsClient& client, const char* name, Seen& seen) {
        try {
            run_client(client, name, seen);
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    };
    std::thread ta(guarded, std::ref(a), "a", std::ref(seen_a));
    std::thread tb(guarded, std::ref(b), "b", std::ref(seen_b));
    ta.join();
    tb.join();
    for (const Seen* seen : {&seen_a, &seen_b}) {
        EXPECT_EQ(seen->acks_after_own_patch, kCommands);
        EXPECT_EQ(seen->acks_before_own_patch, 0);
        EXPECT_EQ(seen->patches.size(), 2u * kCommands);
    }
}

}  // namespace
}  // namespace tavrosen::net
