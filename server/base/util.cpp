/*
 * Wraps Linux file system, environment and signal stack calls for the rest of the server. The file
 * helpers mostly report through an error code and cover replacing or renaming files, syncing
 * folders and making folders for the owner alone. Where a folder may already exist, creation is
 * tried first and the result is inspected afterwards, so another process creating it meanwhile
 * does no harm. The signal stack part is per thread: a thread installs its own stack, and a
 * thread-local object takes it down when the thread ends.
 */
#include "base/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrosen::util {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Just A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters are 0x80
        // or above and pass untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string lower_extension(const std::filesystem::path& path) {
    // The dot is part of the result: "Song.MP3" gives ".mp3", and a name without an extension
    // gives an empty string.
    return ascii_lower(path.extension().string());
}

std::filesystem::path utf8_to_path(const std::string& text) {
    return std::filesystem::path(text);
}

bool replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::error_code& ec) noexcept {
    ec.clear();
    // rename swaps the target in one step, so a reader sees the old file or the new one. Both
    // paths must be on the same file system.
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    return !ec;
}

bool rename_exclusive(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::error_code& ec) noexcept {
    ec.clear();
    // Starts as "not supported", so a build without the system call number goes straight to the
    // link fallback.
    int error = ENOSYS;
#ifdef SYS_renameat2
    constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
    error = ::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), kNoReplace) == 0 ? 0 : errno;
#endif
    // Some file systems refuse the flag; link() also fails when the target exists.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // link creates the target name in one step or fails, which keeps the no-overwrite rule.
        // Between the two calls the file carries both names. Other errors, such as EEXIST from the
        // first attempt, skip this fallback.
        error = ::link(source.c_str(), target.c_str()) == 0 ? 0 : errno;
        if (error == 0) ::unlink(source.c_str());
    }
    if (error != 0) ec = std::error_code(error, std::generic_category());
    return !ec;
}

std::error_code sync_directory(const std::filesystem::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::error_code ec;
    // Syncing a folder makes its entries durable, such as a name just created or renamed in it;
    // syncing the file itself does not cover that.
    if (::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return ec;
}

std::filesystem::path private_temp_folder(std::string_view name, std::error_code& ec) {
    ec.clear();
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    // The user id in the name gives each user a separate folder: "cache" for user 1000 becomes
    // "cache-1000".
    const std::filesystem::path folder = base / (std::string(name) + "-" + std::to_string(::getuid()));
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
    // mkdir also accepts a folder that already existed, and in a shared temporary directory
    // another user may have made it, so the owner must match. A folder of our own with a wider
    // mode, say 0755, is narrowed to 0700.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    ::close(fd);
    return ec ? std::filesystem::path{} : folder;
}

bool create_private_directories(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    if (folder.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Outermost missing folder first; each mkdir gets 0700 (the umask can
    // only narrow it).
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists. For /a/b/c where just /a exists, missing becomes /a/b/c,
    // /a/b. A relative path ends at an empty parent, and the root is its own parent, hence the
    // break at the end of the loop. Folders that already exist keep their mode.
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    if (ec) return false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST means someone created the folder since the walk above; whether the name really is
        // a folder is settled by the final stat.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

std::filesystem::path executable_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long result silently and adds no terminator. A result that fills the
        // buffer may therefore be incomplete, and the loop retries with twice the size, 4096 then
        // 8192.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string text(buf.data(), static_cast<std::size_t>(n));
            // The kernel marks a binary replaced since it started; the name it
            // was started by is the one to show and to pass as argv[0].
            constexpr std::string_view kDeleted = " (deleted)";
            struct stat st {};
            // The suffix is removed when no file exists under the full text, so a binary whose
            // real name ends in " (deleted)" keeps it.
            if (text.ends_with(kDeleted) && ::lstat(text.c_str(), &st) != 0) text.resize(text.size() - kDeleted.size());
            return std::filesystem::path(text);
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

// The calling thread's own alternate signal stack, unmapped when it ends.
struct ThreadSignalStack {
    void* base = nullptr;
    std::size_t size = 0;

    ~ThreadSignalStack() {
        if (base == nullptr) return;
        // The stack is disabled before it is unmapped; otherwise a signal arriving in between
        // would run its handler on memory that is gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, size);
    }
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void install_thread_signal_stack() noexcept {
    stack_t current{};
    // A thread that already has an alternate stack keeps it, so a second call changes nothing.
    // Failures here and below return quietly, leaving the thread without a new stack.
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t page_bytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
    // Room for the crash handler's stack trace; a guard page below catches
    // an overflow of the handler itself.
    long minimum = ::sysconf(_SC_SIGSTKSZ);
    // sysconf may return -1, in which case the 64 KiB floor applies. The size is then rounded up
    // to whole pages: with 4096-byte pages 65536 stays as it is and 65537 becomes 69632.
    std::size_t usable = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    usable = (usable + page_bytes - 1) / page_bytes * page_bytes;
    const std::size_t size = usable + page_bytes;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    ::mprotect(base, page_bytes, PROT_NONE);
    stack_t stack{};
    // The stack grows downward, so the guard page sits at the low end. The kernel is told just the
    // usable part above it.
    stack.ss_sp = static_cast<char*>(base) + page_bytes;
    stack.ss_size = usable;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, size);
        return;
    }
    // Recorded only after the kernel accepted the stack, so the destructor undoes nothing that was
    // not installed.
    t_signal_stack.base = base;
    t_signal_stack.size = size;
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty gives an empty string; nothing is returned only when it is
    // unset.
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file makes this insertion set the fail bit on out, but str() still returns an empty
    // string, so it stays distinct from a file that could not be opened.
    out << in.rdbuf();
    return out.str();
}

}  // namespace tavrosen::util
