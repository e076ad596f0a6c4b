/*
 * Talks HTTP and WebSocket to a loopback server over plain sockets, so tests control the exact
 * bytes sent. RawConnection gathers received bytes in pending_; fill() adds to it, and the
 * response and frame readers take from its front, leaving any surplus for the next read. WsClient
 * upgrades such a connection and then exchanges frames on it. Timeouts and broken connections
 * mostly surface as std::runtime_error. Separate helpers search the log history and ask the kernel
 * how many bytes wait on each client connection.
 */
#include "support/net_test_client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"
#include "support/common_log_history.h"

namespace tavrosen::test {
namespace {

// A reply to a whole 33 MiB show, parsed and adopted under a sanitizer on a
// busy machine, took longer than 15 s.
constexpr std::chrono::milliseconds kIoTimeout{60000};

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// Returns the first match, so a repeated header shows only its earliest value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, std::string_view local_address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (!local_address.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_pton() needs a terminated string, which a string_view does not promise.
        const std::string text(local_address);
        if (::inet_pton(AF_INET, text.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // Saved first because close() may change errno. The descriptor is closed by hand since
            // the destructor does not run when a constructor throws.
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("bind to " + text + " failed: " + std::strerror(err));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
    }
    // Turns off Nagle's delay, so small writes go out at once and do not wait for an
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error; otherwise SIGPIPE could end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits for one batch of bytes and appends it to pending_. Returns 0 when the peer has closed, a
// reset included; a timeout or another error throws.
std::size_t RawConnection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) throw std::runtime_error("timed out waiting for the server");
    if (r < 0) throw std::runtime_error("poll failed");
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == ECONNRESET) return 0;
        throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

std::string RawConnection::read_exact(std::size_t n) {
    while (pending_.size() < n) {
        if (fill(kIoTimeout) == 0) throw std::runtime_error("connection closed");
    }
    // Only n bytes are taken; what arrived beyond them stays for the next reader.
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

// Waits until pending_ holds n bytes but consumes none. The deadline is shared by all the reads,
// so a peer that sends slowly cannot stretch it.
void RawConnection::wait_pending(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (pending_.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("timed out waiting for the server");
        if (fill(left) == 0) throw std::runtime_error("connection closed");
    }
}

HttpResponse RawConnection::read_response(bool head_request) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (fill(kIoTimeout) == 0) throw std::runtime_error("connection closed before a response");
    }
    const std::string head = pending_.substr(0, end);
    // Removes the head and its blank line; body bytes that came in the same batch stay in
    // pending_.
    pending_.erase(0, end + 4);
    HttpResponse res;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from 9 give 200.
    res.status = std::stoi(status_line.substr(sp + 1, 3));
    // line_end sits on the CRLF before the next header. The last header has no CRLF in head, so
    // the search gives npos and the loop ends after that line.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        res.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // These replies carry no body even if they state a Content-Length; reading on would wait for
    // bytes that never come.
    if (res.status < 200 || res.status == 204 || res.status == 304 || head_request) return res;
    if (auto length = res.header("Content-Length")) {
        res.body = read_exact(std::stoull(*length));
    } else {
        // Without a length the body runs until the server closes. A timeout ends it too, and what
        // has arrived by then is returned.
        try {
            while (fill(kIoTimeout) != 0) {
            }
        } catch (const std::runtime_error&) {
        }
        res.body = std::move(pending_);
        pending_.clear();
    }
    return res;
}

