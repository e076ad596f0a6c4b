#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "net/http/http_message.h"
#include "net/json_reply.h"

namespace tavrosen::net {

// Every JSON body a route reads is parsed here: strictly, and only once its
// nesting is known to be within the request limit, so nothing ever copies
// or walks a value deep enough to overflow a stack. Throws
// core::JsonTooDeep (a std::invalid_argument, answered 400 by every route)
// or the JSON library's parse error.
inline nlohmann::json parse_json_body(std::string_view text) { return core::parse_bounded_json(text); }

// The same for a request whose body a route spools: a body in its spool
// file is read twice from there (the depth, then the parse) and never held
// in memory as text beside the value made of it.
nlohmann::json parse_json_body(const Request& request);

// Answers a request that carries one JSON document: handle gets the body
// parsed as above, and whatever fails on the way (the parse, the depth, a
// missing or mistyped member, a number out of range, any other
// std::exception) is answered 400 with the exception's text.
template <typename Handle>
Reply with_json_body(const Request& request, Handle&& handle) {
    try {
        return std::forward<Handle>(handle)(parse_json_body(request));
    } catch (const std::exception& e) {
        return json_err(400, e.what());
    }
}

inline Reply json_ok_true() { return json_ok({{"ok", true}}); }

}  // namespace tavrosen::net
