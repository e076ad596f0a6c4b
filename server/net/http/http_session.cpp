#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/http/arriving_body.h"
#include "net/http/file_transfer.h"
#include "net/http/http_server_state.h"
#include "net/http/json_reply.h"

namespace tavrosen::net::detail {
namespace {

constexpr std::chrono::seconds kLingerTime{2};
// Room for one request head and one read of body bytes. Without a bound a
// chunk line or trailer that never ends would grow the buffer for ever
// (the header limit covers only the head).
constexpr std::size_t kReadRoom = 65536;
// A body of known length beyond this is read by the layer itself, all that
// has arrived at each wake-up, straight into memory or its spool file: the
// parser takes one hop through the strand per 64 KiB. Smaller and chunked
// bodies go through the parser.
constexpr std::uint64_t kDirectBodyAbove = 16384;

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<ArrivingBody>;

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The framing rules of RFC 9112 that the parser leaves to its user. The
// parser reads a body only for a Transfer-Encoding whose last coding is
// "chunked" and treats anything else as a body-less request, so such a
// body would be read as the next request. Every refusal closes.
std::optional<Reply> framing_refusal(const HeadParser& parser) {
    const auto& head = parser.get();
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& field : head) {
        if (field.name() != http::field::transfer_encoding) continue;
        has_transfer_encoding = true;
        std::string_view value = field.value();
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            const std::string_view element = trim_ows(value.substr(0, comma));
            if (!element.empty()) codings.push_back(element);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    if (has_transfer_encoding) {
        if (head.version() < 11) return json_err(400, "Transfer-Encoding in an HTTP/1.0 request");
        const auto chunked = std::count_if(codings.begin(), codings.end(),
                                           [](std::string_view c) { return iequals(c, "chunked"); });
        if (codings.empty() || !iequals(codings.back(), "chunked") || chunked != 1 || !parser.chunked()) {
            return json_err(400, "bad Transfer-Encoding");
        }
        if (codings.size() > 1) return json_err(501, "transfer coding not implemented");
    }
    const auto hosts =
        std::count_if(head.begin(), head.end(), [](const auto& field) { return field.name() == http::field::host; });
    if (hosts > 1 || (head.version() >= 11 && hosts == 0)) return json_err(400, "missing or repeated Host header");
    return std::nullopt;
}

bool peer_gone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::broken_pipe;
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category();
}

// A spool file that refuses the body (disk full, file size limit).
bool is_store_error(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::file_too_large || ec == errc::no_space_on_device || ec == errc::io_error;
}

// A reply head as it goes on the wire.
template <class Body>
std::string serialized_head(http::response<Body>& res) {
    http::response_serializer<Body> serializer(res);
    serializer.split(true);
    std::string out;
    beast::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
    }
    return out;
}

// What is left of a reply's head and body once `sent` bytes of them went.
std::array<asio::const_buffer, 2> unsent(const std::string& head, const std::string& body, std::size_t sent) {
    const std::size_t of_head = std::min(sent, head.size());
    const std::size_t of_body = sent - of_head;
    return {asio::buffer(head.data() + of_head, head.size() - of_head),
            asio::buffer(body.data() + of_body, body.size() - of_body)};
}