bool RawConnection::readable(std::chrono::milliseconds timeout) {
    // Bytes already buffered count, as poll() knows only about those still in the socket. It also
    // reports a closed peer, so true does not promise data.
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads and keeps whatever still arrives until the peer closes. The deadline is fixed at the
// start, so steady traffic cannot prolong the wait; a timeout or read error gives false.
bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        try {
            if (fill(left) == 0) return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
}

std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                         std::optional<std::string_view> body, bool close) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // A length or transfer coding given by the caller suppresses the automatic one, so a test can
    // send a length that does not match the body.
    bool has_length = false;
    for (const auto& [n, v] : headers) {
        if (iequal(n, "Content-Length") || iequal(n, "Transfer-Encoding")) has_length = true;
        text.append(n).append(": ").append(v).append("\r\n");
    }
    // An empty body still states a length of 0, while nullopt sends no length at all.
    if (body && !has_length) text.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    if (close) text.append("Connection: close\r\n");
    text.append("\r\n");
    if (body) text.append(*body);
    return text;
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                          std::optional<std::string_view> body) {
    RawConnection conn(port);
    conn.send(request_text(method, target, headers, body));
    // A reply to HEAD may state the length of a body it does not send, so the reader has to be
    // told.
    return conn.read_response(method == "HEAD");
}

