#include <algorithm>
#include <deque>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>

#include "net/http/http_server_state.h"

namespace tavrosen::net::detail {

// One WebSocket client. Reads run in a loop; frames to send wait in a
// bounded queue drained by one write at a time. All state but the atomics
// below belongs to the thread of the connection's loop.
class WebSocketSession : public WebSocketConnection, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket&& socket, std::string remote_address, ConnectionSlot slot, ServerState& state,
                     WebSocketLoop& loop)
        : slot_(std::move(slot)),
          ws_(std::move(socket)),
          remote_address_(std::move(remote_address)),
          state_(state),
          loop_(loop) {
        loop_.sessions.fetch_add(1, std::memory_order_relaxed);
    }

    ~WebSocketSession() override {
        state_.unregister_session(static_cast<const WebSocketConnection*>(this));
        loop_.sessions.fetch_sub(1, std::memory_order_relaxed);
    }

    void run(http::request<http::empty_body> request) {
        state_.register_session(shared_from_this());
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state_.options.stop_grace;
        // Silent for one interval: a ping; silent for another: dropped. Only
        // what arrives counts, so a half-open peer cannot hide behind pushes.
        if (state_.options.websocket_ping_interval.count() > 0) {
            timeouts.idle_timeout = 2 * state_.options.websocket_ping_interval;
            timeouts.keep_alive_pings = true;
        } else {
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
        }
        ws_.set_option(timeouts);
        ws_.read_message_max(state_.options.websocket_max_message);
        ws_.auto_fragment(false);
        auto req = std::make_shared<http::request<http::empty_body>>(std::move(request));
        ws_.async_accept(*req, [self = shared_from_this(), req](beast::error_code ec) { self->on_accept(ec); });
    }

    using WebSocketConnection::send_text;
    bool send_text(SharedText text, FrameClass frame_class) override {
        if (!text || dropped_.load(std::memory_order_acquire)) return false;
        // A reply made while this client's message is handled (a quick
        // command) is queued and written at once, without a round through
        // the loop, unless frames posted earlier still wait for the loop:
        // they keep their place.
        if (handling_ == this && posted_.load(std::memory_order_acquire) == 0) {
            enqueue(std::move(text), frame_class);
            return true;
        }
        // The bound is applied on the loop, where the queue is.
        posted_.fetch_add(1, std::memory_order_acq_rel);
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), frame_class]() mutable {
            self->posted_.fetch_sub(1, std::memory_order_acq_rel);
            self->enqueue(std::move(text), frame_class);
        });
        return true;
    }

    void close(std::uint16_t code, std::string_view reason) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::string(reason)] {
            self->start_close(code, reason);
        });
    }

    void pause_reading() override { read_paused_.store(true, std::memory_order_release); }

    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->read_paused_.store(false, std::memory_order_release);
            if (self->read_parked_ && !self->finished_) {
                self->read_parked_ = false;
                self->read();
            }
        });
    }

    const std::string& remote_address() const override { return remote_address_; }

