/*
 * Checks how a JSON route helper turns a request body and whatever its handler throws into a
 * reply. A test wraps a text in a request, passes it to with_json_body with a small lambda as the
 * handler, and reads the status and the "error" member of the reply. The lambdas throw, read one
 * member, or record what they were given, so a result can be traced to the body, the handler or
 * the options. The log test reads counts that earlier requests also raise, so it compares before
 * and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "net/http/multipart.h"
#include "net/json_numbers.h"
#include "net/routes/json_body.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// Sets no path and no headers, so the replies under test depend on the method and the body alone.
Request request_of(std::string body) {
    Request request;
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

// Throws when the reply is not JSON or has no "error" string, so a reply of the wrong shape fails
// the test instead of comparing as empty text.
std::string error_of(const Reply& reply) { return json::parse(reply.body).at("error").get<std::string>(); }

// What a handler may throw, and how the route answers it: the client's bad
// input with 400 and the reason, anything else is left to the HTTP layer.
TEST(JsonBody, TheClientsBadInputIsAnsweredAndEveryServerFaultGoesOn) {
    struct Case {
        const char* name;
        // Runs several times per case, once bare and then inside the route, so it must throw the
        // same text each time.
        std::function<void()> raise;
        int status;  // 0: the exception leaves the route
    };
    const Case cases[] = {
        // Not of the body: nothing in it to name, so the library's text.
        {"a mistyped member", [] { (void)json{{"path", 5}}.at("path").get<std::string>(); }, 400},
        {"a missing member", [] { (void)json::object().at("id"); }, 400},
        {"a number its target cannot hold", [] { (void)to_int32(json(1e30), "fade_ms"); }, 400},
        {"an invalid argument", [] { throw std::invalid_argument("start must be a number"); }, 400},
        {"a malformed form", [] { throw MultipartError("multipart body ends inside a part"); }, 400},
        {"a file system error", [] { throw std::filesystem::filesystem_error("rename", std::error_code(5, std::generic_category())); }, 0},
        {"a system error", [] { throw std::system_error(std::error_code(28, std::generic_category()), "write"); }, 0},
        {"a runtime error", [] { throw std::runtime_error("disk on fire"); }, 0},
        {"no memory", [] { throw std::bad_alloc(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string what;
        // The expected text is taken from the exception itself by raising it once outside the
        // route. The table therefore need not repeat the JSON library's wording.
        try {
            c.raise();
        } catch (const std::exception& e) {
            what = e.what();
        }
        // Ignores its argument. The body "{}" parses, so an error in the reply can come only from
        // raise().
        const auto handle = [&](const json&) -> Reply {
            c.raise();
            return json_ok_true();
        };
        if (c.status == 0) {
            EXPECT_ANY_THROW(with_json_body(request_of("{}"), handle));
            // The same rule must hold for the variant that takes a plain call and no request.
            EXPECT_ANY_THROW(refusing_bad_input([&] { return handle(json()); }));
            continue;
        }
        const Reply reply = with_json_body(request_of("{}"), handle);
        EXPECT_EQ(reply.status, c.status);
        // Compares the whole text, so what() has to reach the client unchanged.
        EXPECT_EQ(error_of(reply), what);
    }
}

// A member of the wrong type is named with the type the route wants, on
// every route alike and whatever status the route gives unreadable JSON.
TEST(JsonBody, AMistypedMemberIsNamedWithTheTypeItWants) {
    struct Case {
        const char* name;
        std::string body;
        // Does the one read that fails; the route sees only the exception that comes out of it.
        std::function<void(const json&)> read;
        std::string error;
    };
    // In the nested row "3" is the only string in the body, so item.duration can be named with its
    // full path. In the last row a and b are both strings, and the answer lists both although the
    // handler read only b.
    const Case cases[] = {
        {"a string for a number", R"({"db":"loud"})", [](const json& b) { (void)b.at("db").get<double>(); },
         "db must be a number"},
        {"a number for a string, read with a default", R"({"path":5})",
         [](const json& b) { (void)b.value("path", std::string()); }, "path must be a string"},
        {"a string for a boolean", R"({"force":"yes"})", [](const json& b) { (void)b.value("force", false); },
         "force must be a boolean"},
        {"null for a string", R"({"uuid":null,"n":1})", [](const json& b) { (void)b.at("uuid").get<std::string>(); },
         "uuid must be a string"},
        {"nested", R"({"item":{"duration":"3","gain":1},"name":7})",
         [](const json& b) { (void)b.at("item").at("duration").get<double>(); }, "item.duration must be a number"},
        {"an array element", R"({"index":[0,"x"]})",
         [](const json& b) { (void)b.at("index").at(1).get<int>(); }, "index[1] must be a number"},
        {"an array for an object", R"({"item":[1]})", [](const json& b) { (void)b.at("item").value("x", 0); },
         "item must be an object"},
        {"a body that is no object", "[1,2]", [](const json& b) { (void)b.value("path", std::string()); },
         "the body must be a JSON object"},
        {"two that could be meant", R"({"a":"x","b":"y"})", [](const json& b) { (void)b.at("b").get<double>(); },
         "one of a, b must be a number"},
    };
    // Runs the table with the default options and with library errors set to 500. A mistyped
    // member must stay a 400 under both.
    for (const BadInputReply how : {BadInputReply{}, BadInputReply{.library_error_status = 500}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Reply reply = with_json_body(request_of(c.body), [&](const json& body) {
                c.read(body);
                return json_ok_true();
            }, how);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(error_of(reply), c.error);
        }
    }
    // A handler that takes the body for itself is answered the same way.
    const Reply taken = with_json_body(request_of(R"({"db":"loud"})"), [](json body) {
        // The argument is moved from before the read fails, so finding the name "db" must not
        // depend on the handler's parameter still holding its members.
        const json mine = std::move(body);
        (void)mine.at("db").get<double>();
        return json_ok_true();
    });
    EXPECT_EQ(error_of(taken), "db must be a number");
}

TEST(JsonBody, BodiesThatAreNoJsonAndTheRoutesOwnStatus) {
    struct Case {
        const char* name;
        std::string body;
        BadInputReply how;
        int status;
        // Only the start is compared, because the messages go on with details after it.
        std::string error_prefix;
    };
    // 300 opening and 300 closing brackets are well-formed JSON, so this body can be refused only
    // for its depth, not for its syntax.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const Case cases[] = {
        {"not JSON", "{oops", {}, 400, "[json.exception.parse_error.101]"},
        {"empty", "", {}, 400, "[json.exception.parse_error.101]"},
        {"too deep", deep, {}, 400, "JSON nested deeper than"},
        // Two routes have always answered the JSON library's errors 500; a
        // nesting over the limit is still the client's 400 there.
        {"not JSON, answered 500", "{oops", {.library_error_status = 500}, 500, "[json.exception.parse_error.101]"},
        {"too deep, answered 500", deep, {.library_error_status = 500}, 400, "JSON nested deeper than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        const Reply reply = with_json_body(
            request_of(c.body),
            [&](const json&) {
                ran = true;
                return json_ok_true();
            },
            c.how);
        // A body that cannot be parsed must be refused before the handler has any effect.
        EXPECT_FALSE(ran);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(error_of(reply).starts_with(c.error_prefix)) << reply.body;
    }
}

TEST(JsonBody, AnEmptyBodyIsAnObjectWhereTheRouteSaysSo) {
    // Starts as null, which differs from an empty object. The comparison below thus also proves
    // that the handler ran and stored what it got.
    json seen;
    const Reply reply = with_json_body(
        request_of(""),
        [&](const json& body) {
            seen = body;
            return json_ok_true();
        },
        {.empty_is_object = true});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(seen, json::object());
    // A body that is there is parsed all the same.
    EXPECT_EQ(with_json_body(request_of("[1"), [](const json&) { return json_ok_true(); }, {.empty_is_object = true})
                  .status,
              400);
}

TEST(JsonBody, ARefusalIsLoggedUnderTheRoutesOrigin) {
    // The body holds the number 1 under "n", so the read throws before a reply is built.
    const auto mistyped = [](const json& body) { return json_ok({{"n", body.at("n").get<std::string>()}}); };
    EXPECT_EQ(with_json_body(request_of(R"({"n":1})"), mistyped, {.origin = "POST /api/json-body-probe"}).status, 400);
    EXPECT_TRUE(test::log_contains("POST /api/json-body-probe threw: n must be a string"));
    // Counted after the first request, which has already logged such a line. Only the request
    // without an origin lies between the two counts.
    const std::size_t before = test::log_count(" threw: ");
    EXPECT_EQ(with_json_body(request_of(R"({"n":1})"), mistyped).status, 400);
    EXPECT_EQ(test::log_count(" threw: "), before) << "no origin, no line";
}

}  // namespace
}  // namespace tavrosen::net
