// The cart and preview routes over loopback HTTP against an in-process
// server (null audio backend, a real ProjectState), with the patch each
// pushes or its absence.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/routes/cart_routes.h"
#include "support/net_route_client.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;
using test::error_body;

class CartRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started);
        api.port = server.port();
        patches = std::make_unique<test::PatchWatcher>(*server.server, server.port());
    }
    json cart_items() { return server.project.full_document()["cartItems"]; }
    std::string request_line(const std::string& text) const {
        return "Server (" + server.server->server_label() + ") : " + text;
    }

    test::TestServer server;
    test::ApiClient api;
    std::unique_ptr<test::PatchWatcher> patches;
};

TEST_F(CartRoutes, BindingASlotReplacesItsBindingAndPushesIt) {
    auto res = api.post_json("/api/project/cart", {{"slot", 0}, {"itemUuid", "a"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"itemUuid":"a","ok":true,"slot":0})");
    EXPECT_EQ(patches->next_text(), R"({"itemUuid":"a","op":"cart_slot_set","slot":0,"type":"doc_patch"})");
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/cart slot=0 itemUuid='a'")));
    EXPECT_TRUE(test::log_contains(request_line("POST /api/project/cart OK \u2014 slot=0 uuid='a'")));

    // Bound again: one entry per slot. The uuid is not looked up, and a
    // fraction is cut toward zero.
    res = api.post_json("/api/project/cart", {{"slot", 0.9}, {"itemUuid", "no-such-item"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(patches->next()["itemUuid"], "no-such-item");
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 63}, {"itemUuid", "b"}}).status, 200);
    EXPECT_EQ(patches->next()["slot"], 63);
    EXPECT_EQ(cart_items(), json::parse(R"([{"index":[-1,0],"itemUuid":"no-such-item","slot":0},
                                             {"index":[-1,63],"itemUuid":"b","slot":63}])"));
}

TEST_F(CartRoutes, RefusedBindingsChangeNothingAndPushNothing) {
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 5}, {"itemUuid", "kept"}}).status, 200);
    patches->next();
    const json before = cart_items();
    struct Case {
        const char* name;
        std::string body;
        std::string error;     // empty: the JSON library's text
        bool request_line;     // the API request line is written first
    };
    const std::vector<Case> cases = {
        {"slot 64", R"({"slot":64,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot beyond 32 bits", R"({"slot":4294967296,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot beyond 64 bits", R"({"slot":18446744073709551615,"itemUuid":"x"})", "slot must be between 0 and 63",
         true},
        {"slot 1e30", R"({"slot":1e30,"itemUuid":"x"})", "slot must be between 0 and 63", true},
        {"slot -1", R"({"slot":-1,"itemUuid":"x"})", "slot and itemUuid required", false},
        {"slot -1e30", R"({"slot":-1e30,"itemUuid":"x"})", "slot and itemUuid required", false},
        {"no slot", R"({"itemUuid":"x"})", "slot and itemUuid required", false},
        {"no uuid", R"({"slot":1})", "slot and itemUuid required", false},
        {"empty uuid", R"({"slot":1,"itemUuid":""})", "slot and itemUuid required", false},
        {"slot a string", R"({"slot":"1","itemUuid":"x"})", "", false},
        {"uuid a number", R"({"slot":1,"itemUuid":7})", "", false},
        {"an array", "[1]", "", false},
        {"empty body", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines = test::log_count(request_line("POST /api/project/cart slot="));
        const std::size_t threw = test::log_count("POST /api/project/cart threw: ");
        const auto res = api.post("/api/project/cart", c.body);
        EXPECT_EQ(res.status, 400) << res.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res.body, error_body(c.error));
        } else {
            EXPECT_EQ(test::log_count("POST /api/project/cart threw: "), threw + 1);
        }
        EXPECT_EQ(test::log_count(request_line("POST /api/project/cart slot=")), lines + (c.request_line ? 1 : 0));
        EXPECT_EQ(patches->until_marker(), std::vector<json>{});
        EXPECT_EQ(cart_items(), before);
    }
    EXPECT_TRUE(test::log_contains("POST /api/project/cart \u2014 slot 64 is outside 0..63"));
    EXPECT_TRUE(test::log_contains("POST /api/project/cart \u2014 slot and itemUuid required"));
}

TEST_F(CartRoutes, ClearingASlot) {
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 5}, {"itemUuid", "a"}}).status, 200);
    patches->next();

    auto res = api.call("DELETE", "/api/project/cart/6");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, error_body("no binding at slot"));
    EXPECT_TRUE(test::log_contains("DELETE /api/project/cart/6 \u2014 no binding at slot"));
    EXPECT_EQ(patches->until_marker(), std::vector<json>{});

    res = api.call("DELETE", "/api/project/cart/5");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"slot":5})");
    EXPECT_EQ(patches->next_text(), R"({"op":"cart_slot_cleared","slot":5,"type":"doc_patch"})");
    EXPECT_TRUE(test::log_contains(request_line("DELETE /api/project/cart/5 OK")));
    EXPECT_EQ(cart_items(), json::array());

    // The path's slot is read by its low 32 bits, as the cart's play route reads it.
    ASSERT_EQ(api.post_json("/api/project/cart", {{"slot", 2}, {"itemUuid", "b"}}).status, 200);
    patches->next();
    res = api.call("DELETE", "/api/project/cart/4294967298");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(patches->next()["slot"], 2);
}

TEST(CartSlotMember, NumbersAreCutTowardZeroAndBounded) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* body;
        std::int64_t slot;
    };
    const Case cases[] = {
        {"{}", -1},
        {R"({"slot":12})", 12},
        {R"({"slot":12.99})", 12},
        {R"({"slot":-0.5})", 0},
        {R"({"slot":-2.5})", -2},
        {R"({"slot":1e300})", kMax},
        {R"({"slot":-1e300})", kMin},
        {R"({"slot":18446744073709551615})", kMax},
        {R"({"slot":-9223372036854775808})", kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(cart_slot_member(json::parse(c.body)), c.slot);
    }
    EXPECT_THROW(cart_slot_member(json::parse(R"({"slot":"3"})")), json::type_error);
    EXPECT_THROW(cart_slot_member(json::parse("[3]")), json::type_error);
}

}  // namespace
}  // namespace tavrosen::net
