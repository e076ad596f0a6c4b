/*
 * Turns a path into a descriptor known to be a regular file, and reads such a file into a string
 * under an optional size bound. The reader opens through the same function as other callers, so
 * the type check applies to it as well. Failures come back as error codes: errno in the generic
 * category, or the single value of a private category for a wrong file type. The descriptor's
 * owner closes it on each early return.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

namespace tavrosen::util {

namespace {

class RegularFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "regular_file"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_file_error() {
    // An error_code holds a pointer to its category and compares categories by address, so there
    // must be one object that outlives the call. The value is 1 because 0 would read as success.
    static const RegularFileCategory category;
    return {1, category};
}

core::UniqueFd open_regular_file(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (path.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = not_regular_file_error();
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Non-blocking mode was needed just for the open, so it is taken off once the type is known,
    // leaving the other status flags as they were.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& text, std::uint64_t max_bytes) {
    text.clear();
    std::error_code ec;
    core::UniqueFd fd = open_regular_file(path, ec);
    if (!fd) return ec;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {errno, std::generic_category()};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Refuses by the reported size before any memory is reserved for it. A file of exactly
    // max_bytes passes.
    if (max_bytes != 0 && size > max_bytes) return std::make_error_code(std::errc::file_too_large);
    text.reserve(static_cast<std::size_t>(size));
    // Bounded as it reads: a file that grows meanwhile cannot pass the bound.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        if (n == 0) break;
        // Checked before the append, so text never holds more than max_bytes; a refused file
        // leaves it empty.
        if (max_bytes != 0 && text.size() + static_cast<std::uint64_t>(n) > max_bytes) {
            text.clear();
            return std::make_error_code(std::errc::file_too_large);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tavrosen::util
