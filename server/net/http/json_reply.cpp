/*
 * Builds JSON replies through one helper that sets the shared headers. Successes use strict text,
 * errors lenient text, so a failing route still gets an answer.
 */
#include "net/http/json_reply.h"

#include "base/logger.h"

namespace tavrosen::net {
namespace {

Reply json_reply(int status, std::string body) {
    Reply reply(status, std::move(body));
    reply.headers.add("Content-Type", "application/json");
    // A browser must not take an error text that echoes a request for markup.
    reply.headers.add("X-Content-Type-Options", "nosniff");
    return reply;
}

}  // namespace

Reply json_ok(const nlohmann::json& value) {
    return json_reply(200, json_text(value));
}

std::string json_text(const nlohmann::json& value) { return value.dump(); }

Reply json_ok_text(std::string text) { return json_reply(200, std::move(text)); }

Reply json_err(int status, std::string_view message) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = std::string(message);
    // The message may hold arbitrary bytes, such as an exception's text; the strict json_text
    // would throw here on bad UTF-8.
    return json_reply(status, lenient_json_text(body));
}

std::string lenient_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply route_exception_reply(std::exception_ptr error) {
    std::string message = "internal server error";
    try {
        // A null pointer must not reach std::rethrow_exception, so it is passed over: the default
        // text stands and nothing is logged.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
        Logger::error("Uncaught exception in route handler: {}", message);
    } catch (...) {
        Logger::log(LogLevel::Error, "Uncaught non-std exception in route handler.");
    }
    return json_err(500, message);
}

}  // namespace tavrosen::net