// Sends the head and the body as far as the socket takes them now, from this
// thread, with no wait: the bytes sent (fewer than both at a full socket), or
// nothing when the connection failed.
std::optional<std::size_t> send_what_fits(tcp::socket& socket, const std::string& head, const std::string& body,
                                          int flags) {
    const std::size_t total = head.size() + body.size();
    std::size_t sent = 0;
    while (sent < total) {
        const auto parts = unsent(head, body, sent);
        iovec io[2];
        for (std::size_t i = 0; i < parts.size(); ++i) io[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
        msghdr message{};
        message.msg_iov = io;
        message.msg_iovlen = parts.size();
        const ssize_t n = ::sendmsg(socket.native_handle(), &message, flags | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return std::nullopt;
    }
    return sent;
}

// Runs a route's own code: an exception it lets out becomes the exception
// hook's reply, or a 500.
template <typename Result, typename Code>
Result guarded(ServerState& state, Code&& code) {
    try {
        return code();
    } catch (...) {
        try {
            if (state.hooks.on_exception) return state.hooks.on_exception(std::current_exception());
        } catch (...) {
            state.note_swallowed(state.throttles.exception_hook, "route exception hook", std::current_exception());
        }
        return json_err(500, "internal server error");
    }
}

Reply invoke(ServerState& state, const Router::Route& route, const Request& request) {
    return guarded<Reply>(state, [&] { return route.handler(request); });
}

std::variant<BodySink, Reply> open_sink(ServerState& state, const Router::Route& route, const Request& request) {
    return guarded<std::variant<BodySink, Reply>>(state, [&] { return route.options.body_sink(request); });
}

WorkerPool* pool_of(ServerState& state, RoutePool pool) {
    switch (pool) {
    case RoutePool::Edit: return state.edit_pool.get();
    case RoutePool::Transfer: return state.transfer_pool.get();
    case RoutePool::Analysis: return state.analysis_pool.get();
    }
    return nullptr;
}

// One HTTP connection: reads a request head, runs the checks on it, reads
// the body only when the request may go on, answers, and waits for the next
// request (keep-alive). All handlers run on the connection's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::string remote_address, ConnectionSlot slot, ServerState& state)
        : slot_(std::move(slot)), stream_(std::move(socket)), body_timer_(stream_.get_executor()),
          head_timer_(stream_.get_executor()),
          buffer_(kReadRoom + state.options.header_limit), state_(state), remote_address_(std::move(remote_address)),
          // Without credentials to show, every connection counts as proven.
          proven_(!state.hooks.authenticated) {}

    void run() {
        // Runs on the accepting strand, before any later admission could
        // evict this connection.
        slot_.on_evicted([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                asio::post(self->stream_.get_executor(), [self] { self->on_evicted(); });
            }
        });
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

private:
    void read_head() {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(state_.options.header_limit));
        // The declared length is judged after the checks, not by the parser.
        head_->body_limit(boost::none);
        body_unread_ = false;
        // One deadline for the whole head: a head trickled in byte by byte
        // does not restart it. A connection that has shown no credential
        // gets a short one, so idle ones cannot hold their places.
        head_deadline_ = std::chrono::steady_clock::now() +
                         (proven_ ? state_.options.idle_timeout : state_.options.unproven_head_timeout);
        head_waiting_ = true;
        arm_head_timer();
        // Read from the socket itself: the stream's own timeout would arm
        // and cancel a timer for every read, each a hand-off between the
        // network threads.
        http::async_read_header(stream_.socket(), buffer_, *head_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    // The head's timer is armed lazily: a wait that is still pending and
    // fires no later than the new deadline is kept, and checks the deadline
    // when it fires. On a keep-alive connection one wait covers many
    // requests.
    void arm_head_timer() {
        if (head_timer_armed_ && head_timer_.expiry() <= head_deadline_) return;
        head_timer_armed_ = true;
        head_timer_.expires_at(head_deadline_);
        head_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_head_timer(ec); });
    }

    void on_head_timer(beast::error_code ec) {
        if (ec) return;  // re-armed or closed
        head_timer_armed_ = false;
        if (!head_waiting_) return;
        if (std::chrono::steady_clock::now() < head_deadline_) return arm_head_timer();
        head_timed_out_ = true;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }

    // A newer connection took this one's place before it sent a request.
    void on_evicted() {
        if (!first_head_) return;
        evicted_ = true;
        stream_.cancel();
    }

    void on_head(beast::error_code ec) {
        head_waiting_ = false;
        if (head_timed_out_) ec = beast::error::timeout;
        if (first_head_) {
            first_head_ = false;
            if (!slot_.settle()) evicted_ = true;
        }
        if (evicted_) {
            state_.log_throttled(state_.throttles.evicted, HttpLogLevel::Debug,
                                 fmt::format("idle connection from {} closed for a newer one", remote_address_));
            request_ = Request{};
            request_.remote_address = remote_address_;
            request_.keep_alive = false;
            return respond(busy_reply(), true);
        }
        if (ec) {
            if (peer_gone(ec) || ec == beast::error::timeout) return close_now();
            state_.log_throttled(state_.throttles.read_failed, HttpLogLevel::Debug,
                                 fmt::format("read from {} failed: {}", remote_address_, ec.message()));
            request_ = Request{};
            request_.remote_address = remote_address_;
            request_.keep_alive = false;
            // What follows the bad head cannot be told apart from a body.
            body_unread_ = true;
            if (ec == http::error::header_limit) return respond(json_err(431, "request header too large"), true);
            if (is_parse_error(ec)) return respond(json_err(400, "bad request"), true);
            return close_now();
        }
        handle_head();
    }

    void handle_head() {
        const auto& head = head_->get();
        version_ = head.version();
        request_ = Request{};
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        request_.remote_address = remote_address_;
        request_.keep_alive = head.keep_alive();
        request_.websocket_upgrade = websocket::is_upgrade(head);
        for (const auto& field : head) {
            request_.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        const bool has_body = !head_->is_done();
        body_unread_ = has_body;

        // Over a cap: answered on the head, the body never read.
        if (slot_.kind() == ConnectionSlot::Kind::Refusal) return respond(busy_reply(), true);

        if (auto refusal = framing_refusal(*head_)) {
            body_unread_ = true;
            return respond(std::move(*refusal), true);
        }

        auto url = boost::urls::parse_origin_form(head.target());
        if (!url) return respond(json_err(400, "bad request"), has_body);
        request_.path = url->path();
        // The router splits the path as sent, so an encoded "/" stays data.
        const std::string_view encoded_path = url->encoded_path();
        if (url->has_query()) request_.query = std::string(url->encoded_query());

        if (!proven_ && state_.hooks.authenticated && state_.hooks.authenticated(request_)) proven_ = true;
        // A reserved place is kept for clients with a credential.
        if (!proven_ && slot_.kind() == ConnectionSlot::Kind::Reserve) return respond(busy_reply(), true);

        if (state_.hooks.before) {
            if (auto refusal = state_.hooks.before(request_)) return respond(std::move(*refusal), has_body);
        }

        if (!state_.websocket_path.empty() && request_.path == state_.websocket_path) {
            // is_upgrade already demands GET. A body would be read as frames.
            if (request_.websocket_upgrade && !has_body) return upgrade();
            if (request_.websocket_upgrade) return respond(json_err(400, "upgrade request with a body"), true);
            return respond(json_err(426, "upgrade required"), has_body);
        }

        auto match = state_.router.match(request_.method, encoded_path);
        if (match.outcome == Router::Outcome::NotFound) return respond(json_err(404, "not found"), has_body);
        if (match.outcome == Router::Outcome::MethodNotAllowed) {
            Reply reply = json_err(405, "method not allowed");
            reply.headers.set("Allow", match.allow);
            return respond(std::move(reply), has_body);
        }
        route_ = match.route;
        request_.params = std::move(match.params);

        if (!has_body) return dispatch();

        BodyLimit limit{route_->body_limit, "payload too large", route_->options.transfer_body};
        if (state_.hooks.body_limit) {
            if (auto own = state_.hooks.body_limit(request_)) {
                own->transfer = own->transfer || limit.transfer;
                limit = *own;
            }
        }
        if (auto length = head_->content_length(); length && *length > limit.max_bytes) {
            return respond(json_err(413, limit.message), true);
        }
        limit_ = limit;

        if (version_ >= 11 && iequals(request_.header("Expect"), "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            stream_.expires_after(state_.options.write_timeout);
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                if (ec) return self->close_now();
                self->start_body();
            });
            return;
        }
        start_body();
    }

    void start_body() {
        pace_ = limit_.transfer ? state_.options.transfer_body_pace : state_.options.body_pace;
        body_start_ = std::chrono::steady_clock::now();
        body_received_ = 0;
        body_timed_out_ = false;
        const auto length = head_->content_length();
        if (route_->options.body_sink && length && !head_->chunked()) return open_body_sink(*length);
        if (length && !head_->chunked() && *length > kDirectBodyAbove) return start_direct_body(*length);
        if (head_->chunked()) {
            // The parser reads no more than the buffer's free room, 512
            // bytes on a fresh connection: give it a full read's worth.
            buffer_.reserve(kReadRoom);
            if (spools(std::nullopt)) return start_spooled_body();
        }
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(limit_.max_bytes);
        read_body();
    }

    // Whether a body of this declared length (none: chunked) goes to disk.
    bool spools(std::optional<std::uint64_t> length) const {
        return route_->options.spool_body && !state_.options.spool_folder.empty() &&
               (!length || *length > state_.options.spool_threshold);
    }

    void start_direct_body(std::uint64_t length) {
        BodyTarget target;
        if (spools(length)) {
            std::error_code ec;
            core::UniqueFd fd = open_spool_file(state_.options.spool_folder, ec);
            if (!fd) return refuse_unstored_body(ec.message());
            spool_ = std::make_shared<core::UniqueFd>(std::move(fd));
            target.fd = spool_->get();
        } else {
            target.memory = &request_.body;
        }
        auto deadline = [self = shared_from_this()](std::uint64_t received) {
            self->body_received_ = received;
            return self->body_deadline();
        };
        async_read_body(stream_.socket(), buffer_, length, target, std::move(deadline),
                        [self = shared_from_this(), length](beast::error_code net, std::error_code file) {
                            self->on_direct_body(net, file, length);
                        });
    }

    void on_direct_body(beast::error_code net, std::error_code file, std::uint64_t length) {
        if (file) {
            spool_.reset();
            return refuse_unstored_body(file.message());
        }
        if (net == beast::error::timeout) return refuse_slow_body();
        if (net) return close_now();
        body_unread_ = false;
        if (spool_) request_.body_file = FileSpan{std::move(spool_), 0, length};
        dispatch();
    }

    // The route names where the body goes, on its pool, before a byte of
    // it is read; a refusal is answered with the body unread.
    void open_body_sink(std::uint64_t length) {
        WorkerPool* pool = pool_of(state_, route_->options.pool);
        auto request = std::make_shared<Request>(std::move(request_));
        const Router::Route* route = route_;
        const bool queued = pool && pool->try_submit([self = shared_from_this(), request, route, length] {
            auto opened = open_sink(self->state_, *route, *request);
            asio::post(self->stream_.get_executor(), [self, request, opened = std::move(opened), length]() mutable {
                self->request_ = std::move(*request);
                self->on_sink_opened(std::move(opened), length);
            });
        });
        if (queued) return;
        request_ = std::move(*request);
        respond(busy_reply(), true);
    }

    void on_sink_opened(std::variant<BodySink, Reply> opened, std::uint64_t length) {
        if (auto* refusal = std::get_if<Reply>(&opened)) return respond(std::move(*refusal), true);
        sink_ = std::move(std::get<BodySink>(opened));
        sink_->span.length = length;
        const BodyTarget target{
            .fd = sink_->span.fd->get(), .offset = sink_->span.offset, .writer = state_.body_write_pool.get()};
        auto deadline = [self = shared_from_this()](std::uint64_t received) {
            self->body_received_ = received;
            return self->body_deadline();
        };
        async_read_body(stream_.socket(), buffer_, length, target, std::move(deadline),
                        [self = shared_from_this()](beast::error_code net, std::error_code file) {
                            self->on_sink_body(net, file);
                        });
    }

    // Every write has ended: the handler runs, or the route takes the
    // broken body back on its pool before the answer.
    void on_sink_body(beast::error_code net, std::error_code file) {
        BodySink sink = std::move(*sink_);
        sink_.reset();
        if (!net && !file) {
            body_unread_ = false;
            request_.body_file = std::move(sink.span);
            return dispatch();
        }
        auto abandon = [self = shared_from_this(), abandon = std::move(sink.abandon), net, file] {
            Reply reply = json_err(500, "internal server error");
            try {
                reply = abandon(file);
            } catch (...) {
                self->state_.note_swallowed(self->state_.throttles.exception_hook, "body sink", std::current_exception());
            }
            asio::post(self->stream_.get_executor(), [self, reply = std::move(reply), net, file]() mutable {
                if (file) return self->respond(std::move(reply), true);
                if (net == beast::error::timeout) return self->refuse_slow_body();
                self->close_now();
            });
        };
        WorkerPool* pool = pool_of(state_, route_->options.pool);
        auto shared = std::make_shared<decltype(abandon)>(std::move(abandon));
        if (!pool || !pool->try_submit([shared] { (*shared)(); })) (*shared)();
    }

    // A chunked upload of unknown length goes to an unnamed file as it
    // arrives: memory stays at the read buffer however large it is.
    void start_spooled_body() {
        std::error_code ec;
        core::UniqueFd fd = open_spool_file(state_.options.spool_folder, ec);
        beast::file_posix file;
        if (fd) file.native_handle(::dup(fd.get()));
        if (!file.is_open()) return refuse_unstored_body(ec ? ec.message() : std::strerror(errno));
        spool_ = std::make_shared<core::UniqueFd>(std::move(fd));
        spooled_.emplace(std::move(*head_));
        head_.reset();
        spooled_->body_limit(limit_.max_bytes);
        beast::error_code reset_ec;
        spooled_->get().body().reset(std::move(file), reset_ec);
        read_body();
    }

    void refuse_unstored_body(const std::string& why) {
        state_.log_throttled(state_.throttles.body_store_failed, HttpLogLevel::Error,
                             fmt::format("cannot store a request body from {} in {}: {}", remote_address_,
                                         state_.options.spool_folder.string(), why));
        spooled_.reset();
        spool_.reset();
        respond(json_err(500, "failed to store the request body"), true);
    }

    void refuse_slow_body() {
        state_.log_throttled(state_.throttles.body_too_slow, HttpLogLevel::Warning,
                             fmt::format("request body from {} too slow: cut after {} bytes in {} ms", remote_address_,
                                         body_received_,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - body_start_)
                                             .count()));
        respond(json_err(408, "request body too slow"), true);
    }

    // The body's deadline moves on with what has arrived (the pace), unlike
    // an idle timer, which a byte every few seconds would keep alive for ever.
    std::chrono::steady_clock::time_point body_deadline() const {
        using std::chrono::milliseconds;
        milliseconds allowed = pace_.grace;
        if (pace_.min_bytes_per_second > 0) {
            const std::uint64_t earned_ms =
                std::min<std::uint64_t>(body_received_, UINT64_MAX / 1000) * 1000 / pace_.min_bytes_per_second;
            allowed += milliseconds(static_cast<milliseconds::rep>(
                std::min<std::uint64_t>(earned_ms, static_cast<std::uint64_t>(pace_.limit.count()))));
        }
        return body_start_ + std::min(allowed, pace_.limit);
    }

    void read_body() {
        if (spooled_) return read_body_into(*spooled_);
        read_body_into(*body_);
    }

    // The deadline has a timer of its own: the stream's timeout would close
    // the socket, and the client is owed its 408.
    template <class Parser>
    void read_body_into(Parser& parser) {
        stream_.expires_never();
        body_timer_.expires_at(body_deadline());
        body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;  // moved on or cancelled
            self->body_timed_out_ = true;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
        http::async_read_some(stream_, buffer_, parser, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->body_received_ += n;
            self->on_body(ec);
        });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) return respond(json_err(413, limit_.message), true);
        if (body_timed_out_) return refuse_slow_body();
        if (spooled_ && is_store_error(ec)) return refuse_unstored_body(ec.message());
        if (ec && !peer_gone(ec) && is_parse_error(ec)) {
            state_.log_throttled(state_.throttles.read_failed, HttpLogLevel::Debug,
                                 fmt::format("body from {} malformed: {}", remote_address_, ec.message()));
            return respond(json_err(400, "malformed request body"), true);
        }
        if (ec) return close_now();
        if (!(spooled_ ? spooled_->is_done() : body_->is_done())) return read_body();
        body_timer_.cancel();
        body_unread_ = false;
        if (spooled_) {
            spooled_.reset();
            struct stat st {};
            if (::fstat(spool_->get(), &st) != 0) return refuse_unstored_body(std::strerror(errno));
            request_.body_file = FileSpan{std::move(spool_), 0, static_cast<std::uint64_t>(st.st_size)};
        } else {
            request_.body = std::move(body_->get().body());
            body_.reset();
        }
        buffer_.shrink_to_fit();
        dispatch();
    }

    void dispatch() {
        head_.reset();
        const Router::Route* route = route_;
        if (route->options.poll) {
            return asio::post(stream_.get_executor(), [self = shared_from_this(), route] {
                self->respond(invoke(self->state_, *route, self->request_), false);
            });
        }
        if (!route->options.slow) return respond(invoke(state_, *route, request_), false);

        auto request = std::make_shared<Request>(std::move(request_));
        submit_slow(state_, *route, request, [self = shared_from_this(), request](Reply reply) {
            asio::post(self->stream_.get_executor(), [self, request, reply = std::move(reply)]() mutable {
                self->request_ = std::move(*request);
                self->respond(std::move(reply), false);
            });
        });
    }

    void respond(Reply reply, bool close_after) {
        body_timer_.cancel();
        if (state_.hooks.after) {
            try {
                state_.hooks.after(request_, reply);
            } catch (...) {
                state_.note_swallowed(state_.throttles.after_hook, "reply hook", std::current_exception());
            }
        }
        write_reply(std::move(reply), close_after);
    }

    // The head and the body go out at once from this thread when the
    // socket takes them, as write_file_reply does: a poll's reply costs one
    // system call, with no timer and no hand-off. Only a full socket waits.
    void write_reply(Reply reply, bool close_after) {
        if (reply.file) return write_file_reply(std::move(reply), close_after);
        http::response<http::string_body> res;
        res.version(version_);
        res.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        const bool keep = request_.keep_alive && !close_after;
        res.keep_alive(keep);
        const std::size_t size = reply.body.size();
        res.body() = std::move(reply.body);
        res.prepare_payload();
        if (request_.method == "HEAD") {
            res.body().clear();
            res.content_length(size);
        }
        std::string head = serialized_head(res);
        std::string& body = res.body();
        beast::error_code ec;
        set_non_blocking(stream_.socket(), ec);
        if (ec) return close_now();
        const std::optional<std::size_t> sent = send_what_fits(stream_.socket(), head, body, 0);
        if (!sent) return close_now();
        if (*sent == head.size() + body.size()) return on_write({}, keep);
        auto kept = std::make_shared<std::pair<std::string, std::string>>(std::move(head), std::move(body));
        stream_.expires_after(state_.options.write_timeout);
        asio::async_write(stream_, unsent(kept->first, kept->second, *sent),
                          [self = shared_from_this(), kept, keep](beast::error_code write_ec, std::size_t) {
                              self->on_write(write_ec, keep);
                          });
    }

    // The head, then the file's bytes straight from the page cache. Both
    // go out at once from this thread when the socket takes them, as a
    // static file server does: no hand-off to another network thread and
    // no timer. Only a full socket waits.
    void write_file_reply(Reply reply, bool close_after) {
        http::response<http::empty_body> res;
        res.version(version_);
        res.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        const bool keep = request_.keep_alive && !close_after;
        res.keep_alive(keep);
        res.content_length(reply.file->length);
        const bool send_body = request_.method != "HEAD" && reply.file->length > 0;
        auto head = std::make_shared<std::string>(serialized_head(res));
        beast::error_code ec;
        set_non_blocking(stream_.socket(), ec);
        if (ec) return close_now();
        // More follows the head: it leaves in the same segment as the body.
        const std::optional<std::size_t> head_sent =
            send_what_fits(stream_.socket(), *head, std::string(), send_body ? MSG_MORE : 0);
        if (!head_sent) return close_now();
        const std::size_t sent = *head_sent;
        auto body = [self = shared_from_this(), span = std::move(*reply.file), send_body, keep]() mutable {
            if (!send_body) return self->on_write({}, keep);
            self->stream_.expires_never();
            async_send_file(self->stream_.socket(), std::move(span), self->state_.options.write_timeout,
                            [self, keep](beast::error_code send_ec) {
                                if (send_ec) return self->close_now();
                                self->on_write({}, keep);
                            });
        };
        if (sent == head->size()) return body();
        stream_.expires_after(state_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(head->data() + sent, head->size() - sent),
                          [self = shared_from_this(), head, body = std::move(body)](beast::error_code write_ec,
                                                                                    std::size_t) mutable {
                              if (write_ec) return self->close_now();
                              body();
                          });
    }

    void on_write(beast::error_code ec, bool keep) {
        if (ec) return close_now();
        if (keep) return read_head();
        if (body_unread_) return linger();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        close_now();
    }

    // A reply was sent before the body was read: stop sending, then read
    // and discard for a short while so the peer sees the reply rather than
    // a reset caused by unread data. Memory stays at one small buffer.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        linger_deadline_ = std::chrono::steady_clock::now() + kLingerTime;
        drain_buffer_ = std::make_unique<std::array<char, 16384>>();
        drain();
    }

    void drain() {
        const auto left = linger_deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return close_now();
        stream_.expires_at(linger_deadline_);
        stream_.async_read_some(asio::buffer(*drain_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->drain();
        });
    }

    void upgrade() {
        if (state_.websocket.accept) {
            if (auto refusal = state_.websocket.accept(request_)) {
                return write_reply(std::move(*refusal), true);
            }
        }
        stream_.expires_never();
        cancel_head_timer();
        start_websocket_session(std::move(stream_), head_->release(), remote_address_, std::move(slot_), state_);
    }

    void cancel_head_timer() {
        head_timer_armed_ = false;
        head_timer_.cancel();
    }

    void close_now() {
        // Their waits would keep the session (and its slot) alive.
        body_timer_.cancel();
        cancel_head_timer();
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    // First member, so it is given back only after the socket is closed.
    ConnectionSlot slot_;
    beast::tcp_stream stream_;
    asio::steady_timer body_timer_;
    asio::steady_timer head_timer_;
    beast::flat_buffer buffer_;
    ServerState& state_;
    std::string remote_address_;
    std::optional<HeadParser> head_;
    std::optional<BodyParser> body_;
    std::optional<http::request_parser<http::file_body>> spooled_;
    std::shared_ptr<core::UniqueFd> spool_;
    std::optional<BodySink> sink_;
    Request request_;
    const Router::Route* route_ = nullptr;
    BodyLimit limit_;
    BodyPace pace_{};
    std::chrono::steady_clock::time_point body_start_;
    std::uint64_t body_received_ = 0;
    bool body_timed_out_ = false;
    bool body_unread_ = false;
    // Has shown a valid credential (HttpHooks::authenticated).
    bool proven_;
    bool first_head_ = true;
    bool evicted_ = false;
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point linger_deadline_;
    std::chrono::steady_clock::time_point head_deadline_;
    bool head_waiting_ = false;
    bool head_timer_armed_ = false;
    bool head_timed_out_ = false;
    // Only a lingering connection needs one; idle ones stay small.
    std::unique_ptr<std::array<char, 16384>> drain_buffer_;
};

}  // namespace

