/*
 * Small helpers for text, paths, files and the environment that keep no state of their own between
 * calls. System failures come back as an error code, an empty path or nullopt, so callers have to
 * look at the result. The calls that take an error code clear it first, so an old error in it does
 * not count as a new one.
 */
#include "app/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrosen::util {

// Changes A to Z only, whatever the locale; the bytes of UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The dot stays: "Take.WAV" gives ".wav", and a name without an extension gives an empty string.
std::string lower_extension(const std::filesystem::path& path) {
    return ascii_lower(path.extension().string());
}

std::filesystem::path utf8_to_path(const std::string& text) {
    return std::filesystem::path(text);
}

bool replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::error_code& ec) noexcept {
    ec.clear();
    // An existing target is replaced in one step. Nothing is copied, so both paths must be on the
    // same file system.
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    return !ec;
}

bool rename_exclusive(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::error_code& ec) noexcept {
    ec.clear();
#ifdef SYS_renameat2
    constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
    // The kernel checks and renames in one step, so a target created meanwhile is not overwritten;
    // an existing one gives EEXIST and both files stay.
    if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), kNoReplace) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
#else
    // A plain rename is no substitute here, because it would overwrite the target.
    ec = std::make_error_code(std::errc::function_not_supported);
#endif
    return !ec;
}

std::error_code sync_directory(const std::filesystem::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::error_code ec;
    // Makes the folder's entries durable, such as a rename just done in it; a file's content needs
    // its own fsync.
    if (::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return ec;
}

std::filesystem::path private_temp_folder(std::string_view name, std::error_code& ec) {
    ec.clear();
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    const std::filesystem::path folder = base / (std::string(name) + "-" + std::to_string(::getuid()));
    // A folder left by an earlier run is accepted here; its owner and mode are checked below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    // Checked through a handle opened without following a link, so the folder
    // tested is the folder narrowed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno == ELOOP ? EPERM : errno, std::generic_category());
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    ::close(fd);
    return ec ? std::filesystem::path{} : folder;
}

std::filesystem::path executable_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long path silently, so a completely filled buffer may hold only part of
        // it: 4096 bytes returned means another try with 8192.
        if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty gives an empty string, not nullopt.
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // Reads to the end without asking for a size first, which /proc files report as 0.
    out << in.rdbuf();
    return out.str();
}

}  // namespace tavrosen::util
