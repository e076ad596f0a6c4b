/*
 * Manages the ownership of a POSIX descriptor and supplies the loops that move whole buffers
 * through one. Ownership passes by release, which leaves -1 behind, so a descriptor has one owner
 * that closes it. The free functions that take a plain int borrow it and leave closing to the
 * caller. Errors are returned as codes built from errno.
 */
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include <unistd.h>

namespace tavrosen::core {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::error_code UniqueFd::close() {
    if (fd_ < 0) return {};
    // Ownership is given up before the close, so the destructor cannot close the same number again
    // after another open has reused it.
    const int fd = release();
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code sync_and_close(UniqueFd& fd) {
    std::error_code ec;
    // The fsync error is saved first because the close may overwrite errno. The close runs even
    // when the sync failed, so fd is empty afterwards either way.
    if (::fsync(fd.get()) != 0) ec = std::error_code(errno, std::generic_category());
    const std::error_code close_ec = fd.close();
    return ec ? ec : close_ec;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        // A write that makes no progress would otherwise repeat forever.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code read_all(int fd, std::string& text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        if (n == 0) return {};
        // Appends without clearing, so whatever text held before stays in front.
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::string temporary_sibling_name(std::string_view name) {
    std::random_device random;
    // random_device yields 32-bit values: the first fills the upper half of the tag and the second
    // the lower.
    const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format(".{}.{:016x}.tmp", name, tag);
}

}  // namespace tavrosen::core
