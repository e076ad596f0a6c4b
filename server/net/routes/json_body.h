#pragma once

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http/http_message.h"
#include "net/json_reply.h"

namespace tavrosen::net {

// Answers a request that carries one JSON document: handle gets the body
// parsed strictly, and whatever fails on the way (the parse, a missing or
// mistyped member, a number out of range, any other std::exception) is
// answered 400 with the exception's text.
template <typename Handle>
Reply with_json_body(const Request& request, Handle&& handle) {
    try {
        return std::forward<Handle>(handle)(nlohmann::json::parse(request.body));
    } catch (const std::exception& e) {
        return json_err(400, e.what());
    }
}

inline Reply json_ok_true() { return json_ok({{"ok", true}}); }

}  // namespace tavrosen::net
