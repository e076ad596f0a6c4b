#include "net/http/file_transfer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tavrosen::net::detail {
namespace {

// One sendfile call moves at most this much.
constexpr std::size_t kSendStep = 4u << 20;
// A fast reader could keep one strand sending for seconds: hand the
// thread back to its other connections after this many bytes.
constexpr std::uint64_t kYieldBytes = 16u << 20;

class FileSend : public std::enable_shared_from_this<FileSend> {
public:
    FileSend(tcp::socket& socket, FileSpan span, std::chrono::milliseconds stall_timeout,
             std::function<void(beast::error_code)> done)
        : socket_(socket), span_(std::move(span)), stall_timeout_(stall_timeout), timer_(socket.get_executor()),
          done_(std::move(done)) {}

    void run() {
        std::uint64_t sent_now = 0;
        while (span_.length > 0) {
            if (sent_now >= kYieldBytes) {
                asio::post(socket_.get_executor(), [self = shared_from_this()] { self->run(); });
                return;
            }
            off_t offset = static_cast<off_t>(span_.offset);
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(span_.length, kSendStep));
            const ssize_t n = ::sendfile(socket_.native_handle(), span_.fd->get(), &offset, count);
            if (n > 0) {
                span_.offset += static_cast<std::uint64_t>(n);
                span_.length -= static_cast<std::uint64_t>(n);
                sent_now += static_cast<std::uint64_t>(n);
                continue;
            }
            // The file shrank after the head announced its length.
            if (n == 0) return finish(asio::error::eof);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
            return finish(beast::error_code(errno, boost::system::system_category()));
        }
        finish({});
    }

private:
    void wait_writable() {
        timer_.expires_after(stall_timeout_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A timer that fired as the send ended must not touch a socket
            // whose session may be gone.
            if (ec || self->finished_) return;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        });
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            self->timer_.cancel();
            if (ec) return self->finish(ec);
            self->run();
        });
    }

    void finish(beast::error_code ec) {
        finished_ = true;
        auto done = std::move(done_);
        span_ = {};
        done(ec);
    }

    tcp::socket& socket_;
    FileSpan span_;
    std::chrono::milliseconds stall_timeout_;
    asio::steady_timer timer_;
    std::function<void(beast::error_code)> done_;
    bool finished_ = false;
};

// One read of a body: the strand is woken once per burst of arriving data
// and takes all of it with direct receives, instead of one hop per 64 KiB.
class BodyRead : public std::enable_shared_from_this<BodyRead> {
public:
    BodyRead(tcp::socket& socket, std::uint64_t length, BodyTarget target, BodyDeadline deadline,
             std::function<void(beast::error_code, std::error_code)> done)
        : socket_(socket), length_(length), target_(target), deadline_(std::move(deadline)),
          timer_(socket.get_executor()), done_(std::move(done)) {
        if (target_.writer != nullptr) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length_, kPieceBytes));
            for (Piece& p : pieces_) p.data.resize(piece);
        } else if (target_.memory == nullptr) {
            scratch_.resize(kFileScratch);
        }
    }

    void take_buffered(beast::flat_buffer& buffer) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_));
        if (n == 0) return;
        const auto* data = static_cast<const char*>(buffer.data().data());
        if (target_.memory != nullptr) {
            for (std::size_t copied = 0; copied < n;) {
                const std::size_t k = std::min(room_in_memory(), n - copied);
                std::memcpy(target_.memory->data() + received_, data + copied, k);
                received_ += k;
                copied += k;
            }
        } else if (target_.writer != nullptr) {
            for (std::size_t copied = 0; copied < n;) {
                Piece& p = pieces_[filling_];
                if (p.busy) {
                    // More was read with the head than two pieces hold:
                    // the rest is written here.
                    if (!store(data + copied, n - copied)) return;
                    break;
                }
                const std::size_t k = std::min(room_in_piece(p), n - copied);
                std::memcpy(p.data.data() + p.size, data + copied, k);
                took_into_piece(k);
                copied += k;
            }
        } else if (!store(data, n)) {
            return;
        }
        buffer.consume(n);
    }

    void run() {
        if (ending_) return;
        if (timed_out_) return end(beast::error::timeout, {});
        std::uint64_t read_now = 0;
        while (received_ < length_) {
            if (read_now >= kYieldBytes) {
                asio::post(socket_.get_executor(), [self = shared_from_this()] { self->run(); });
                return;
            }
            char* into = nullptr;
            std::size_t room = 0;
            if (target_.memory != nullptr) {
                room = room_in_memory();
                into = target_.memory->data() + received_;
            } else if (target_.writer != nullptr) {
                if (write_error_) return end({}, {});
                Piece& p = pieces_[filling_];
                if (p.busy) {
                    paused_ = true;  // until a write ends
                    return;
                }
                room = room_in_piece(p);
                into = p.data.data() + p.size;
            } else {
                room = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), length_ - received_));
                into = scratch_.data();
            }
            const ssize_t n = ::recv(socket_.native_handle(), into, room, 0);
            if (n > 0) {
                read_now += static_cast<std::uint64_t>(n);
                if (target_.memory != nullptr) {
                    received_ += static_cast<std::uint64_t>(n);
                } else if (target_.writer != nullptr) {
                    took_into_piece(static_cast<std::size_t>(n));
                } else if (!store(into, static_cast<std::size_t>(n))) {
                    return;
                }
                continue;
            }
            if (n == 0) return end(asio::error::eof, {});
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_readable();
            return end(beast::error_code(errno, boost::system::system_category()), {});
        }
        end({}, {});
    }

