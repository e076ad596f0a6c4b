#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_message.h"
#include "net/http/http_server.h"

namespace tavrosen::net {

// The path of the control WebSocket.
inline constexpr std::string_view kWebSocketPath = "/ws";

// The access rules of every control request: browser origin, CORS
// preflight, access token and body sizes, all decided on the request head.
class ControlSecurityMiddleware {
public:
    std::string access_token;
    std::vector<std::string> allowed_origins;
    std::uint64_t max_body_bytes = 268435456;

    static constexpr std::size_t kMinTokenLength = 16;
    static constexpr std::uint64_t kChunkLimit = 4194304;

    // A refusal or the preflight answer; empty lets the request go on.
    // WebSocket upgrades of "/ws" are left to the upgrade's accept step.
    std::optional<Reply> before_handle(const Request& request) const;
    // Adds the CORS echo to a finished reply.
    void after_handle(const Request& request, Reply& reply) const;
    // The token test (header, or the query parameter on "/api/media" and "/ws").
    bool authorized(const Request& request) const;
    bool origin_allowed(std::string_view origin) const;
    // The body limit of the upload, import and diagnostic paths and of chunk
    // PUTs, which are file transfers; empty for every other request (the
    // route's own limit then applies).
    std::optional<BodyLimit> body_limit(const Request& request) const;
    // The refusal of an upgrade of "/ws" (no CORS headers); empty accepts.
    std::optional<Reply> websocket_accept(const Request& request) const;

    Reply reject(const Request& request, int status, std::string_view text) const;
    void add_cors_headers(const Request& request, Reply& reply) const;
};

// Equality that visits every byte position of the longer input.
bool constant_time_equal(std::string_view a, std::string_view b);

// A Content-Length of decimal digits only that fits 64 bits (leading zeros
// allowed); empty for anything else, zeros only included.
std::optional<std::uint64_t> usable_content_length(std::string_view value);

}  // namespace tavrosen::net