private:
    void on_accept(beast::error_code ec) {
        if (ec) {
            state_.log(HttpLogLevel::Debug, fmt::format("websocket accept from {} failed: {}", remote_address_, ec.message()));
            dropped_ = true;
            return;
        }
        opened_ = true;
        if (state_.websocket.open) state_.websocket.open(shared_from_this());
        if (close_pending_) start_close(close_pending_->code, std::string(close_pending_->reason.c_str()));
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) return finish(ec);
        if (state_.websocket.message && !dropped_.load()) {
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            handling_ = this;
            try {
                state_.websocket.message(shared_from_this(), std::move(text), !ws_.got_text());
            } catch (...) {
                state_.note_swallowed(state_.throttles.websocket_message, "websocket message handler",
                                      std::current_exception());
            }
            handling_ = nullptr;
        } else {
            buffer_.consume(buffer_.size());
        }
        if (read_paused_.load(std::memory_order_acquire)) {
            read_parked_ = true;
            return;
        }
        read();
    }

    void enqueue(SharedText text, FrameClass frame_class) {
        if (closing_ || finished_ || overflowed_) return;
        queued_bytes_ += text->size();
        queue_.push_back({std::move(text), frame_class});
        trim();
        if (!overflowed_ && !writing_) write();
    }

    bool over_bound() const {
        return queued_bytes_ > state_.options.websocket_max_queued_bytes ||
               queue_.size() > state_.options.websocket_max_queued_messages;
    }

    // A client that does not keep up loses its oldest droppable frames
    // first; when what must arrive still exceeds the bound, it is closed
    // with 1008 rather than buffered without end.
    void trim() {
        if (!over_bound()) return;
        for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end() && over_bound();) {
            if (it->frame_class == FrameClass::Droppable) {
                queued_bytes_ -= it->text->size();
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        if (over_bound()) overflow();
    }

    void overflow() {
        overflowed_ = true;
        dropped_ = true;
        state_.log(HttpLogLevel::Warning,
                   fmt::format("websocket client {} is not reading; its send queue is full, closing it (1008)",
                               remote_address_));
        // The frame being written stays until its write completes.
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queued_bytes_ -= queue_.back().text->size();
            queue_.pop_back();
        }
        // The close frame waits behind that write; a client that never
        // reads again is cut off after the grace.
        abort_timer_.expires_after(state_.options.stop_grace);
        abort_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->finished_) self->abort();
        });
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(websocket::close_code::policy_error);
        why.reason = "send queue full";
        if (writing_) {
            close_pending_ = why;
        } else {
            do_close(why);
        }
    }

    void write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front().text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        if (!queue_.empty()) {
            queued_bytes_ -= queue_.front().text->size();
            queue_.pop_front();
        }
        if (ec) return abort();
        if (close_pending_ && !closing_) return do_close(*close_pending_);
        if (!queue_.empty() && !closing_) write();
    }

    void start_close(std::uint16_t code, const std::string& reason) {
        if (closing_ || finished_) return;
        websocket::close_reason why;
        why.code = code;
        why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), why.reason.max_size()));
        if (!opened_ || writing_) {
            // Sent once the handshake or the frame in progress completes.
            close_pending_ = why;
            return;
        }
        do_close(why);
    }

    void do_close(const websocket::close_reason& why) {
        closing_ = true;
        dropped_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        ws_.async_close(why, [self = shared_from_this()](beast::error_code ec) {
            if (ec) self->abort();
        });
    }

    void abort() {
        dropped_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void finish(beast::error_code ec) {
        if (finished_) return;
        finished_ = true;
        dropped_ = true;
        std::uint16_t code = 1006;
        std::string reason;
        if (ec == websocket::error::closed) {
            code = ws_.reason().code;
            reason = std::string(ws_.reason().reason.c_str());
        } else if (ec == websocket::error::message_too_big) {
            code = static_cast<std::uint16_t>(websocket::close_code::too_big);
        }
        if (opened_ && state_.websocket.close) {
            try {
                state_.websocket.close(shared_from_this(), reason, code);
            } catch (...) {
                state_.note_swallowed(state_.throttles.websocket_close, "websocket close handler",
                                      std::current_exception());
            }
        }
        abort_timer_.cancel();
        // A frame being written stays until its write completes.
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queued_bytes_ -= queue_.back().text->size();
            queue_.pop_back();
        }
        state_.unregister_session(static_cast<const WebSocketConnection*>(this));
    }

    struct QueuedFrame {
        SharedText text;
        FrameClass frame_class;
    };

    // First member, so it is given back only after the socket is closed.
    ConnectionSlot slot_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer abort_timer_{ws_.get_executor()};
    beast::flat_buffer buffer_;
    std::string remote_address_;
    ServerState& state_;
    WebSocketLoop& loop_;
    // Bounded by websocket_max_queued_bytes and _messages (see trim).
    std::deque<QueuedFrame> queue_;
    std::size_t queued_bytes_ = 0;
    std::optional<websocket::close_reason> close_pending_;
    bool opened_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool overflowed_ = false;
    // A read that pause_reading held back, issued again by resume_reading.
    bool read_parked_ = false;
    std::atomic<bool> read_paused_{false};
    std::atomic<bool> dropped_{false};
    // Frames on their way to the loop.
    std::atomic<std::size_t> posted_{0};
    // The session whose message handler runs on this thread (its loop's).
    static thread_local const WebSocketSession* handling_;
};

thread_local const WebSocketSession* WebSocketSession::handling_ = nullptr;

void ServerState::register_session(const std::shared_ptr<WebSocketConnection>& session) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    websocket_sessions[session.get()] = session;
}

void ServerState::unregister_session(const void* session) {
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        websocket_sessions.erase(session);
    }
    sessions_cv.notify_all();
}

void start_websocket_session(beast::tcp_stream stream, http::request<http::empty_body> request,
                             std::string remote_address, ConnectionSlot slot, ServerState& state) {
    const auto least_busy = std::min_element(
        state.websocket_loops.begin(), state.websocket_loops.end(), [](const auto& a, const auto& b) {
            return a->sessions.load(std::memory_order_relaxed) < b->sessions.load(std::memory_order_relaxed);
        });
    WebSocketLoop& loop = **least_busy;
    // The descriptor moves to the loop's reactor; nothing waits on it here.
    tcp::socket& from = stream.socket();
    beast::error_code ec;
    const auto protocol = from.local_endpoint(ec).protocol();
    if (ec) return;  // the peer is already gone; the socket closes here
    const auto descriptor = from.release(ec);
    if (ec) return;
    tcp::socket socket(loop.ioc);
    socket.assign(protocol, descriptor, ec);
    if (ec) {
        ::close(descriptor);
        state.log_throttled(state.throttles.accept_failed, HttpLogLevel::Warning,
                            fmt::format("websocket client {} dropped: {}", remote_address, ec.message()));
        return;
    }
    auto session = std::make_shared<WebSocketSession>(std::move(socket), std::move(remote_address), std::move(slot),
                                                      state, loop);
    asio::post(loop.ioc, [session = std::move(session), request = std::move(request)]() mutable {
        session->run(std::move(request));
    });
}

}  // namespace tavrosen::net::detail
