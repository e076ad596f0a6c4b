/*
 * Checks which route a Router picks for a method and a path, which templates it refuses and which
 * body limit a route ends up with. table() registers a set of overlapping routes, and match
 * returns an outcome together with the route, the values of its placeholders and the methods to
 * allow. The handlers are never run here: the tests look at the match alone.
 */
#include <gtest/gtest.h>

#include "net/http/router.h"

namespace tavrosen::net {
namespace {

Reply named(const char* name) {
    return Reply(200, name);
}

// Some paths fit two templates: "/api/upload/start" is a route of its own and also fits
// "/api/upload/<string>", so the cases can show which one wins for which method.
Router table() {
    Router r;
    auto add = [&r](std::vector<std::string> methods, const char* path) {
        const std::string name = path;
        r.add(std::move(methods), path, [name](const Request&) { return named(name.c_str()); });
    };
    add({"POST"}, "/api/upload/start");
    add({"PUT"}, "/api/upload/<string>");
    add({"POST"}, "/api/upload/<string>/finish");
    add({"DELETE"}, "/api/upload/<string>");
    add({"GET"}, "/api/cues/<string>");
    add({"POST"}, "/api/transport/cart/<int>/play");
    add({"POST"}, "/api/project/items/reorder");
    add({"PATCH"}, "/api/project/items/<string>");
    add({"POST"}, "/api/project/items/by-index/<path>");
    add({"GET", "HEAD"}, "/api/media");
    // A GET that uses something up: HEAD may not run it.
    RouteOptions download;
    download.head_like_get = false;
    r.add({"GET", "DELETE"}, "/api/file/download", [](const Request&) { return named("/api/file/download"); },
          download);
    return r;
}

// Fixed text wins over a placeholder, but among the routes that take the method: POST
// /api/upload/start finds the fixed route, while PUT falls through to "<string>" with "start" as
// its value.
TEST(Router, MatchesTemplatesByMethodAndSpecificity) {
    const Router r = table();
    struct Case {
        const char* method;
        const char* path;
        Router::Outcome outcome;
        const char* route;
        // A <string> or <path> gives a std::string, an <int> a std::int64_t, so the comparison
        // checks the type as well as the value.
        std::vector<RouteParam> params;
        // Filled for MethodNotAllowed and empty otherwise. Methods of several routes on one path
        // are joined in the order they were added: "PUT, DELETE" comes from two separate routes.
        const char* allow;
    };
    using O = Router::Outcome;
    // <string> takes exactly one non-empty segment and <path> one or more, so "/api/cues/a/b" is
    // not found while "by-index/0/2/1" gives "0/2/1". An <int> must fit 64 bits: INT64_MIN is
    // accepted, but twenty nines make the route not match at all, which is NotFound and not an
    // error of its own. Decoding comes before the number is read, so "%37" gives 7.
    const Case cases[] = {
        {"POST", "/api/upload/start", O::Found, "/api/upload/start", {}, ""},
        {"PUT", "/api/upload/start", O::Found, "/api/upload/<string>", {std::string("start")}, ""},
        {"DELETE", "/api/upload/abc", O::Found, "/api/upload/<string>", {std::string("abc")}, ""},
        {"POST", "/api/upload/abc/finish", O::Found, "/api/upload/<string>/finish", {std::string("abc")}, ""},
        {"GET", "/api/upload/abc", O::MethodNotAllowed, nullptr, {}, "PUT, DELETE"},
        {"POST", "/api/transport/cart/7/play", O::Found, "/api/transport/cart/<int>/play", {std::int64_t{7}}, ""},
        {"POST", "/api/transport/cart/-3/play", O::Found, "/api/transport/cart/<int>/play", {std::int64_t{-3}}, ""},
        {"POST", "/api/transport/cart/x/play", O::NotFound, nullptr, {}, ""},
        {"POST", "/api/transport/cart/99999999999999999999/play", O::NotFound, nullptr, {}, ""},
        {"POST", "/api/transport/cart/-9223372036854775808/play", O::Found, "/api/transport/cart/<int>/play",
         {std::int64_t{INT64_MIN}}, ""},
        {"PATCH", "/api/project/items/reorder", O::Found, "/api/project/items/<string>", {std::string("reorder")}, ""},
        {"POST", "/api/project/items/reorder", O::Found, "/api/project/items/reorder", {}, ""},
        {"POST", "/api/project/items/by-index/0/2/1", O::Found, "/api/project/items/by-index/<path>",
         {std::string("0/2/1")}, ""},
        {"POST", "/api/project/items/by-index/", O::NotFound, nullptr, {}, ""},
        {"GET", "/api/cues/", O::NotFound, nullptr, {}, ""},
        {"GET", "/api/cues/a/b", O::NotFound, nullptr, {}, ""},
        {"HEAD", "/api/media", O::Found, "/api/media", {}, ""},
        // HEAD is answered by the GET route, and a GET route allows it.
        {"HEAD", "/api/cues/x", O::Found, "/api/cues/<string>", {std::string("x")}, ""},
        {"POST", "/api/cues/x", O::MethodNotAllowed, nullptr, {}, "GET, HEAD"},
        {"HEAD", "/api/upload/abc", O::MethodNotAllowed, nullptr, {}, "PUT, DELETE"},
        {"GET", "/api/file/download", O::Found, "/api/file/download", {}, ""},
        {"HEAD", "/api/file/download", O::MethodNotAllowed, nullptr, {}, "GET, DELETE"},
        // The path is split before it is decoded: "%2F" is data, "/" a separator.
        {"GET", "/api/cues/a%2Fb", O::Found, "/api/cues/<string>", {std::string("a/b")}, ""},
        {"GET", "/api/cues/a%2fb%20c", O::Found, "/api/cues/<string>", {std::string("a/b c")}, ""},
        {"POST", "/api/upload/st%61rt", O::Found, "/api/upload/start", {}, ""},
        {"POST", "/api/upload/st%2Fart/finish", O::Found, "/api/upload/<string>/finish", {std::string("st/art")}, ""},
        {"POST", "/api/project/items/by-index/0%2F2/1", O::Found, "/api/project/items/by-index/<path>",
         {std::string("0/2/1")}, ""},
        {"POST", "/api/transport/cart/%37/play", O::Found, "/api/transport/cart/<int>/play", {std::int64_t{7}}, ""},
        {"GET", "/api%2Fcues/x", O::NotFound, nullptr, {}, ""},
        {"GET", "/api/media/", O::NotFound, nullptr, {}, ""},
        {"GET", "/API/media", O::NotFound, nullptr, {}, ""},
        {"GET", "", O::NotFound, nullptr, {}, ""},
    };
    for (const Case& c : cases) {
        const auto m = r.match(c.method, c.path);
        const std::string label = std::string(c.method) + " " + c.path;
        EXPECT_EQ(m.outcome, c.outcome) << label;
        // The other rows have a null route name, which must not be compared with a string.
        if (c.outcome == O::Found) {
            ASSERT_NE(m.route, nullptr) << label;
            EXPECT_EQ(m.route->path_template, c.route) << label;
            EXPECT_EQ(m.params, c.params) << label;
        }
        // Compared for every row, so a match that is found has to leave the list empty.
        EXPECT_EQ(m.allow, c.allow) << label;
    }
}

// Each add breaks one rule: no methods, no leading slash, text after <path>, and an unknown
// placeholder type. A <path> takes the rest of the request path, so nothing could match behind it.
TEST(Router, RefusesMalformedTemplates) {
    Router r;
    auto handler = [](const Request&) { return Reply(); };
    EXPECT_THROW(r.add({}, "/a", handler), std::invalid_argument);
    EXPECT_THROW(r.add({"GET"}, "a", handler), std::invalid_argument);
    EXPECT_THROW(r.add({"GET"}, "/a/<path>/b", handler), std::invalid_argument);
    EXPECT_THROW(r.add({"GET"}, "/a/<uint>", handler), std::invalid_argument);
}

// A route that declares nothing reads little: a few KiB where its methods
// carry no body, a JSON document's worth otherwise.
TEST(Router, BodyLimitIsTheDeclaredOneOrTheDefaultForTheMethods) {
    struct Case {
        const char* name;
        std::vector<std::string> methods;
        // No value and 0 differ: nullopt picks the default for the methods, 0 is itself a limit.
        std::optional<std::uint64_t> declared;
        std::uint64_t limit;
    };
    // One method that carries a body raises the limit of the whole route: GET with PUT gets
    // kJsonBodyLimit, GET with DELETE stays at kBodylessRouteLimit.
    const Case cases[] = {
        {"GET", {"GET"}, std::nullopt, kBodylessRouteLimit},
        {"GET and HEAD", {"GET", "HEAD"}, std::nullopt, kBodylessRouteLimit},
        {"GET and DELETE", {"GET", "DELETE"}, std::nullopt, kBodylessRouteLimit},
        {"POST", {"POST"}, std::nullopt, kJsonBodyLimit},
        {"GET and PUT", {"GET", "PUT"}, std::nullopt, kJsonBodyLimit},
        {"declared none", {"POST"}, 0, 0},
        {"declared more", {"PUT"}, 4194304, 4194304},
    };
    for (const Case& c : cases) {
        // A fresh router for each case, since they all register the same path.
        Router r;
        r.add(c.methods, "/x", [](const Request&) { return Reply(); }, RouteOptions{.body_limit = c.declared});
        const auto match = r.match(c.methods.front(), "/x");
        ASSERT_NE(match.route, nullptr) << c.name;
        EXPECT_EQ(match.route->body_limit, c.limit) << c.name;
    }
}

}  // namespace
}  // namespace tavrosen::net
