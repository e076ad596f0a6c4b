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
    // A file transfer: the body gets the generous transfer pace.
    bool transfer = false;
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
    // Whether the request shows a valid credential: its connection then
    // gets the ordinary head deadline and may keep a reserved place.
    std::function<bool(const Request&)> authenticated;
    // The reply to an exception that escaped a route handler.
    std::function<Reply(std::exception_ptr)> on_exception;
    // The layer's own log lines (bind, accept and read errors). Lines that
    // traffic can repeat come through a throttle.
    std::function<void(HttpLogLevel, std::string_view)> log;
    // A network thread's event loop threw; the loop is entered again.
    std::function<void(std::string_view)> run_failed;
};

// Every handler but accept runs on the connection's WebSocket loop, whose
// one thread serves other clients too: none may block.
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

// How long a request body may take to arrive: `grace` to begin with, one
// second more for every `min_bytes_per_second` that arrive, and never more
// than `limit` in all. A body that falls behind gets 408 and a close.
struct BodyPace {
    std::chrono::milliseconds grace;
    std::uint64_t min_bytes_per_second;
    std::chrono::milliseconds limit;
};

// A worker pool: its threads and how many requests may wait for them.
struct PoolSize {
    std::size_t threads;
    std::size_t queue;
};

struct HttpServerOptions {
    std::size_t io_threads = 1;
    // Event loops of WebSocket clients, one thread each; a client stays on
    // one loop, so its frames never change threads. Two: a quick command
    // that holds its loop a moment leaves the clients of the other running,
    // and a tick's pushes to many clients are written on both.
    std::size_t websocket_threads = 2;
    // For the whole head of a request, counted from the end of the previous
    // reply on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{5000};
    // The same for a connection that has not shown a valid credential yet
    // (HttpHooks::authenticated): an idle one cannot hold its place long.
    std::chrono::milliseconds unproven_head_timeout{2000};
    std::chrono::milliseconds write_timeout{30000};
    BodyPace body_pace{std::chrono::seconds(5), 16384, std::chrono::seconds(60)};
    // File transfers (RouteOptions::transfer_body and the upload limits of
    // the body_limit hook): a slow link may take its time, within an hour.
    BodyPace transfer_body_pace{std::chrono::seconds(30), 16384, std::chrono::hours(1)};
    std::size_t header_limit = 16384;
    // Open connections, HTTP and WebSocket together (see ConnectionLimits).
    // A share of them is kept for clients with a credential, and a peer
    // not on loopback may hold at most max_connections_per_peer. Further
    // connections are answered 503 with Retry-After on their request head
    // and closed, at most max_refusals at once (beyond that, closed as
    // soon as they are accepted).
    std::size_t max_connections = 1024;
    std::size_t reserved_connections_percent = 25;
    std::size_t max_connections_per_peer = 64;
    std::size_t max_refusals = 64;
    // Descriptors kept free for media files and the engine: the connection
    // cap is lowered when the open-file limit leaves less than this.
    std::size_t descriptor_reserve = 2048;
    std::size_t websocket_max_message = 65536;
    std::size_t websocket_max_queued_bytes = 4u << 20;  // per client
    std::size_t websocket_max_queued_messages = 4096;   // per client
    // A client silent for this long is pinged; silent for twice as long, it
    // is dropped (a half-open peer would otherwise stay for ever).
    std::chrono::milliseconds websocket_ping_interval{15000};
    // Where routes that spool their bodies keep them (unnamed files, gone
    // when closed); empty keeps every body in memory.
    std::filesystem::path spool_folder;
    std::uint64_t spool_threshold = 1u << 20;
    // The pools of RoutePool; a full queue answers 503 with Retry-After.
    PoolSize edit_pool{2, 64};
    PoolSize transfer_pool{2, 64};
    PoolSize analysis_pool{2, 64};
    // The writes of bodies that routes take while they arrive
    // (RouteOptions::body_sink): short ones, kept from queueing behind the
    // long work of the routes' own pools (a full queue writes on the
    // network thread).
    PoolSize body_write_pool{2, 256};
    std::chrono::milliseconds stop_grace{2000};         // for WebSocket closing handshakes
};

// HTTP/1.1 and WebSocket server. Requests are served on one event loop run
// by io_threads threads, one strand per connection; an upgraded connection
// moves to one of websocket_threads loops of one thread each, which no
// request can hold up. Nothing a peer sends is held without
// bound: the head has one deadline and a size limit, the body its limit
// (judged on the declared length first) and its pace, connections a cap
// overall and per address with room kept for clients with a credential,
// WebSocket clients bounded send queues and pings.
// Framing follows RFC 9112; a request whose framing is in doubt is refused
// and its connection closed.
class HttpServer {
public:
    HttpServer(HttpServerOptions options, Router router, HttpHooks hooks);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before listen: the one path that upgrades to WebSocket.
    void set_websocket_route(std::string path, WebSocketHandlers handlers);

    // Binds and listens (address in numeric form or a host name); false
    // after logging the reason. Fixes the connection cap from the open-file
    // limit of this moment.
    bool listen(const std::string& address, std::uint16_t port);
    std::uint16_t port() const;
    // The caps on open connections in force since listen: overall, the
    // part of it kept for clients with a credential, and from one peer
    // address not on loopback.
    std::size_t connection_cap() const;
    std::size_t reserved_connections() const;
    std::size_t peer_connection_cap() const;
    // The descriptors connections may hold at once since listen: every
    // admitted one, the refusals being answered and the one being accepted.
    std::size_t connection_descriptors() const;

    // Starts the network threads and the worker pool.
    void start();

    // Stops accepting, closes every WebSocket client with 1000 (waiting up
    // to stop_grace for the handshakes), then stops the threads and the
    // pool. Idempotent.
    void stop();

    // Open WebSocket connections (for tests and diagnostics).
    std::size_t websocket_count() const;

    // Test hooks (0 in a build without VEXOR_TEST_HOOKS), markers of where
    // slow requests wait: those queued for a thread of the pool, and those
    // that wait for the reply of the same analysis read (RoutePool::Analysis).
    std::size_t queued_requests(RoutePool pool) const;
    std::size_t merged_requests() const;

private:
    std::unique_ptr<detail::ServerState> state_;
};

}  // namespace tavrosen::net
