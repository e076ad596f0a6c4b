/*
 * Replaces a file by writing a temporary beside it, syncing that, renaming it over the name and
 * syncing the folder. replace_at() does the whole sequence relative to a folder descriptor;
 * replace() opens the folder and supplies a byte buffer, while commit() enters at the rename. The
 * order matters: content is synced before the rename, so the name does not come to stand for data
 * that has not reached storage. Each failure carries its step and the errno of that step.
 */
#include "base/durable_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrosen::durable_file {
namespace {

void completed(const Options& options, Step step) {
    if (options.completed != nullptr) options.completed(step, options.tag);
}

Result failure(Step step, int error) {
    Result result;
    result.failed = step;
    result.error = error;
    return result;
}

// The folder synced through a descriptor of its own: the caller's may be an
// O_PATH one, which cannot be synced.
int sync_folder(int folder_fd) {
    const int dir = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    // errno is taken before close(), which may overwrite it.
    const int error = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return error;
}

// Renames and syncs the folder; a failed rename removes the temporary.
Result rename_and_sync(int folder_fd, const char* temporary, const char* name, const Options& options) {
    if (::renameat(folder_fd, temporary, folder_fd, name) != 0) {
        // Saved first, because the unlink below may change errno.
        const int error = errno;
        ::unlinkat(folder_fd, temporary, 0);
        return failure(Step::Rename, error);
    }
    completed(options, Step::Rename);
    Result result;
    result.folder_error = sync_folder(folder_fd);
    if (result.folder_error == 0) completed(options, Step::SyncFolder);
    return result;
}

int open_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "state.json" has an empty parent path, which open() would reject.
    if (folder.empty()) folder = ".";
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Result replace_at(int folder_fd, const char* temporary, const char* name, Fill fill, const void* context,
                  const Options& options) {
    // A temporary left by a writer that was killed (or planted as a link)
    // goes first; O_EXCL then guarantees the file written is our own.
    ::unlinkat(folder_fd, temporary, 0);
    const int fd = ::openat(folder_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(options.mode));
    if (fd < 0) return failure(Step::Create, errno);
    completed(options, Step::Create);

    Result result;
    // Without exact_mode no fchmod() runs, yet Restrict is still reported as completed, just
    // before fill is called. Each branch reads errno straight after its own failing call.
    if (options.exact_mode && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
        result = failure(Step::Restrict, errno);
    } else if (completed(options, Step::Restrict); !fill(fd, context)) {
        result = failure(Step::Write, errno);
    } else {
        completed(options, Step::Write);
        if (::fsync(fd) != 0) {
            result = failure(Step::Sync, errno);
        } else {
            completed(options, Step::Sync);
        }
    }
    // Linux releases the descriptor even when close reports an error.
    if (::close(fd) != 0 && result.ok()) result = failure(Step::Close, errno);
    // A close error is recorded only if nothing failed earlier, so the first cause is the one
    // reported. Up to this point the target name has not been touched, and dropping the temporary
    // is the whole undo.
    if (!result.ok()) {
        ::unlinkat(folder_fd, temporary, 0);
        return result;
    }
    completed(options, Step::Close);
    return rename_and_sync(folder_fd, temporary, name, options);
}

Result replace(const std::filesystem::path& path, const std::string& temporary, std::string_view bytes,
               const Options& options) {
    const int folder = open_folder_of(path);
    // Reported as Create, since no temporary exists yet.
    if (folder < 0) return failure(Step::Create, errno);
    // Only points at the caller's bytes; that is enough because fill runs before replace_at()
    // returns.
    const Bytes content{bytes.data(), bytes.size()};
    const Result result = replace_at(folder, temporary.c_str(), path.filename().c_str(), fill_bytes, &content, options);
    ::close(folder);
    return result;
}

Result commit(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    const int folder = open_folder_of(path);
    // Here the temporary stays where it is, whereas a failed rename removes it.
    if (folder < 0) return failure(Step::Rename, errno);
    // Only the file names are passed on, so the temporary is looked up in the folder of path,
    // whatever folder its own path gives.
    const Result result = rename_and_sync(folder, temporary.filename().c_str(), path.filename().c_str(), Options{});
    ::close(folder);
    return result;
}

bool write_fully(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            // Nothing was written, so at and size still describe the rest.
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return makes no progress and would repeat forever; it sets no errno either, so
        // one is supplied for the caller's Result.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // If 4 of 10 bytes were taken, the next round writes the remaining 6 from offset 4.
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fill_bytes(int fd, const void* bytes) {
    const Bytes& b = *static_cast<const Bytes*>(bytes);
    return write_fully(fd, b.data, b.size);
}

}  // namespace tavrosen::durable_file