private:
    static constexpr std::size_t kFileScratch = 1u << 20;
    // Two pieces: one is written while the other fills.
    static constexpr std::uint64_t kPieceBytes = 1u << 20;
    // Memory grows with what arrives (doubling from here), so a declared
    // length that never comes costs nothing.
    static constexpr std::size_t kFirstMemory = 65536;

    struct Piece {
        std::vector<char> data;
        std::size_t size = 0;   // filled so far
        std::uint64_t at = 0;   // the body's offset of its first byte
        bool busy = false;      // with the writer
    };

    // Free room in the memory target past what was received, grown when
    // it is used up.
    std::size_t room_in_memory() {
        std::string& body = *target_.memory;
        if (body.size() == received_) {
            const std::uint64_t grown = std::max<std::uint64_t>(kFirstMemory, 2 * body.size());
            body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length_, grown)));
        }
        return body.size() - static_cast<std::size_t>(received_);
    }

    std::size_t room_in_piece(Piece& p) const {
        if (p.size == 0) p.at = received_;
        return static_cast<std::size_t>(std::min<std::uint64_t>(p.data.size() - p.size, length_ - received_));
    }

    // `n` more bytes are in the filling piece: a full piece, or the body's
    // last, goes to the writer.
    void took_into_piece(std::size_t n) {
        Piece& p = pieces_[filling_];
        p.size += n;
        received_ += n;
        if (p.size == p.data.size() || received_ == length_) send_piece(filling_);
    }

    void send_piece(int i) {
        pieces_[i].busy = true;
        ++in_flight_;
        filling_ = 1 - i;
        auto executor = socket_.get_executor();
        const bool queued = target_.writer->try_submit([self = shared_from_this(), i, executor] {
            const std::error_code ec = self->write_piece(i);
            asio::post(executor, [self, i, ec] { self->written(i, ec); });
        });
        // A full pool: written here, as without one.
        if (!queued) piece_done(i, write_piece(i));
    }

    // The writer's thread: the strand leaves a busy piece alone.
    std::error_code write_piece(int i) const {
        const Piece& p = pieces_[i];
        return write_at(p.data.data(), p.size, target_.offset + p.at);
    }

    void piece_done(int i, std::error_code ec) {
        pieces_[i].busy = false;
        pieces_[i].size = 0;
        --in_flight_;
        if (ec && !write_error_) write_error_ = ec;
    }

    void written(int i, std::error_code ec) {
        piece_done(i, ec);
        if (ending_) {
            if (in_flight_ == 0) finish(end_net_, end_file_ ? end_file_ : write_error_);
            return;
        }
        if (paused_) {
            paused_ = false;
            return run();
        }
        // The reading waits on the socket: a failed write ends it there.
        if (write_error_) {
            beast::error_code ignored;
            socket_.cancel(ignored);
        }
    }

    // Writes to the file; false once it has failed.
    bool store(const char* data, std::size_t n) {
        if (auto ec = write_at(data, n, target_.offset + received_)) {
            end({}, ec);
            return false;
        }
        received_ += n;
        return true;
    }

    std::error_code write_at(const char* data, std::size_t n, std::uint64_t at) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(target_.fd, data + done, n - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::error_code(w < 0 ? errno : EIO, std::generic_category());
            done += static_cast<std::size_t>(w);
        }
        return {};
    }

    // A body arrives in many bursts. The deadline's timer is armed once
    // and, when it fires, asks the deadline again for what has arrived by
    // then: a timer armed and cancelled per burst would cost two hand-offs
    // between the network threads each time.
    void wait_readable() {
        arm_deadline();
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (self->timed_out_) return self->end(beast::error::timeout, {});
            if (ec) return self->end(ec, {});
            self->run();
        });
    }

    void arm_deadline() {
        if (timer_armed_) return;
        timer_armed_ = true;
        timer_.expires_at(deadline_(received_));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->timer_armed_ = false;
            if (ec || self->ending_) return;
            if (std::chrono::steady_clock::now() < self->deadline_(self->received_)) return self->arm_deadline();
            self->timed_out_ = true;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    // The reading is over; `done` hears of it once no write is in flight.
    void end(beast::error_code net, std::error_code file) {
        if (ending_) return;
        ending_ = true;
        end_net_ = net;
        end_file_ = file;
        timer_.cancel();
        if (in_flight_ == 0) finish(net, file ? file : write_error_);
    }

    void finish(beast::error_code net, std::error_code file) {
        if (finished_) return;
        finished_ = true;
        auto done = std::move(done_);
        done(net, file);
    }

    tcp::socket& socket_;
    std::uint64_t length_;
    std::uint64_t received_ = 0;
    BodyTarget target_;
    BodyDeadline deadline_;
    asio::steady_timer timer_;
    std::function<void(beast::error_code, std::error_code)> done_;
    std::vector<char> scratch_;
    Piece pieces_[2];
    int filling_ = 0;
    int in_flight_ = 0;
    bool paused_ = false;
    std::error_code write_error_;
    beast::error_code end_net_;
    std::error_code end_file_;
    bool timer_armed_ = false;
    bool timed_out_ = false;
    bool ending_ = false;
    bool finished_ = false;
};

}  // namespace

void async_read_body(tcp::socket& socket, beast::flat_buffer& buffer, std::uint64_t length, BodyTarget target,
                     BodyDeadline deadline, std::function<void(beast::error_code, std::error_code)> done) {
    beast::error_code ec;
    set_non_blocking(socket, ec);
    if (ec) return done(ec, {});
    auto read = std::make_shared<BodyRead>(socket, length, target, std::move(deadline), std::move(done));
    read->take_buffered(buffer);
    read->run();
}

void set_non_blocking(tcp::socket& socket, beast::error_code& ec) {
    // Set once per connection: each setting is a system call.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
}

core::UniqueFd open_spool_file(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    core::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    // No unnamed files on this file system: a named one, unlinked at once.
    std::string pattern = (folder / "body-XXXXXX").string();
    fd = core::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    ::unlink(pattern.c_str());
    return fd;
}

void async_send_file(tcp::socket& socket, FileSpan span, std::chrono::milliseconds stall_timeout,
                     std::function<void(beast::error_code)> done) {
    beast::error_code ec;
    set_non_blocking(socket, ec);
    if (ec) return done(ec);
    std::make_shared<FileSend>(socket, std::move(span), stall_timeout, std::move(done))->run();
}

}  // namespace tavrosen::net::detail
