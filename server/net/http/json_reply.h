#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http/http_message.h"

namespace tavrosen::net {

// Both carry "Content-Type: application/json" and
// "X-Content-Type-Options: nosniff".

// 200 with the value as compact JSON. Strict UTF-8: a string that is not
// valid UTF-8 throws the JSON library's type error.
Reply json_ok(const nlohmann::json& value);
// The compact JSON text json_ok sends, and the 200 reply of a text printed
// so before (a reply kept for the pollers of a view).
std::string json_text(const nlohmann::json& value);
Reply json_ok_text(std::string text);

// The status with {"error": message}. Bytes of the message that are not
// UTF-8 are written as U+FFFD, so an error reply can always be made.
Reply json_err(int status, std::string_view message);

// Compact JSON that can always be made: bytes of a string that are not
// UTF-8 are written as U+FFFD. For pushes and WebSocket replies, which one
// member must never lose.
std::string lenient_json_text(const nlohmann::json& value);

// The answer to an exception that escaped a route handler: 500 with the
// exception's text (or "internal server error"), logged at Error.
Reply route_exception_reply(std::exception_ptr error);

}  // namespace tavrosen::net
