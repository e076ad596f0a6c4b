#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrosen::core {

// Owns one POSIX file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now and reports the close's own error.
    std::error_code close();

private:
    int fd_ = -1;
};

// Syncs the file to disk, then closes it; the first error of the two wins.
std::error_code sync_and_close(UniqueFd& fd);

// Writes every byte, repeating interrupted and short writes; a write that
// writes nothing fails with EIO.
std::error_code write_all(int fd, const char* data, std::size_t size);

// Reads the whole file from its current offset into text.
std::error_code read_all(int fd, std::string& text);

// ".<name>.<16 random hex digits>.tmp": a hidden sibling for a file written
// in full before it is renamed into place.
std::string temporary_sibling_name(std::string_view name);

}  // namespace tavrosen::core
