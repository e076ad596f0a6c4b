#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/http_message.h"
#include "net/http/router.h"
#include "net/http/websocket_connection.h"

namespace tavrosen::net {

namespace detail {
struct ServerState;
}

enum class HttpLogLevel { Debug, Info, Warning, Error, Critical };

// The body a request may carry and the text of its 413 refusal (a literal:
// the limit is made per request, so it should not allocate).
struct BodyLimit {
    std::uint64_t max_bytes = 0;
    std::string_view message;
};

// The control server's hooks into the request path. Every hook runs on a
// network thread (a connection's strand) and must not block.
struct HttpHooks {
    // Runs on the request head, before routing and before any body byte is
    // read; a reply refuses the request (the body is then never read).
    std::function<std::optional<Reply>(const Request&)> before;
    // Runs on every reply before it is written (not on WebSocket refusals).
    std::function<void(const Request&, Reply&)> after;
    // The body limit of a request; empty takes the route's or the default.
    std::function<std::optional<BodyLimit>(const Request&)> body_limit;
    // The reply to an exception that escaped a route handler.
    std::function<Reply(std::exception_ptr)> on_exception;
    // The layer's own log lines (bind, accept and read errors).
    std::function<void(HttpLogLevel, std::string_view)> log;
    // A network thread's event loop threw; the loop is entered again.
    std::function<void(std::string_view)> run_failed;
};

struct WebSocketHandlers {
    // A reply refuses the upgrade; it is written as it stands and the
    // connection is closed.
    std::function<std::optional<Reply>(const Request&)> accept;
    std::function<void(const std::shared_ptr<WebSocketConnection>&)> open;
    // The close reason text and code (1006 when the connection was lost).
    std::function<void(const std::shared_ptr<WebSocketConnection>&, const std::string&, std::uint16_t)> close;
    // Messages of one connection arrive one after another.
    std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string&&, bool binary)> message;
};

struct HttpServerOptions {
    std::size_t io_threads = 1;
    std::chrono::milliseconds idle_timeout{5000};      // between requests and between body reads
    std::chrono::milliseconds write_timeout{30000};
    std::uint64_t default_body_limit = 64ull << 20;     // routes without a limit of their own
    std::size_t header_limit = 16384;
    std::size_t websocket_max_message = 65536;
    std::size_t websocket_max_queued_bytes = 4u << 20;  // per client
    std::size_t websocket_max_queued_messages = 4096;   // per client
    // Where routes that spool their bodies keep them (unnamed files, gone
    // when closed); empty keeps every body in memory.
    std::filesystem::path spool_folder;
    std::uint64_t spool_threshold = 1u << 20;
    std::size_t slow_threads = 2;
    std::size_t slow_queue = 64;
    std::chrono::milliseconds stop_grace{2000};         // for WebSocket closing handshakes
};

// HTTP/1.1 and WebSocket server over one event loop run by io_threads
// threads, one strand per connection.
class HttpServer {
public:
    HttpServer(HttpServerOptions options, Router router, HttpHooks hooks);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before listen: the one path that upgrades to WebSocket.
    void set_websocket_route(std::string path, WebSocketHandlers handlers);

    // Binds and listens (address in numeric form or a host name); false
    // after logging the reason.
    bool listen(const std::string& address, std::uint16_t port);
    std::uint16_t port() const;

    // Starts the network threads and the worker pool.
    void start();

    // Stops accepting, closes every WebSocket client with 1000 (waiting up
    // to stop_grace for the handshakes), then stops the threads and the
    // pool. Idempotent.
    void stop();

    // Open WebSocket connections (for tests and diagnostics).
    std::size_t websocket_count() const;

private:
    std::unique_ptr<detail::ServerState> state_;
};

}  // namespace tavrosen::net
