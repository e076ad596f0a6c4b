#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/document/json_depth.h"
#include "net/http/http_message.h"
#include "net/json_reply.h"

// The one error style of the routes: a client's bad input is answered by
// the route (400 with the reason, or the route's own status), and anything
// else a route throws is a server fault, left to the HTTP layer's 500.
namespace tavrosen::net {

// Every JSON body a route reads is parsed here: strictly, and only once its
// nesting is known to be within the request limit, so nothing ever copies
// or walks a value deep enough to overflow a stack. Throws
// core::JsonTooDeep (a std::invalid_argument) or the JSON library's parse
// error.
inline nlohmann::json parse_json_body(std::string_view text) { return core::parse_bounded_json(text); }

// The same for a request whose body a route spools: a body in its spool
// file is read twice from there (the depth, then the parse) and never held
// in memory as text beside the value made of it. A spool file that cannot
// be read is a server fault (std::runtime_error).
nlohmann::json parse_json_body(const Request& request);

// Whether an exception raised while a route reads its request is the
// client's bad input: the JSON library's errors (not JSON, a missing or
// mistyped member), a nesting over the limit or another invalid argument,
// a number its target cannot hold (NumberOutOfRange), a malformed multipart
// body. Anything else is the server's own fault.
bool is_bad_input(const std::exception& error);

// How a route answers a client's bad input.
struct BadInputReply {
    // Names the route in the Error line logged for each refusal
    // ("POST /api/project/cart threw: ..."); nothing is logged when empty.
    std::string_view origin = {};
    // The status of the JSON library's errors: 400, or 500 on the routes
    // whose clients were always given that.
    int library_error_status = 400;
    // An empty body reads as {} (the routes whose members are all optional).
    bool empty_is_object = false;
};

// The reply to bad input: the status with the exception's text.
Reply bad_input_reply(const std::exception& error, const BadInputReply& how);

// Runs handle and answers the client's bad input it raises (is_bad_input);
// every other exception goes on to the HTTP layer.
template <typename Handle>
Reply refusing_bad_input(Handle&& handle, const BadInputReply& how = {}) {
    try {
        return std::forward<Handle>(handle)();
    } catch (const std::exception& e) {
        if (!is_bad_input(e)) throw;
        return bad_input_reply(e, how);
    }
}

// Answers a request that carries one JSON document: handle gets the body
// parsed as above, and the client's bad input found on the way (the parse,
// the depth, a missing or mistyped member, a number out of range) is
// answered as refusing_bad_input answers it.
template <typename Handle>
Reply with_json_body(const Request& request, Handle&& handle, const BadInputReply& how = {}) {
    return refusing_bad_input(
        [&]() -> Reply {
            if (how.empty_is_object && request.body.empty() && !request.body_file)
                return std::forward<Handle>(handle)(nlohmann::json::object());
            return std::forward<Handle>(handle)(parse_json_body(request));
        },
        how);
}

inline Reply json_ok_true() { return json_ok({{"ok", true}}); }

}  // namespace tavrosen::net
