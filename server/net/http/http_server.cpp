/*
 * Runs the server's life cycle: it binds the listening socket, admits connections against the
 * limits, starts the threads and pools, and takes them down again. All parts share one
 * ServerState, which the asynchronous handlers and threads hold by reference. listen() sets up the
 * limits and queues the first accept, but nothing is accepted until start() runs the event loop.
 * From then on each accept handler queues the next one until stop() raises the stopping flag.
 * stop() closes WebSocket sessions first, then joins the network threads, and only then stops the
 * pools.
 */
#include "net/http/http_server.h"

#include <fmt/format.h>

#include "base/util.h"
#include "base/thread_priority.h"
#include "core/build_options.h"
#include "net/http/http_server_state.h"

namespace tavrosen::net {
namespace detail {
namespace {

// Declared early because the accept handler and this function call each other.
void accept_next(ServerState& state);

// 127.0.0.0/8 and ::1, also as an IPv4-mapped address.
bool is_loopback(const asio::ip::address& address) {
    if (address.is_loopback()) return true;
    if (!address.is_v6() || !address.to_v6().is_v4_mapped()) return false;
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

// Every path except shutdown queues exactly one further accept, directly or through the retry
// timer. A path that forgot it would end accepting for good; one that did it twice would leave two
// accepts running.
void on_accept(ServerState& state, beast::error_code ec, tcp::socket socket) {
    if (state.stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
        state.log_throttled(state.throttles.accept_failed, HttpLogLevel::Warning,
                            fmt::format("accept failed: {}", ec.message()));
        // Out of descriptors and the like: back off instead of spinning.
        state.accept_retry.expires_after(std::chrono::milliseconds(100));
        state.accept_retry.async_wait([&state](beast::error_code wait_ec) {
            // Cancelling the timer in stop() arrives here as an error, so no accept is queued on a
            // closing acceptor.
            if (!wait_ec && !state.stopping.load()) accept_next(state);
        });
        return;
    }
    beast::error_code endpoint_ec;
    const auto endpoint = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) return accept_next(state);  // the peer is already gone; the socket closes here
    std::string peer = endpoint.address().to_string();
    ConnectionSlot slot;
    // A refused peer may still get a slot. It then goes on to a session like an admitted one, with
    // the slot moved along.
    const auto verdict = state.limits->try_admit(peer, is_loopback(endpoint.address()), slot);
    if (verdict == ConnectionLimits::Verdict::OverTotal || verdict == ConnectionLimits::Verdict::OverPeer) {
        const std::string why =
            verdict == ConnectionLimits::Verdict::OverTotal
                ? fmt::format("{} connections open, the limit", state.limits->total_cap())
                : fmt::format("{} connections open from that address, the limit", state.limits->peer_cap());
        state.log_throttled(state.throttles.refused, HttpLogLevel::Warning,
                            fmt::format("connection from {} refused: {}{}", peer, why,
                                        slot ? "" : "; closed unanswered, too many refusals in progress"));
        // Without a refusal place the socket closes here.
        if (!slot) return accept_next(state);
    }
    beast::error_code ignored;
    // Failing to turn off send coalescing costs only latency, so the connection goes on.
    socket.set_option(tcp::no_delay(true), ignored);
    start_http_session(std::move(socket), std::move(peer), std::move(slot), state);
    accept_next(state);
}

void accept_next(ServerState& state) {
    // Each new socket gets its own strand, so handlers of one connection do not overlap even
    // though several threads run the same context.
    state.acceptor.async_accept(asio::make_strand(state.ioc), [&state](beast::error_code ec, tcp::socket socket) {
        on_accept(state, ec, std::move(socket));
    });
}

// An exception thrown by a handler leaves run(), but the context is not stopped by it, so run()
// can be entered again without a restart. A normal return means that the context was stopped or
// has no work left, and the thread ends.
void run_loop(ServerState& state, asio::io_context& ioc) {
    util::install_thread_signal_stack();
    while (!state.stopping.load()) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            if (state.hooks.run_failed) state.hooks.run_failed(e.what());
        } catch (...) {
            if (state.hooks.run_failed) state.hooks.run_failed("unknown exception");
        }
    }
}

}  // namespace

void ServerState::log_throttled(LogThrottle& throttle, HttpLogLevel level, std::string_view text) const {
    if (!hooks.log) return;
    // An empty result from admit() drops the line; otherwise the note about held-back lines is
    // appended to the text.
    if (auto held = throttle.admit()) hooks.log(level, std::string(text) + held_back_note(*held));
}

