#pragma once

// A deliberately small HTTP/1.1 and WebSocket client on plain sockets, so the
// tests talk to the server the way any peer would, byte for byte.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrosen::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;

    // First value of the header (case-insensitive name); empty when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// One blocking TCP connection to 127.0.0.1 with generous timeouts, from
// another loopback address when one is given (the server counts
// connections per peer address).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, std::string_view local_address = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // One response; a "100 Continue" comes back as a response of its own.
    // Throws std::runtime_error on timeout or when the peer closes first.
    HttpResponse read_response(bool head_request = false);
    // True when the peer closed (EOF or reset) within the time.
    bool wait_closed(std::chrono::milliseconds timeout);
    // True when a byte (or the end) is there to read within the time.
    bool readable(std::chrono::milliseconds timeout);
    // Reads exactly n bytes (throws on timeout or close).
    std::string read_exact(std::size_t n);
    // Waits until at least n bytes are pending, taking none of them; throws
    // when the time passes or the peer closes first.
    void wait_pending(std::size_t n, std::chrono::steady_clock::time_point deadline);
    // Bytes read but not yet taken by a response (what wait_closed read too).
    const std::string& pending() const { return pending_; }
    // The port of this end of the connection.
    std::uint16_t local_port() const;

private:
    std::size_t fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string pending_;
};

// Builds a request text: request line, the headers, Content-Length when a
// body is given (unless the headers name one), and the body.
std::string request_text(std::string_view method, std::string_view target, const Headers& headers = {},
                         std::optional<std::string_view> body = std::nullopt, bool close = true);

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers = {}, std::optional<std::string_view> body = std::nullopt);

struct WsFrame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
    // For a close frame: the code (0 when the frame carries none).
    std::uint16_t close_code() const;
};

class WsClient {
public:
    // Performs the upgrade request; status() is 101 when it was accepted.
    WsClient(std::uint16_t port, std::string_view target, const Headers& headers = {},
             std::string_view local_address = {});

    const HttpResponse& handshake() const { return handshake_; }
    bool open() const { return handshake_.status == 101; }

    void send_text(std::string_view text);
    void send_binary(std::string_view data);
    void send_close(std::uint16_t code);
    void send_pong(std::string_view payload);
    // The next frame; throws on timeout or when the connection ends first.
    // A timeout takes nothing, so the next call still starts at a frame.
    WsFrame read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads frames until a close frame arrives; nullopt when the connection
    // ended without one.
    std::optional<WsFrame> read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_closed(std::chrono::milliseconds timeout) { return conn_.wait_closed(timeout); }
    std::uint16_t local_port() const { return conn_.local_port(); }

private:
    void send_frame(int opcode, std::string_view payload);

    RawConnection conn_;
    HttpResponse handshake_;
};

// The kernel's queues of the loopback TCP connections to a server on this
// machine (the kernel's socket diagnostics), by the client's port: bytes the client
// sent that the server side has not acknowledged, and bytes that side holds
// that the server has not read. Lists the connections whose two ends were
// both found.
struct LoopbackQueues {
    std::size_t unacknowledged = 0;
    std::size_t unread = 0;
};
std::map<std::uint16_t, LoopbackQueues> loopback_queues(std::uint16_t server_port);

// Whether the log history holds a line containing the text.
bool log_contains(std::string_view text);
// Lines of the log history containing the text.
std::size_t log_count(std::string_view text);

}  // namespace tavrosen::test
