#pragma once

// Internal to the HTTP layer: request bodies spooled to disk and reply
// bodies sent from disk, for the session.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "base/unique_fd.h"
#include "net/http/http_message.h"
#include "net/http/http_server_state.h"
#include "net/http/worker_pool.h"

namespace tavrosen::net::detail {

// An unnamed read-write file in the folder (gone once closed); an invalid
// descriptor and ec when it cannot be made.
core::UniqueFd open_spool_file(const std::filesystem::path& folder, std::error_code& ec);

// Makes the socket non-blocking for the layer's own sends and receives,
// which go past the event loop until the socket is full or empty.
void set_non_blocking(tcp::socket& socket, beast::error_code& ec);

// Where a request body of known length goes: into memory (grown as it
// arrives, never reserved from the declared length) or to a file
// descriptor, at offsets from `offset`. With a writer the file's writes run
// there, a piece at a time beside the reading, instead of on the network
// thread; the reading waits while the pieces are all in flight.
struct BodyTarget {
    std::string* memory = nullptr;
    int fd = -1;
    std::uint64_t offset = 0;
    WorkerPool* writer = nullptr;
};

// The time by which the body must have gone on, given how much has arrived.
using BodyDeadline = std::function<std::chrono::steady_clock::time_point(std::uint64_t received)>;

// Reads a body of `length` bytes: first what `buffer` already holds past
// the head (consumed from it), then straight from the socket, taking all
// that has arrived at each wake-up, on the socket's strand. `done` gets
// (no error, no error) once every byte is in; beast::error::timeout when
// the deadline passes first; another network error when the peer closes;
// a file error when the target descriptor refuses a write. With a writer,
// `done` comes only once no write is in flight.
void async_read_body(tcp::socket& socket, beast::flat_buffer& buffer, std::uint64_t length, BodyTarget target,
                     BodyDeadline deadline, std::function<void(beast::error_code, std::error_code)> done);

// Sends the span on the connection's socket with sendfile, on the socket's
// strand, yielding to the strand's other work now and then. `done` gets
// no error once every byte is sent; an error when the peer stalls past
// stall_timeout, the socket fails, or the file ends before the span does.
void async_send_file(tcp::socket& socket, FileSpan span, std::chrono::milliseconds stall_timeout,
                     std::function<void(beast::error_code)> done);

}  // namespace tavrosen::net::detail
