/*
 * Decides from a request's headers whether it may go on: origin first, then CORS preflight, then
 * the access token, then the declared body length. An empty optional means continue, and a Reply
 * is the refusal or preflight answer to send instead. before_handle passes WebSocket upgrades on
 * kWebSocketPath through, so websocket_accept must make the origin and token checks for them.
 * after_handle gives handled replies the CORS headers that reject gives refusals.
 */
#include "net/control_security_middleware.h"

#include "net/http/json_reply.h"

namespace tavrosen::net {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool is_limited_path(std::string_view path) {
    return path == "/api/diagnostics/av-sync" || path == "/api/project/import" || path == "/api/upload";
}

bool is_chunk_put(const Request& request) {
    return request.method == "PUT" && request.path.size() >= 12 && request.path.compare(0, 12, "/api/upload/") == 0;
}

}  // namespace

// Runs over the longer length without an early exit, so the time taken does not tell where the
// first difference is. The length difference must seed d: a missing byte counts as 0, so "a" and
// "a" plus a zero byte would otherwise compare equal.
bool constant_time_equal(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    std::size_t d = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        d |= x ^ y;
    }
    return d == 0;
}

// Gives nothing for an empty, non-decimal, overflowing or zero value. The bound is tested before
// multiplying: with n = 1844674407370955161 a last digit 5 makes exactly UINT64_MAX and passes,
// while 6 is refused.
std::optional<std::uint64_t> usable_content_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    bool nonzero = false;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
        if (digit != 0) nonzero = true;
    }
    if (!nonzero) return std::nullopt;
    return n;
}

bool ControlSecurityMiddleware::origin_allowed(std::string_view origin) const {
    if (origin.empty() || origin == "null") return true;
    for (const auto& allowed : allowed_origins) {
        if (allowed == origin) return true;
    }
    return false;
}

// A configured token shorter than kMinTokenLength refuses everyone. The query token counts on two
// paths only, and there it is still tried when the Authorization header does not match.
bool ControlSecurityMiddleware::authorized(const Request& request) const {
    if (access_token.size() < kMinTokenLength) return false;
    std::optional<std::string> query_token;
    if (request.path == "/api/media" || request.path == kWebSocketPath) {
        query_token = request.query_param("access_token");
        if (query_token && query_token->empty()) query_token.reset();
    }
    const std::string_view header = request.header("Authorization");
    if (header.size() >= kBearer.size() && header.substr(0, kBearer.size()) == kBearer) {
        if (constant_time_equal(header.substr(kBearer.size()), access_token)) return true;
    }
    if (query_token) return constant_time_equal(*query_token, access_token);
    return false;
}

void ControlSecurityMiddleware::add_cors_headers(const Request& request, Reply& reply) const {
    const std::string_view origin = request.header("Origin");
    if (origin.empty() || !origin_allowed(origin)) return;
    reply.headers.set("Access-Control-Allow-Origin", std::string(origin));
    // The reply names one origin, so caches must keep replies to different origins apart.
    reply.headers.set("Vary", "Origin");
}

Reply ControlSecurityMiddleware::reject(const Request& request, int status, std::string_view text) const {
    Reply reply = json_err(status, text);
    if (status == 401) reply.headers.set("WWW-Authenticate", "Bearer");
    add_cors_headers(request, reply);
    return reply;
}

std::optional<Reply> ControlSecurityMiddleware::before_handle(const Request& request) const {
    if (request.websocket_upgrade && request.path == kWebSocketPath) return std::nullopt;
    if (!origin_allowed(request.header("Origin"))) return reject(request, 403, "origin not allowed");
    // Answered before the token check because browsers send a preflight without credentials; a 401
    // here would block the real request.
    if (request.method == "OPTIONS") {
        Reply reply(204, "");
        add_cors_headers(request, reply);
        reply.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        reply.headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-VEXOR-Mutation-ID");
        reply.headers.set("Access-Control-Max-Age", "600");
        return reply;
    }
    if (request.path != "/api/health" && !authorized(request)) {
        return reject(request, 401, "authentication required");
    }
    // The body is not read yet: the declared length decides here, and the
    // reader enforces the same limit on what actually arrives.
    if (auto limit = body_limit(request)) {
        const auto length = usable_content_length(request.header("Content-Length"));
        // A length equal to the limit passes, and so does a request without a usable length.
        if (length && *length > limit->max_bytes) return reject(request, 413, limit->message);
    }
    return std::nullopt;
}

void ControlSecurityMiddleware::after_handle(const Request& request, Reply& reply) const {
    add_cors_headers(request, reply);
}

std::optional<BodyLimit> ControlSecurityMiddleware::body_limit(const Request& request) const {
    if (is_limited_path(request.path)) return BodyLimit{max_body_bytes, "payload too large", true};
    if (is_chunk_put(request)) return BodyLimit{kChunkLimit, "chunk too large", true};
    return std::nullopt;
}

std::optional<Reply> ControlSecurityMiddleware::websocket_accept(const Request& request) const {
    if (!origin_allowed(request.header("Origin"))) return json_err(403, "origin not allowed");
    if (!authorized(request)) {
        Reply reply = json_err(401, "authentication required");
        reply.headers.set("WWW-Authenticate", "Bearer");
        return reply;
    }
    return std::nullopt;
}

}  // namespace tavrosen::net