Reply busy_reply() {
    Reply reply = json_err(503, "server busy");
    reply.headers.set("Retry-After", "1");
    return reply;
}

void submit_slow(ServerState& state, const Router::Route& route, std::shared_ptr<const Request> request,
                 std::function<void(Reply)> deliver) {
    WorkerPool* pool = pool_of(state, route.options.pool);
    const bool mergeable =
        route.options.pool == RoutePool::Analysis && (request->method == "GET" || request->method == "HEAD");
    if (!mergeable) {
        auto shared = std::make_shared<std::function<void(Reply)>>(std::move(deliver));
        const bool queued = pool && pool->try_submit([&state, &route, request, shared] {
            (*shared)(invoke(state, route, *request));
        });
        if (!queued) (*shared)(busy_reply());
        return;
    }
    std::string key = request->method + ' ' + request->target;
    {
        std::lock_guard<std::mutex> lock(state.merge_mutex);
        auto& waiters = state.merging[key];
        const bool first = waiters.empty();
        waiters.push_back(std::move(deliver));
        if (!first) return;  // the reply of the one that waits or runs serves this one too
    }
    const auto take_waiters = [&state](const std::string& k) {
        std::lock_guard<std::mutex> lock(state.merge_mutex);
        auto node = state.merging.extract(k);
        return node ? std::move(node.mapped()) : std::vector<std::function<void(Reply)>>{};
    };
    const bool queued = pool && pool->try_submit([&state, &route, request, key, take_waiters] {
        const Reply reply = invoke(state, route, *request);
        for (auto& waiter : take_waiters(key)) waiter(reply);
    });
    if (!queued) {
        const Reply busy = busy_reply();
        for (auto& waiter : take_waiters(key)) waiter(busy);
    }
}

void start_http_session(tcp::socket socket, std::string remote_address, ConnectionSlot slot, ServerState& state) {
    std::make_shared<HttpSession>(std::move(socket), std::move(remote_address), std::move(slot), state)->run();
}

}  // namespace tavrosen::net::detail
