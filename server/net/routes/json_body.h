#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/document/json_depth.h"
#include "net/http/http_message.h"
#include "net/http/json_reply.h"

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

// A member of a body that is not of the type its route reads it as; what()
// names it and the type wanted ("db must be a number"). Answered 400.
class MistypedMember : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The text of a MistypedMember for a type error raised while a route read
// body: the member of the type the error found, or the members when several
// are ("one of a, b must be a number"). Nothing when the body holds no value
// of that type (the error was not about the body) or the error is another.
std::optional<std::string> mistyped_member_text(const nlohmann::json& body, const nlohmann::json::type_error& error);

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
// answered as refusing_bad_input answers it, a mistyped member of the body
// as a MistypedMember.
template <typename Handle>
Reply with_json_body(const Request& request, Handle&& handle, const BadInputReply& how = {}) {
    return refusing_bad_input(
        [&]() -> Reply {
            const bool empty = how.empty_is_object && request.body.empty() && !request.body_file;
            const auto body_of = [&] { return empty ? nlohmann::json::object() : parse_json_body(request); };
            nlohmann::json body = body_of();
            try {
                return std::forward<Handle>(handle)(std::move(body));
            } catch (const nlohmann::json::type_error& e) {
                // The handler may have taken the body: it is read again, on
                // this path alone, to find the member.
                if (auto named = mistyped_member_text(body_of(), e)) throw MistypedMember(*named);
                throw;
            }
        },
        how);
}

inline Reply json_ok_true() { return json_ok({{"ok", true}}); }

}  // namespace tavrosen::net
