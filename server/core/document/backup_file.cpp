#include "core/document/backup_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/durable_file.h"
#include "core/document/project_file_kind.h"
#include "base/unique_fd.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

namespace {

std::string path_to_utf8(const fs::path& path) {
    return path.string();
}

constexpr std::time_t kStaleTemporarySeconds = 3600;

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The backups folder, opened without following a link at its own name.
UniqueFd open_backups_folder(const fs::path& folder, std::string& why) {
    const char* kLink = "it is a symbolic link; not used";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        why = kLink;
        return {};
    }
    fs::create_directories(folder, ec);
    if (ec) {
        why = ec.message();
        return {};
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) why = errno == ELOOP ? kLink : last_error().message();
    return dir;
}

// Regular ".vexor" files of the folder (links never count), sorted by name.
std::vector<fs::path> list_backups(int dir_fd) {
    std::vector<fs::path> names;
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
    std::sort(names.begin(), names.end());
    return names;
}

// Deletes the first names until kMaxBackupFiles remain, the backup just
// written (keep) counted but never deleted: with several projects in one
// folder it may sort first.
void prune_backups(int dir_fd, const fs::path& folder, const std::string& keep) {
    std::vector<fs::path> names = list_backups(dir_fd);
    std::erase(names, fs::path(keep));
    std::size_t first = 0;
    while (names.size() - first > kMaxBackupFiles - 1) {
        const fs::path& name = names[first++];
        // unlinkat removes a name, never what a link points to.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
            Logger::warn("Backup: could not remove old backup '{}': {}", path_to_utf8(folder / name),
                         last_error().message());
    }
}

// "<stem>_backup_YYYY-MM-DD_HH-MM.vexor" of this project's stem.
bool is_backup_of(const std::string& name, const std::string& stem) {
    static constexpr std::string_view kShape = "0000-00-00_00-00";
    const std::string prefix = stem + "_backup_";
    const std::string_view extension = project_file::kNativeProjectExtension;
    if (name.size() != prefix.size() + kShape.size() + extension.size() || !name.starts_with(prefix) ||
        !name.ends_with(extension)) {
        return false;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (kShape[i] == '0' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
}

// Whether the newest backup of this project (its names sort by time) holds
// exactly these bytes: then another copy would only push out older history.
std::optional<std::string> identical_newest_backup(int dir_fd, const std::string& stem, const std::string& text) {
    std::optional<std::string> newest;
    for (const fs::path& name : list_backups(dir_fd)) {
        if (is_backup_of(name.string(), stem)) newest = name.string();
    }
    if (!newest) return std::nullopt;
    UniqueFd backup(::openat(dir_fd, newest->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!backup || ::fstat(backup.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != text.size()) {
        return std::nullopt;
    }
    std::string held;
    held.reserve(text.size());
    if (read_all(backup.get(), held) || held != text) return std::nullopt;
    return newest;
}

bool is_temporary_name(const std::string& name) {
    // The form of temporary_sibling_name: "." + target + "." + 16 hex digits + ".tmp".
    constexpr std::size_t kTail = 1 + 16 + 4;
    if (name.size() <= 1 + kTail || name[0] != '.' || !name.ends_with(".tmp")) return false;
    const std::size_t dot = name.size() - kTail;
    if (name[dot] != '.' || !project_file::is_native_project(name.substr(1, dot - 1))) return false;
    return name.find_first_not_of("0123456789abcdef", dot + 1) == name.size() - 4;
}

// A copy that a crash or a kill interrupted leaves its temporary file; one
// an hour old is no copy still running (not even another server's).
void sweep_stale_temporaries(int dir_fd, const fs::path& folder) {
    const int listing_fd = ::dup(dir_fd);
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) ::close(listing_fd);
        return;
    }
    ::rewinddir(listing);
    const std::time_t cutoff = std::time(nullptr) - kStaleTemporarySeconds;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st{};
        if (!is_temporary_name(name) || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_mtime > cutoff) {
            continue;
        }
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0)
            Logger::info("Backup: removed '{}', left by an interrupted copy.", path_to_utf8(folder / name));
    }
    ::closedir(listing);
}

// The project file's bytes and permission bits.
std::error_code read_project(const fs::path& project_file, std::string& text, mode_t& mode) {
    UniqueFd source(::open(project_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source) return last_error();
    struct stat st{};
    if (::fstat(source.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    mode = static_cast<mode_t>(st.st_mode & 0666);
    text.reserve(static_cast<std::size_t>(st.st_size));
    return read_all(source.get(), text);
}

// Writes the bytes over the target name of the folder, durably.
std::error_code write_backup(int dir_fd, const std::string& target, const std::string& text, mode_t mode) {
    const durable_file::Bytes bytes{text.data(), text.size()};
    const durable_file::Result written = durable_file::replace_at(
        dir_fd, temporary_sibling_name(target).c_str(), target.c_str(), durable_file::fill_bytes, &bytes, {.mode = mode});
    if (!written.ok()) return written.error_code();
    // The copy is in place either way; the operator hears of a disk in trouble.
    if (written.folder_error != 0)
        Logger::warn("Backup: could not sync the backups folder: {}", written.folder_error_code().message());
    return {};
}

}  // namespace

std::string backup_file_name(const fs::path& project_file, const std::tm& t) {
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
    sweep_stale_temporaries(dir.get(), folder);
    const std::string target = backup_file_name(project_file, local_time);

    std::string text;
    mode_t mode = 0;
    std::error_code ec = read_project(project_file, text, mode);
    if (!ec) {
        if (const auto same = identical_newest_backup(dir.get(), project_file.stem().string(), text)) {
            Logger::debug("Backup: unchanged since '{}'; skipped.", *same);
            return;
        }
        ec = write_backup(dir.get(), target, text, mode);
    }
    if (ec) {
        // Nothing is pruned: a failed copy (a full disk) must not cost history.
        Logger::warn("Backup: failed to write '{}': {}", path_to_utf8(folder / target), ec.message());
        return;
    }
    prune_backups(dir.get(), folder, target);
    Logger::info("Backup saved: {}", target);
}

}  // namespace tavrosen::core
