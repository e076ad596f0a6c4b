/*
 * Checks how replies with a JSON body are made from values, from error texts and from exceptions.
 * A value goes through json_ok, which throws on text that is not UTF-8, while json_err replaces
 * the bad bytes, so an error that quotes a client's input can still be sent. route_exception_reply
 * turns an exception_ptr into a 500 reply and a log line.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "net/http/json_reply.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

TEST(JsonReply, ErrorAndOkBodies) {
    const Reply err = json_err(409, "upload is incomplete");
    EXPECT_EQ(err.status, 409);
    EXPECT_EQ(err.body, R"({"error":"upload is incomplete"})");
    EXPECT_EQ(err.headers.get("content-type"), "application/json");
    EXPECT_EQ(err.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(err.headers.size(), 2u);

    // nlohmann::json keeps object keys sorted, so "ok" comes out before "uuid" although it is set
    // second; the exact body below relies on that.
    nlohmann::json value;
    value["uuid"] = "u-1";
    value["ok"] = true;
    const Reply ok = json_ok(value);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"uuid":"u-1"})");
    EXPECT_EQ(ok.headers.get("X-Content-Type-Options"), "nosniff");

    EXPECT_EQ(json_ok({{"name", "Caf\xc3\xa9"}}).body, "{\"name\":\"Caf\xc3\xa9\"}");
}

TEST(JsonReply, OkIsStrictAboutUtf8ButErrorsNeverThrow) {
    EXPECT_THROW(json_ok({{"name", "bad \xff byte"}}), nlohmann::json::type_error);
    const Reply err = json_err(400, "syntax error at \xff");
    EXPECT_EQ(err.status, 400);
    // The lone 0xff comes back as U+FFFD, whose three UTF-8 bytes are ef bf bd.
    EXPECT_EQ(err.body, "{\"error\":\"syntax error at \xef\xbf\xbd\"}");
}

TEST(JsonReply, ParseErrorOfABadBodyBecomesA400) {
    // The parser quotes the offending byte; the reply must still be made.
    std::string message;
    try {
        nlohmann::json parsed = nlohmann::json::parse("{\"a\":\"\xfe\"}");
        ADD_FAILURE() << parsed.dump();
    } catch (const nlohmann::json::parse_error& e) {
        message = e.what();
    }
    ASSERT_FALSE(message.empty());
    const Reply err = json_err(400, message);
    EXPECT_EQ(err.status, 400);
    EXPECT_TRUE(nlohmann::json::accept(err.body));
}

TEST(JsonReply, RouteExceptionReplies) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* body;
        const char* log;
    };
    // In the last case 0xc3 opens a two-byte sequence that "(" cannot continue, so the one byte is
    // replaced and "(" survives.
    const Case cases[] = {
        {"std exception", std::make_exception_ptr(std::runtime_error("disk on fire")), R"({"error":"disk on fire"})",
         "Uncaught exception in route handler: disk on fire"},
        {"int", std::make_exception_ptr(42), R"({"error":"internal server error"})",
         "Uncaught non-std exception in route handler."},
        {"non-UTF-8 text", std::make_exception_ptr(std::runtime_error("bad \xc3(")),
         "{\"error\":\"bad \xef\xbf\xbd(\"}", "Uncaught exception in route handler: bad"},
    };
    for (const Case& c : cases) {
        // Compared as a difference, because the log may already hold matching lines.
        const std::size_t before = test::log_count(c.log);
        const Reply reply = route_exception_reply(c.error);
        EXPECT_EQ(reply.status, 500) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
        EXPECT_EQ(test::log_count(c.log), before + 1) << c.name;
    }
}

}  // namespace
}  // namespace tavrosen::net
