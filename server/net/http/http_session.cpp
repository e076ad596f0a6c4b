#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/unique_fd.h"
#include "net/http/http_server_state.h"
#include "net/json_reply.h"

namespace tavrosen::net::detail {
namespace {

constexpr std::chrono::seconds kLingerTime{2};

// One HTTP connection: reads a request head, runs the checks on it, reads
// the body only when the request may go on, answers, and waits for the next
// request (keep-alive). All handlers run on the connection's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, ServerState& state) : stream_(std::move(socket)), state_(state) {
        beast::error_code ec;
        auto endpoint = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_address_ = endpoint.address().to_string();
    }

    void run() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

private:
    void read_head() {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(state_.options.header_limit));
        // The declared length is judged after the checks, not by the parser.
        head_->body_limit(boost::none);
        body_unread_ = false;
        stream_.expires_after(state_.options.idle_timeout);
        http::async_read_header(stream_, buffer_, *head_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) {
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                ec == http::error::partial_message) {
                return close_now();
            }
            state_.log(HttpLogLevel::Debug, fmt::format("read from {} failed: {}", remote_address_, ec.message()));
            request_ = Request{};
            request_.remote_address = remote_address_;
            request_.keep_alive = false;
            if (ec == http::error::header_limit) return respond(json_err(431, "request header too large"), true);
            if (ec.category() == beast::error_code(http::error::bad_target).category()) {
                return respond(json_err(400, "bad request"), true);
            }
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

        auto url = boost::urls::parse_origin_form(head.target());
        if (!url) return respond(json_err(400, "bad request"), has_body);
        request_.path = url->path();
        if (url->has_query()) request_.query = std::string(url->encoded_query());

        if (state_.hooks.before) {
            if (auto refusal = state_.hooks.before(request_)) return respond(std::move(*refusal), has_body);
        }

        if (!state_.websocket_path.empty() && request_.path == state_.websocket_path) {
            if (request_.websocket_upgrade) return upgrade();  // is_upgrade already demands GET
            return respond(json_err(426, "upgrade required"), has_body);
        }

        auto match = state_.router.match(request_.method, request_.path);
        if (match.outcome == Router::Outcome::NotFound) return respond(json_err(404, "not found"), has_body);
        if (match.outcome == Router::Outcome::MethodNotAllowed) {
            Reply reply = json_err(405, "method not allowed");
            reply.headers.set("Allow", match.allow);
            return respond(std::move(reply), has_body);
        }
        route_ = match.route;
        request_.params = std::move(match.params);

        if (!has_body) return dispatch();

