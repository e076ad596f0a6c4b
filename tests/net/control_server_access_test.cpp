#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/net_test_client.h"
#include "support/net_test_server.h"

namespace tavrosen::net {
namespace {

using test::Headers;
using test::http_request;
using test::kTestToken;

const std::string kBearer = std::string("Bearer ") + kTestToken;
constexpr const char* kListed = "http://console.example:5173";

class AccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto config = test::test_config();
        config.allowed_origins = {kListed};
        config.instance_token = "00112233445566778899aabbccddeeff";
        server_ = new test::TestServer(config);
        ASSERT_TRUE(server_->started);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::uint16_t port() { return server_->port(); }

    static test::TestServer* server_;
};

test::TestServer* AccessTest::server_ = nullptr;

TEST_F(AccessTest, HealthNeedsNoTokenAndAnswersTheExactBody) {
    const auto res = http_request(port(), "GET", "/api/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    const std::string expected = R"({"instanceToken":"00112233445566778899aabbccddeeff","name":"vexor-server","ok":true,"pid":)" +
                                 std::to_string(::getpid()) + "}";
    EXPECT_EQ(res.body, expected);
}

TEST_F(AccessTest, TokenRulesPerPath) {
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        Headers headers;
        int status;
    };
    const std::string query = std::string("access_token=") + kTestToken;
    const Case cases[] = {
        {"health without token", "GET", "/api/health", {}, 200},
        {"healthz is not health", "GET", "/api/healthz", {}, 401},
        {"unknown path without token", "GET", "/api/nothing-here", {}, 401},
        {"unknown path with token is the router's 404", "GET", "/api/nothing-here", {{"Authorization", kBearer}}, 404},
        {"whoami without token", "GET", "/api/whoami", {}, 401},
        {"whoami with token", "GET", "/api/whoami", {{"Authorization", kBearer}}, 200},
        {"lower-case bearer", "GET", "/api/whoami", {{"Authorization", std::string("bearer ") + kTestToken}}, 401},
        {"two spaces", "GET", "/api/whoami", {{"Authorization", std::string("Bearer  ") + kTestToken}}, 401},
        {"token prefix", "GET", "/api/whoami", {{"Authorization", kBearer.substr(0, kBearer.size() - 1)}}, 401},
        {"token with extra", "GET", "/api/whoami", {{"Authorization", kBearer + "0"}}, 401},
        {"query token ignored elsewhere", "GET", "/api/whoami?" + query, {}, 401},
        {"query token ignored on devices", "GET", "/api/devices?" + query, {}, 401},
        // 400 (no file named) shows the request got past the token check.
        {"query token on media", "GET", "/api/media?" + query, {}, 400},
        {"query token beats a wrong header on media", "GET", "/api/media?" + query,
         {{"Authorization", "Bearer wrong-wrong-wrong-wrong"}}, 400},
        {"empty query token on media", "GET", "/api/media?access_token=", {}, 401},
        {"percent-encoded query token on media", "GET", "/api/media?access%5Ftoken=" + std::string(kTestToken), {}, 400},
        {"wrong method is 405", "POST", "/api/health", {}, 405},
    };
    for (const Case& c : cases) {
        const auto res = http_request(port(), c.method, c.target, c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(res.body, R"({"error":"authentication required"})") << c.name;
            EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer") << c.name;
            EXPECT_EQ(res.header("Content-Type"), "application/json") << c.name;
        }
    }
}

TEST_F(AccessTest, RouterAnswersNotFoundAndMethodNotAllowed) {
    auto res = http_request(port(), "GET", "/api/nothing-here", {{"Authorization", kBearer}});
    EXPECT_EQ(res.body, R"({"error":"not found"})");
    res = http_request(port(), "DELETE", "/api/whoami", {{"Authorization", kBearer}});
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("Allow"), "GET, HEAD");
}

// HEAD is answered like GET without the body on every GET route: the same
// status and head, the GET body's length. The one-shot download, which a GET
// uses up, stays GET and DELETE only.
TEST_F(AccessTest, HeadIsAnsweredLikeGetOnEveryGetRoute) {
    const Headers auth{{"Authorization", kBearer}};
    const char* const targets[] = {
        "/api/health", "/api/whoami", "/api/devices", "/api/cues", "/api/cues/nope", "/api/state/summary",
        "/api/selection", "/api/ui/showmode", "/api/ui/locale", "/api/master/gain", "/api/master/limiter",
        "/api/master/channels/0/gain", "/api/mixers", "/api/fs/list?path=/", "/api/metadata?path=/nothing.wav",
        "/api/waveform/nope", "/api/waveform_path?path=/nothing.wav", "/api/media?path=/nothing.wav", "/api/project",
        "/api/project/header", "/api/project/items", "/api/project/progress", "/api/preview",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto get = http_request(port(), "GET", target, auth);
        const auto head = http_request(port(), "HEAD", target, auth);
        EXPECT_NE(get.status, 405);
        EXPECT_EQ(head.status, get.status) << get.body;
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
        EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    }
    const auto download = http_request(port(), "HEAD", "/api/file/download?token=abc", auth);
    EXPECT_EQ(download.status, 405);
    EXPECT_EQ(download.header("Allow"), "GET, DELETE");
    // Without the token HEAD is refused like GET; health needs none.
    EXPECT_EQ(http_request(port(), "HEAD", "/api/whoami").status, 401);
    EXPECT_EQ(http_request(port(), "HEAD", "/api/health").status, 200);
}

TEST_F(AccessTest, PreflightAndOriginEcho) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::optional<std::string> origin;
        int status;
        std::optional<std::string> echoed;
    };
    const Case cases[] = {
        {"preflight without origin", "OPTIONS", "/api/anything/at/all", std::nullopt, 204, std::nullopt},
        {"preflight from listed origin", "OPTIONS", "/api/whoami", std::string(kListed), 204, std::string(kListed)},
        {"preflight from null origin", "OPTIONS", "/api/whoami", std::string("null"), 204, std::string("null")},
        {"preflight from unlisted origin", "OPTIONS", "/api/whoami", std::string("http://evil.example"), 403, std::nullopt},
        {"health from listed origin", "GET", "/api/health", std::string(kListed), 200, std::string(kListed)},
        {"401 from listed origin", "GET", "/api/whoami", std::string(kListed), 401, std::string(kListed)},
        {"404 from listed origin", "GET", "/api/nothing", std::string(kListed), 401, std::string(kListed)},
        {"origin differing in case", "GET", "/api/health", std::string("HTTP://console.example:5173"), 403, std::nullopt},
        {"origin with trailing slash", "GET", "/api/health", std::string(kListed) + "/", 403, std::nullopt},
    };
    for (const Case& c : cases) {
        Headers headers;
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        const auto res = http_request(port(), c.method, c.target, headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), c.echoed) << c.name;
        EXPECT_EQ(res.header("Vary"), c.echoed ? std::optional<std::string>("Origin") : std::nullopt) << c.name;
        if (c.status == 204) {
            EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS") << c.name;
            EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-VEXOR-Mutation-ID")
                << c.name;
            EXPECT_EQ(res.header("Access-Control-Max-Age"), "600") << c.name;
            EXPECT_TRUE(res.body.empty()) << c.name;
        }
        if (c.status == 403) {
            EXPECT_EQ(res.body, R"({"error":"origin not allowed"})") << c.name;
            EXPECT_FALSE(res.header("Access-Control-Allow-Methods")) << c.name;
        }
    }
}

