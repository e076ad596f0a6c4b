#pragma once

// Internal to the HTTP layer: the Beast types shared by the listener and
// the two session kinds. Nothing outside server/net/http/ includes this.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http/connection_limits.h"
#include "net/http/http_server.h"
#include "net/http/log_throttle.h"
#include "net/http/worker_pool.h"

namespace tavrosen::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class WebSocketSession;

// An event loop for WebSocket clients, run by one thread: a client's frames
// are read, answered and written there without a hand-off between threads
// (the multi-threaded loop of HTTP wakes and locks on every completion).
// Other threads only post to it.
struct WebSocketLoop {
    // Its descriptors (epoll, wake-up, timers) open with the server, not
    // with its first client: a client costs no more than its socket.
    WebSocketLoop() { asio::steady_timer opens_the_reactor(ioc); }

    // Open sessions on this loop; a new one goes to the least busy loop.
    // Declared first: sessions that the loop still holds end with it.
    std::atomic<std::size_t> sessions{0};
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
};

// Everything a connection needs of its server. Declaration order is
// destruction order in reverse: the registry and hooks outlive the event
// loop, whose pending handlers may still hold sessions.
struct ServerState {
    ServerState(HttpServerOptions o, Router r, HttpHooks h)
        : options(std::move(o)), router(std::move(r)), hooks(std::move(h)) {
        const std::size_t loops = std::max<std::size_t>(1, options.websocket_threads);
        for (std::size_t i = 0; i < loops; ++i) websocket_loops.push_back(std::make_unique<WebSocketLoop>());
    }

    HttpServerOptions options;
    Router router;
    HttpHooks hooks;
    std::string websocket_path;
    WebSocketHandlers websocket;

    // Made by listen; sessions hold slots in it, so it outlives the event loop.
    std::unique_ptr<ConnectionLimits> limits;

    // Replies owed to the sessions whose request repeats one that waits or
    // runs on the analysis pool, by method and target (see RoutePool).
    // Emptied by stop after the pools; declared after the limits, which the
    // sessions it holds give their places back to.
    std::mutex merge_mutex;
    std::unordered_map<std::string, std::vector<std::function<void(Reply)>>> merging;

    // Lines that traffic can repeat, one throttle for each place.
    struct Throttles {
        LogThrottle accept_failed{std::chrono::seconds(10)};
        LogThrottle refused{std::chrono::seconds(10)};
        LogThrottle evicted{std::chrono::seconds(10)};
        LogThrottle read_failed{std::chrono::seconds(1)};
        LogThrottle body_too_slow{std::chrono::seconds(10)};
        LogThrottle body_store_failed{std::chrono::seconds(10)};
        LogThrottle after_hook{std::chrono::seconds(1)};
        LogThrottle exception_hook{std::chrono::seconds(1)};
        LogThrottle websocket_message{std::chrono::seconds(1)};
        LogThrottle websocket_close{std::chrono::seconds(1)};
    };
    mutable Throttles throttles;

    mutable std::mutex sessions_mutex;
    std::condition_variable sessions_cv;
    std::unordered_map<const void*, std::weak_ptr<WebSocketConnection>> websocket_sessions;

    asio::io_context ioc;
    // The WebSocket clients' event loops, each run by one thread of its
    // own (see start_websocket_session). Made with the state, run by start.
    std::vector<std::unique_ptr<WebSocketLoop>> websocket_loops;
    // The acceptor and its retry timer live on one strand: accepts complete
    // on any network thread, and stop closes the acceptor from another.
    asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
    tcp::acceptor acceptor{accept_strand};
    asio::steady_timer accept_retry{accept_strand};
    std::unique_ptr<WorkerPool> edit_pool;
    std::unique_ptr<WorkerPool> transfer_pool;
    std::unique_ptr<WorkerPool> analysis_pool;
    std::unique_ptr<WorkerPool> body_write_pool;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    bool stopped = false;
    std::uint16_t bound_port = 0;

    void log(HttpLogLevel level, std::string_view text) const {
        if (hooks.log) hooks.log(level, text);
    }
    // The line, unless its throttle holds it back.
    void log_throttled(LogThrottle& throttle, HttpLogLevel level, std::string_view text) const;
    // A debug line naming where an exception was swallowed (and what it said).
    void note_swallowed(LogThrottle& throttle, std::string_view where, std::exception_ptr error) const;

    void register_session(const std::shared_ptr<WebSocketConnection>& session);
    void unregister_session(const void* session);
};

// The answer of a full queue or an over-cap connection: 503, "server busy",
// Retry-After: 1.
Reply busy_reply();

// Runs a slow route's handler on its pool and hands the reply to deliver,
// on a pool thread; a full pool hands over busy_reply() at once.
void submit_slow(ServerState& state, const Router::Route& route, std::shared_ptr<const Request> request,
                 std::function<void(Reply)> deliver);

// Starts reading requests on an accepted connection.
void start_http_session(tcp::socket socket, std::string remote_address, ConnectionSlot slot, ServerState& state);

// Takes over the stream (and the slot) of an accepted upgrade request.
void start_websocket_session(beast::tcp_stream stream, http::request<http::empty_body> request,
                             std::string remote_address, ConnectionSlot slot, ServerState& state);

}  // namespace tavrosen::net::detail
