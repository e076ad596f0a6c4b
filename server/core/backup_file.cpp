/*
 * Makes one backup copy of a project file in a "backups" folder next to it and limits how many
 * pile up there. The folder is opened once, and listing, deleting, creating and renaming all go
 * through that descriptor. A backup first thins out the old files, then copies the project to a
 * temporary name and renames it into place. Helpers hand errors back to the caller, which logs
 * them as warnings.
 */
#include "core/backup_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/logger.h"
#include "core/project_file_kind.h"
#include "core/unique_fd.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

namespace {

std::string path_to_utf8(const fs::path& path) {
    return path.string();
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The backups folder, opened without following a link at its own name.
UniqueFd open_backups_folder(const fs::path& folder, std::string& why) {
    const char* kLink = "it is a symbolic link; not used";
    std::error_code ec;
    // Tested before create_directories, which accepts a link to an existing folder without
    // complaint. A folder that does not exist yet is no link and falls through to be created.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        why = kLink;
        return {};
    }
    fs::create_directories(folder, ec);
    if (ec) {
        why = ec.message();
        return {};
    }
    // O_NOFOLLOW repeats the link test at the open itself, so a link put there after the check
    // above is refused too.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) why = errno == ELOOP ? kLink : last_error().message();
    return dir;
}

// Regular ".vexor" files of the folder (links never count), sorted by name.
std::vector<fs::path> list_backups(int dir_fd) {
    std::vector<fs::path> names;
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
    // in and dir_fd stays open. Both share one read position, hence the rewind before reading.
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return names;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const fs::path name(entry->d_name);
        if (!project_file::is_native_project(name)) continue;
        struct stat st{};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(listing);
    // Names of one stem sort by time, because their date fields are zero-padded and run from year
    // to minute.
    std::sort(names.begin(), names.end());
    return names;
}

void prune_backups(int dir_fd, const fs::path& folder) {
    std::vector<fs::path> names = list_backups(dir_fd);
    std::size_t first = 0;
    // Leaves one place for the coming backup: of 25 files the first 6 go and 19 stay. The index
    // advances even when a delete fails, so the loop always ends.
    while (names.size() - first > kMaxBackupFiles - 1) {
        const fs::path& name = names[first++];
        // unlinkat removes a name, never what a link points to.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
            Logger::warn("Backup: could not remove old backup '{}': {}", path_to_utf8(folder / name),
                         last_error().message());
    }
}

std::string temporary_name(const std::string& target) {
    std::random_device random;
    // Two draws fill the high and low halves of the tag. A target "a.vexor" becomes ".a.vexor.",
    // 16 hex digits and ".tmp".
    const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format(".{}.{:016x}.tmp", target, tag);
}

// Copies the project file into the folder under a temporary name created
// exclusively, syncs it and renames it over the target name.
std::error_code copy_into(const fs::path& project_file, int dir_fd, const std::string& target) {
    // O_NONBLOCK keeps the open from hanging on a named pipe; the S_ISREG test below then refuses
    // whatever is no regular file.
    UniqueFd source(::open(project_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source) return last_error();
    struct stat st{};
    if (::fstat(source.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);

    const std::string temporary = temporary_name(target);
    // The copy takes over the source's read and write bits but no execute or set-id bits, so 0755
    // asks for 0644, which the umask may narrow further.
    UniqueFd copy(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(st.st_mode & 0666)));
    if (!copy) return last_error();

    std::string text;
    std::error_code ec = read_all(source.get(), text);
    if (!ec) ec = write_all(copy.get(), text.data(), text.size());
    if (ec) (void)copy.close();  // the first error is the one reported
    else ec = sync_and_close(copy);
    if (!ec && ::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) ec = last_error();
    // Reached with an error only after the temporary file was created, so a failed copy does not
    // leave it behind.
    if (ec) ::unlinkat(dir_fd, temporary.c_str(), 0);
    return ec;
}

}  // namespace

std::string backup_file_name(const fs::path& project_file, const std::tm& t) {
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. Names stop at the
    // minute: two backups of a project within one minute share a name, and the later replaces the
    // earlier.
    return fmt::format("{}_backup_{:04d}-{:02d}-{:02d}_{:02d}-{:02d}{}", project_file.stem().string(), t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, project_file::kNativeProjectExtension);
}

void backup_project_file(const fs::path& project_file, const std::tm& local_time) {
    if (!fs::exists(fs::status(project_file))) return;

    const fs::path folder = project_file.parent_path() / "backups";
    std::string why;
    UniqueFd dir = open_backups_folder(folder, why);
    if (!dir) {
        Logger::warn("Backup: could not create backups directory '{}': {}", path_to_utf8(folder), why);
        return;
    }
    const std::string target = backup_file_name(project_file, local_time);
    prune_backups(dir.get(), folder);
    if (std::error_code ec = copy_into(project_file, dir.get(), target)) {
        Logger::warn("Backup: failed to write '{}': {}", path_to_utf8(folder / target), ec.message());
        return;
    }
    Logger::info("Backup saved: {}", target);
}

}  // namespace tavrosen::core