TEST_F(AccessTest, WhoamiReportsTheLoopbackPeer) {
    const auto res = http_request(port(), "GET", "/api/whoami", {{"Authorization", kBearer}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"clientIp":"127.0.0.1","isLocal":true})");
}

TEST_F(AccessTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    test::RawConnection conn(port());
    for (int i = 0; i < 3; ++i) {
        conn.send(test::request_text("GET", "/api/whoami", {{"Authorization", kBearer}}, std::nullopt, false));
        EXPECT_EQ(conn.read_response().status, 200);
    }
    // A HEAD reply carries no body: the connection goes on cleanly after it.
    conn.send(test::request_text("HEAD", "/api/health", {}, std::nullopt, false));
    const auto head = conn.read_response(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    conn.send(test::request_text("GET", "/api/whoami", {{"Authorization", kBearer}}, std::nullopt, false));
    const auto after = conn.read_response();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, R"({"clientIp":"127.0.0.1","isLocal":true})");
}

}  // namespace
}  // namespace tavrosen::net

namespace tavrosen::net {
namespace {

class BodyLimitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto config = test::test_config();
        config.max_body_bytes = 1024;
        server_ = new test::TestServer(config);
        ASSERT_TRUE(server_->started);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static test::TestServer* server_;
};

test::TestServer* BodyLimitTest::server_ = nullptr;

// A refusal must come on the head alone; a request that passes sends its
// body and gets the route's own answer.
TEST_F(BodyLimitTest, DeclaredLengthsAreJudgedOnTheHead) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string length;
        bool token;
        bool send_body;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"upload at the limit", "POST", "/api/upload", "1024", true, true, 400, R"({"error":"no multipart parts"})"},
        {"upload one over", "POST", "/api/upload", "1025", true, false, 413, R"({"error":"payload too large"})"},
        {"import one over", "POST", "/api/project/import", "1025", true, false, 413, R"({"error":"payload too large"})"},
        {"diagnostic one over, any method", "PUT", "/api/diagnostics/av-sync", "1025", true, false, 413,
         R"({"error":"payload too large"})"},
        {"token before size", "POST", "/api/upload", "268435456", false, false, 401,
         R"({"error":"authentication required"})"},
        {"chunk at the limit", "PUT", "/api/upload/abc", "4194304", true, true, 404, R"({"error":"upload not found"})"},
        {"chunk with leading zeros", "PUT", "/api/upload/abc", "00004194304", true, true, 404,
         R"({"error":"upload not found"})"},
        {"chunk one over", "PUT", "/api/upload/abc", "4194305", true, false, 413, R"({"error":"chunk too large"})"},
        // The finish and the start take small JSON bodies of their own.
        {"chunk limit is PUT only", "POST", "/api/upload/abc/finish", "4194305", true, false, 413,
         R"({"error":"payload too large"})"},
        {"upload start has no chunk limit", "POST", "/api/upload/start", "4194305", true, false, 413,
         R"({"error":"payload too large"})"},
        {"health takes no body", "GET", "/api/health", "4097", false, false, 413, R"({"error":"payload too large"})"},
        {"whoami takes no body", "GET", "/api/whoami", "67108864", true, false, 413, R"({"error":"payload too large"})"},
        {"whoami's token before its size", "GET", "/api/whoami", "67108864", false, false, 401,
         R"({"error":"authentication required"})"},
    };
    for (const Case& c : cases) {
        test::Headers headers = {{"Content-Length", c.length}};
        if (c.token) headers.emplace_back("Authorization", kBearer);
        test::RawConnection conn(server_->port());
        conn.send(test::request_text(c.method, c.target, headers));
        if (c.send_body) conn.send(std::string(std::stoull(c.length), 'x'));
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        EXPECT_EQ(res.header("Connection"), "close") << c.name;
    }
}

TEST_F(BodyLimitTest, ExpectContinueIsNotAnsweredForARefusedRequest) {
    test::RawConnection conn(server_->port());
    conn.send(test::request_text("POST", "/api/upload", {{"Content-Length", "10"}, {"Expect", "100-continue"}}));
    const auto res = conn.read_response();
    EXPECT_EQ(res.status, 401);
}

}  // namespace
}  // namespace tavrosen::net