        BodyLimit limit{route_->options.body_limit.value_or(state_.options.default_body_limit), "payload too large"};
        if (state_.hooks.body_limit) {
            if (auto own = state_.hooks.body_limit(request_)) limit = std::move(*own);
        }
        if (auto length = head_->content_length(); length && *length > limit.max_bytes) {
            return respond(json_err(413, limit.message), true);
        }
        limit_ = std::move(limit);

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
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(limit_.max_bytes);
        read_body();
    }

    void read_body() {
        stream_.expires_after(state_.options.idle_timeout);
        http::async_read_some(stream_, buffer_, *body_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) return respond(json_err(413, limit_.message), true);
        if (ec) return close_now();
        if (!body_->is_done()) return read_body();
        body_unread_ = false;
        request_.body = std::move(body_->get().body());
        body_.reset();
        dispatch();
    }

    static Reply invoke(ServerState& state, const Router::Route& route, const Request& request) {
        try {
            return route.handler(request);
        } catch (...) {
            try {
                if (state.hooks.on_exception) return state.hooks.on_exception(std::current_exception());
            } catch (...) {
            }
            return json_err(500, "internal server error");
        }
    }

    void dispatch() {
        head_.reset();
        const Router::Route* route = route_;
        if (!route->options.slow) return respond(invoke(state_, *route, request_), false);

        auto request = std::make_shared<Request>(std::move(request_));
        auto self = shared_from_this();
        bool queued = state_.pool && state_.pool->try_submit([self, route, request] {
            Reply reply = invoke(self->state_, *route, *request);
            asio::post(self->stream_.get_executor(), [self, request, reply = std::move(reply)]() mutable {
                self->request_ = std::move(*request);
                self->respond(std::move(reply), false);
            });
        });
        if (!queued) {
            request_ = std::move(*request);
            respond(json_err(503, "server busy"), false);
        }
    }

    void respond(Reply reply, bool close_after) {
        if (state_.hooks.after) {
            try {
                state_.hooks.after(request_, reply);
            } catch (...) {
            }
        }
        write_reply(std::move(reply), close_after);
    }

    void write_reply(Reply reply, bool close_after) {
        if (reply.file) return write_file_reply(std::move(reply), close_after);
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version_);
        res->result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) res->insert(name, value);
        const bool keep = request_.keep_alive && !close_after;
        res->keep_alive(keep);
        const std::size_t size = reply.body.size();
        res->body() = std::move(reply.body);
        res->prepare_payload();
        if (request_.method == "HEAD") {
            res->body().clear();
            res->content_length(size);
        }
        stream_.expires_after(state_.options.write_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
            self->on_write(ec, keep);
        });
    }

    // The head, then the file in pieces, each with its own write deadline:
    // a large download over a slow link is not cut off, a stalled peer is.
    void write_file_reply(Reply reply, bool close_after) {
        auto res = std::make_shared<http::response<http::empty_body>>();
        res->version(version_);
        res->result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) res->insert(name, value);
        const bool keep = request_.keep_alive && !close_after;
        res->keep_alive(keep);
        res->content_length(reply.file->length);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        const bool send_body = request_.method != "HEAD" && reply.file->length > 0;
        stream_.expires_after(state_.options.write_timeout);
        http::async_write_header(stream_, *serializer,
                                 [self = shared_from_this(), res, serializer, span = std::move(*reply.file), send_body,
                                  keep](beast::error_code ec, std::size_t) mutable {
                                     if (ec) return self->close_now();
                                     if (!send_body) return self->on_write(ec, keep);
                                     self->file_buffer_ = std::make_unique<std::array<char, kFileChunk>>();
                                     self->send_file_piece(std::move(span), keep);
                                 });
    }

    void send_file_piece(FileSpan span, bool keep) {
        if (span.length == 0) {
            file_buffer_.reset();
            return on_write({}, keep);
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(span.length, kFileChunk));
        ssize_t got;
        do {
            got = ::pread(span.fd->get(), file_buffer_->data(), want, static_cast<off_t>(span.offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            state_.log(HttpLogLevel::Warning, "a reply file ended before its length; closing the connection");
            return close_now();
        }
        span.offset += static_cast<std::uint64_t>(got);
        span.length -= static_cast<std::uint64_t>(got);
        stream_.expires_after(state_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(file_buffer_->data(), static_cast<std::size_t>(got)),
                          [self = shared_from_this(), span = std::move(span), keep](beast::error_code ec,
                                                                                    std::size_t) mutable {
                              if (ec) return self->close_now();
                              self->send_file_piece(std::move(span), keep);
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
        stream_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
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
        start_websocket_session(std::move(stream_), head_->release(), remote_address_, state_);
    }

    void close_now() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    ServerState& state_;
    std::string remote_address_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    Request request_;
    const Router::Route* route_ = nullptr;
    BodyLimit limit_;
    bool body_unread_ = false;
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point linger_deadline_;
    // Only a lingering connection needs one; idle ones stay small.
    std::unique_ptr<std::array<char, 16384>> drain_buffer_;
    static constexpr std::size_t kFileChunk = 256 * 1024;
    // Only while a reply file is being sent.
    std::unique_ptr<std::array<char, kFileChunk>> file_buffer_;
};

}  // namespace

void start_http_session(tcp::socket socket, ServerState& state) {
    std::make_shared<HttpSession>(std::move(socket), state)->run();
}

}  // namespace tavrosen::net::detail
