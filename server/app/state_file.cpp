#include "app/state_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrosen::state_file {
namespace {

std::atomic<testing::StepHook> g_step_hook{nullptr};

bool copy_into(char (&buffer)[kPathBytes], const std::string& text) {
    if (text.size() >= kPathBytes) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void completed(Step step, const Target& target) {
    if (testing::StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step, target.path);
}

}  // namespace

bool prepare(Target& target, const std::filesystem::path& path, const char* temporary_suffix) {
    target = Target{};
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Target filled;
    if (path.empty() || !copy_into(filled.path, path.string()) ||
        !copy_into(filled.temporary, path.string() + temporary_suffix) || !copy_into(filled.folder, folder.string())) {
        return false;
    }
    target = filled;
    return true;
}

std::string process_temporary_suffix() {
    return ".tmp." + std::to_string(::getpid());
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const std::string prefix = path.filename().string() + ".tmp.";
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const long pid = std::stol(digits);
        const bool running = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        if (running && pid != ::getpid()) continue;
        std::error_code rec;
        if (fs::symlink_status(it->path(), rec).type() == fs::file_type::regular ||
            fs::is_symlink(fs::symlink_status(it->path(), rec)))
            fs::remove(it->path(), rec);
    }
}

bool write_fully(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fill_bytes(int fd, const void* bytes) {
    const Bytes& b = *static_cast<const Bytes*>(bytes);
    return write_fully(fd, b.data, b.size);
}

Step replace(const Target& target, Fill fill, const void* context) {
    if (target.empty()) return Step::Create;
    // A temporary left by a writer that was killed (or planted as a link)
    // goes first; O_EXCL then guarantees the file written is our own.
    ::unlink(target.temporary);
    const int fd = ::open(target.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Step::Create;
    completed(Step::Create, target);

    Step failed = Step::Done;
    if (::fchmod(fd, 0600) != 0) {
        failed = Step::Restrict;
    } else if (completed(Step::Restrict, target); !fill(fd, context)) {
        failed = Step::Write;
    } else {
        completed(Step::Write, target);
        if (::fsync(fd) != 0) {
            failed = Step::Sync;
        } else {
            completed(Step::Sync, target);
        }
    }
    // Linux releases the descriptor even when close reports an error.
    if (::close(fd) != 0 && failed == Step::Done) failed = Step::Close;
    if (failed == Step::Done) completed(Step::Close, target);
    if (failed == Step::Done && ::rename(target.temporary, target.path) != 0) failed = Step::Rename;
    if (failed != Step::Done) {
        const int error = errno;  // for the caller's message, not the cleanup's
        ::unlink(target.temporary);
        errno = error;
        return failed;
    }
    completed(Step::Rename, target);

    const int dir = ::open(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        if (::fsync(dir) == 0) completed(Step::SyncFolder, target);
        ::close(dir);
    }
    return Step::Done;
}

namespace testing {
void set_step_hook(StepHook hook) {
    g_step_hook.store(hook, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace tavrosen::state_file