std::uint16_t WsFrame::close_code() const {
    // Gives 0 for a frame that is not a close or has no code. The code is big-endian: bytes 0x03
    // 0xE8 make 1000. The casts keep bytes above 0x7F from turning negative.
    if (opcode != 8 || payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

std::uint16_t RawConnection::local_port() const {
    // Large enough for either address family; the family the kernel fills in decides where the
    // port is read. The result can serve as a key into loopback_queues().
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

WsClient::WsClient(std::uint16_t port, std::string_view target, const Headers& headers, std::string_view local_address)
    : conn_(port, local_address) {
    Headers all = {{"Upgrade", "websocket"},
                   {"Connection", "Upgrade"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                   {"Sec-WebSocket-Version", "13"}};
    all.insert(all.end(), headers.begin(), headers.end());
    // The last argument leaves out "Connection: close", which would conflict with the Upgrade
    // header above.
    conn_.send(request_text("GET", target, all, std::nullopt, false));
    // Passing true stops after the headers, so frames the server sends right behind its 101 stay
    // in pending_ for read_frame().
    handshake_ = conn_.read_response(true);
    if (handshake_.status != 101) {
        // A refused upgrade is an ordinary HTTP reply; its body is read so that a test can check
        // the error.
        if (auto length = handshake_.header("Content-Length")) handshake_.body = conn_.read_exact(std::stoull(*length));
    }
}

void WsClient::send_frame(int opcode, std::string_view payload) {
    std::string frame;
    // The high bit marks a final frame, so each call sends a whole message.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // Up to 125 the length fits in the second byte, whose high bit says the payload is masked.
    // From 126 to 65535 the marker 126 and two bytes follow, so 300 is sent as 126, 0x01, 0x2C;
    // larger sizes use 127 and eight bytes.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    // Clients must mask their payload. The key travels in the frame, and the receiver applies the
    // same XOR to undo it; a fixed key keeps the bytes equal from run to run.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    conn_.send(frame);
}

void WsClient::send_text(std::string_view text) { send_frame(1, text); }
void WsClient::send_binary(std::string_view data) { send_frame(2, data); }

void WsClient::send_pong(std::string_view payload) { send_frame(10, payload); }

void WsClient::send_close(std::uint16_t code) {
    std::string payload;
    // The close code goes out high byte first: 1000 becomes 0x03 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    send_frame(8, payload);
}

// Nothing is consumed until the whole frame has arrived, so after a timeout midway the next call
// starts again at the frame's first byte. One deadline covers header and payload.
WsFrame WsClient::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    conn_.wait_pending(2, deadline);
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(conn_.pending()[i]); };
    // Drops the mask bit. Servers send unmasked frames, so the header is 2, 4 or 10 bytes with no
    // key after it.
    std::uint64_t n = byte(1) & 0x7f;
    std::size_t head = 2;
    if (n == 126) {
        head = 4;
        conn_.wait_pending(head, deadline);
        n = (byte(2) << 8) | byte(3);
    } else if (n == 127) {
        head = 10;
        conn_.wait_pending(head, deadline);
        n = 0;
        // Builds the 64-bit length from its most significant byte down.
        for (std::size_t i = 2; i < head; ++i) n = (n << 8) | byte(i);
    }
    conn_.wait_pending(head + static_cast<std::size_t>(n), deadline);
    const std::string bytes = conn_.read_exact(head + static_cast<std::size_t>(n));
    WsFrame frame;
    // The final-frame bit is dropped and fragments are not joined: each one comes back as a frame
    // of its own.
    frame.opcode = static_cast<unsigned char>(bytes[0]) & 0x0f;
    frame.payload = bytes.substr(head);
    return frame;
}

std::optional<WsFrame> WsClient::read_until_close(std::chrono::milliseconds timeout) {
    try {
        while (true) {
            // Frames before the close are discarded. The timeout applies to each frame anew, so
            // the total wait can be longer.
            WsFrame frame = read_frame(timeout);
            if (frame.opcode == 8) return frame;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

bool log_contains(std::string_view text) {
    return log_count(text) > 0;
}

std::size_t log_count(std::string_view text) {
    const std::string history = log_history();
    std::size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (std::size_t pos = history.find(text); pos != std::string::npos; pos = history.find(text, pos + 1)) ++count;
    return count;
}

// For each client port, gives the bytes the client has written that are not yet acknowledged and
// those the server's socket holds unread. Both describe the direction from client to server.
std::map<std::uint16_t, LoopbackQueues> loopback_queues(std::uint16_t server_port) {
    // The kernel's socket diagnostics, not /proc/net/tcp: that table prints
    // every socket, the thousands in TIME_WAIT a whole suite leaves behind
    // too, and one read of it took seconds on a busy machine. These leave
    // out the closed ones and the listeners, and come back as binary records.
    std::map<std::uint16_t, std::size_t> unacknowledged;  // by the client's port
    std::map<std::uint16_t, std::size_t> unread;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) throw std::runtime_error(std::string("sock_diag socket: ") + std::strerror(errno));
    // Sets a bit for each state up to TCP_CLOSING, then clears the three that are not wanted.
    const std::uint32_t states =
        ((1u << (TCP_CLOSING + 1)) - 1) & ~((1u << TCP_TIME_WAIT) | (1u << TCP_LISTEN) | (1u << TCP_CLOSE));
    // Both families are asked because a dual-stack server socket lists its IPv4 clients under
    // AF_INET6.
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // A dump returns every matching socket and may span several datagrams, so the code reads
        // until the end message.
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = states;
        if (::send(fd, &message, sizeof(message), 0) != static_cast<ssize_t>(sizeof(message))) {
            ::close(fd);
            throw std::runtime_error(std::string("sock_diag request: ") + std::strerror(errno));
        }
        // Aligned because the bytes are read in place as message headers.
        alignas(nlmsghdr) char buffer[32768];
        for (bool done = false; !done;) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                ::close(fd);
                throw std::runtime_error(std::string("sock_diag reply: ") + std::strerror(errno));
            }
            int left = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    // The break leaves only the loop over this datagram; the flag ends the reading
                    // for this family.
                    done = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                const std::uint16_t from = ntohs(socket->id.idiag_sport);
                const std::uint16_t to = ntohs(socket->id.idiag_dport);
                // Both ends are on this machine, so a connection shows up twice. With client port
                // 40000 and server port 8080, the record from 40000 to 8080 fills
                // unacknowledged[40000], and the one from 8080 to 40000 fills unread[40000].
                if (to == server_port) unacknowledged[from] = socket->idiag_wqueue;
                if (from == server_port && to != 0) unread[to] = socket->idiag_rqueue;
            }
        }
    }
    ::close(fd);
    std::map<std::uint16_t, LoopbackQueues> out;
    for (const auto& [client, bytes] : unacknowledged) {
        // Keeps only connections with both ends seen; one whose other end is already in a skipped
        // state is left out.
        if (const auto it = unread.find(client); it != unread.end()) out[client] = {bytes, it->second};
    }
    return out;
}

}  // namespace tavrosen::test