void ServerState::note_swallowed(LogThrottle& throttle, std::string_view where, std::exception_ptr error) const {
    if (!hooks.log) return;
    // The throttle is asked before the exception is unpacked, so a line that is held back costs no
    // rethrow or formatting.
    auto held = throttle.admit();
    if (!held) return;
    std::string what;
    try {
        // Rethrowing is the way to get at the text inside an exception_ptr. A null pointer leaves
        // the text empty.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    hooks.log(HttpLogLevel::Debug, fmt::format("{} threw, ignored: {}{}", where, what, held_back_note(*held)));
}

}  // namespace detail

HttpServer::HttpServer(HttpServerOptions options, Router router, HttpHooks hooks)
    : state_(std::make_unique<detail::ServerState>(std::move(options), std::move(router), std::move(hooks))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::set_websocket_route(std::string path, WebSocketHandlers handlers) {
    state_->websocket_path = std::move(path);
    state_->websocket = std::move(handlers);
}

bool HttpServer::listen(const std::string& address, std::uint16_t port) {
    namespace asio = detail::asio;
    using detail::tcp;
    auto& s = *state_;
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    // A literal IP address skips the resolver. For a host name, only the first address found is
    // bound.
    const auto ip = asio::ip::make_address(address, ec);
    if (!ec) {
        endpoint = tcp::endpoint(ip, port);
    } else {
        tcp::resolver resolver(s.ioc);
        auto results = resolver.resolve(address, std::to_string(port), tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            s.log(HttpLogLevel::Error, fmt::format("cannot resolve bind address {}: {}", address,
                                                   ec ? ec.message() : std::string("no address")));
            return false;
        }
        endpoint = results.begin()->endpoint();
    }
    // Captures ec by reference, so it reports the error of the step that has just failed, and
    // closes the acceptor before returning false.
    auto fail = [&](std::string_view step) {
        s.log(HttpLogLevel::Error, fmt::format("Failed to bind to {}:{} ({}: {})", address, port, step, ec.message()));
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        return false;
    };
    if (s.acceptor.open(endpoint.protocol(), ec)) return fail("open");
    if (s.acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return fail("reuse address");
    if (s.acceptor.bind(endpoint, ec)) return fail("bind");
    if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
    // Read back from the socket because with port 0 the system picks the port.
    s.bound_port = s.acceptor.local_endpoint(ec).port();
    ConnectionLimits::Caps caps;
    caps.total = net::connection_cap(open_file_limit(), s.options.max_connections, s.options.descriptor_reserve);
    // The percentage is capped at 100, so the reserve cannot exceed the total. The division rounds
    // down: 10 percent of 1000 is 100, but of 9 it is 0.
    caps.reserve = caps.total * std::min<std::size_t>(s.options.reserved_connections_percent, 100) / 100;
    caps.per_peer = std::max<std::size_t>(1, s.options.max_connections_per_peer);
    caps.refusals = s.options.max_refusals;
    s.limits = std::make_unique<ConnectionLimits>(caps);
    // The limits must exist before this, since the accept handler uses them without a null check.
    detail::accept_next(s);
    return true;
}

std::uint16_t HttpServer::port() const {
    return state_->bound_port;
}

// The pools come before the threads: an accept may already be pending from listen(), and its
// handlers can run as soon as the first thread does.
void HttpServer::start() {
    auto& s = *state_;
    const auto pool = [](const PoolSize& size) { return std::make_unique<WorkerPool>(size.threads, size.queue); };
    s.edit_pool = pool(s.options.edit_pool);
    s.transfer_pool = pool(s.options.transfer_pool);
    // Analyses decode for seconds each: they take only the processor time
    // that the network, edit and show threads leave.
    s.analysis_pool = std::make_unique<WorkerPool>(s.options.analysis_pool.threads, s.options.analysis_pool.queue,
                                                   util::kBackgroundNiceness);
    s.body_write_pool = pool(s.options.body_write_pool);
    const std::size_t n = s.options.io_threads == 0 ? 1 : s.options.io_threads;
    for (std::size_t i = 0; i < n; ++i) s.threads.emplace_back([&s] { detail::run_loop(s, s.ioc); });
    for (auto& loop : s.websocket_loops) {
        // The reference is bound to this loop's own context, not to the loop variable, which
        // changes while the new thread runs.
        loop->thread = std::thread([&s, &ioc = loop->ioc] { detail::run_loop(s, ioc); });
    }
}

void HttpServer::stop() {
    auto& s = *state_;
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (s.stopped) return;
    s.stopped = true;
    // Set before the acceptor closes, so that a handler finishing meanwhile does not queue another
    // accept.
    s.stopping = true;
    detail::asio::post(s.accept_strand, [&s] {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        s.accept_retry.cancel();
    });

    // Close every client with 1000 and wait for the handshakes; a session
    // that registers meanwhile (an upgrade in progress) is closed next round.
    const auto deadline = std::chrono::steady_clock::now() + s.options.stop_grace;
    // Without network threads no closing handshake could progress, so the wait is skipped when
    // start() never ran.
    while (!s.threads.empty()) {
        std::vector<std::shared_ptr<WebSocketConnection>> sessions;
        {
            std::lock_guard<std::mutex> lock(s.sessions_mutex);
            for (auto& [key, weak] : s.websocket_sessions) {
                // Sessions are only collected under the lock and closed after it is released.
                // Entries whose session is already gone are skipped.
                if (auto session = weak.lock()) sessions.push_back(std::move(session));
            }
        }
        if (sessions.empty()) break;
        for (auto& session : sessions) session->close(1000, "");
        // Drops this function's own references before waiting, so they do not keep finished
        // sessions alive.
        sessions.clear();
        std::unique_lock<std::mutex> lock(s.sessions_mutex);
        // A round lasts 50 ms at most and never passes the deadline: a grace of 120 ms allows
        // waits of about 50, 50 and 20 ms.
        const auto round = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        s.sessions_cv.wait_until(lock, round, [&s] { return s.websocket_sessions.empty(); });
        if (std::chrono::steady_clock::now() >= deadline) break;
    }

    // Handlers still queued are not run after this; one that is running finishes before its thread
    // can be joined.
    s.ioc.stop();
    for (auto& loop : s.websocket_loops) {
        loop->work.reset();
        loop->ioc.stop();
    }
    for (auto& t : s.threads) {
        if (t.joinable()) t.join();
    }
    s.threads.clear();
    for (auto& loop : s.websocket_loops) {
        if (loop->thread.joinable()) loop->thread.join();
    }
    // Stopped after the joins, so no network thread can hand work to a pool that is going down.
    // The pointers are null when start() never ran.
    for (auto* pool : {s.edit_pool.get(), s.transfer_pool.get(), s.analysis_pool.get(), s.body_write_pool.get()}) {
        if (pool) pool->stop();
    }
    {
        // Waiters for a reply that will not come now; they hold sessions.
        std::lock_guard<std::mutex> lock(s.merge_mutex);
        s.merging.clear();
    }
    boost::system::error_code ignored;
    // The close posted above runs only if a network thread picks it up. This one covers the
    // remaining cases, and closing twice does no harm.
    s.acceptor.close(ignored);
}

// Zero until listen() has succeeded, as the limits are created there; the same holds for the three
// getters below.
std::size_t HttpServer::connection_cap() const {
    return state_->limits ? state_->limits->total_cap() : 0;
}

std::size_t HttpServer::reserved_connections() const {
    return state_->limits ? state_->limits->reserve_cap() : 0;
}

std::size_t HttpServer::peer_connection_cap() const {
    return state_->limits ? state_->limits->peer_cap() : 0;
}

std::size_t HttpServer::connection_descriptors() const {
    // Refusal places come on top of the admission cap: a cap of 1000 with 16 refusals gives 1017.
    return state_->limits ? state_->limits->total_cap() + state_->options.max_refusals + 1 : 0;
}

std::size_t HttpServer::websocket_count() const {
    std::lock_guard<std::mutex> lock(state_->sessions_mutex);
    return state_->websocket_sessions.size();
}

std::size_t HttpServer::queued_requests(RoutePool pool) const {
    // Without the test hooks the answer is always 0, even while requests are queued.
    if constexpr (VEXOR_TEST_HOOKS == 0) return 0;
    const WorkerPool* workers = nullptr;
    switch (pool) {
    case RoutePool::Edit: workers = state_->edit_pool.get(); break;
    case RoutePool::Transfer: workers = state_->transfer_pool.get(); break;
    case RoutePool::Analysis: workers = state_->analysis_pool.get(); break;
    }
    return workers ? workers->queued() : 0;
}

std::size_t HttpServer::merged_requests() const {
    if constexpr (VEXOR_TEST_HOOKS == 0) return 0;
    std::lock_guard<std::mutex> lock(state_->merge_mutex);
    std::size_t merged = 0;
    // The first of each read is the one that waits or runs.
    for (const auto& [key, waiters] : state_->merging) merged += waiters.empty() ? 0 : waiters.size() - 1;
    return merged;
}

}  // namespace tavrosen::net
