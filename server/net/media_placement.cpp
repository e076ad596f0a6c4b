/*
 * Brings a new file into a folder in steps: create a staged file, write it, sync and close it,
 * then place it under a free name. Placing chooses a name, renames without replacing, and syncs
 * the folder, choosing again if the name was taken meanwhile. StagedFile ties its removal to its
 * lifetime, so a file abandoned at any step before placing is deleted. The order matters: contents
 * must be synced before the rename makes them visible.
 */
#include "net/media_placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/util.h"
#include "net/security.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagedPrefix = ".vexor-upload-";
constexpr std::string_view kStagedSuffix = ".part";
constexpr std::size_t kStagedIdLength = 64;
constexpr int kLastNumberedCandidate = 99999;
// A name taken behind the server's back between the choice and the rename
// makes it choose again; this bounds the retries.
constexpr int kPlacementAttempts = 8;

bool name_is_free(const fs::path& candidate) {
    // With an error code the call does not throw; a failed examination gives file_type::none,
    // which is not not_found, so the name counts as taken.
    std::error_code ec;
    return fs::symlink_status(candidate, ec).type() == fs::file_type::not_found;
}

// Must be called straight after the failing system call, before another call can change errno.
std::error_code errno_code() {
    return {errno, std::generic_category()};
}

// A rename that never replaces. Some file systems (FUSE, older network
// mounts) refuse the no-replace flag; a hard link does the same job there,
// and where even that is missing (FAT) the name was chosen free under the
// lock, so a plain rename is the last resort.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (util::rename_exclusive(from, to, ec)) return true;
    // Only a refused flag leads to the fallbacks. Other errors, file_exists among them, go back to
    // the caller, which chooses another name on that one.
    if (ec != std::errc::invalid_argument && ec != std::errc::function_not_supported) return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        // ec still holds the refusal of the first attempt.
        ec.clear();
        return true;
    }
    ec = errno_code();
    if (ec != std::errc::operation_not_permitted && ec != std::errc::operation_not_supported) return false;
    // A plain rename would replace an existing file, so the name is tested once more; file_exists
    // makes place_new_media_file choose again.
    if (!name_is_free(to)) {
        ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    ec.clear();
    fs::rename(from, to, ec);
    return !ec;
}

}  // namespace

fs::path unused_media_path(const fs::path& folder, const fs::path& name) {
    fs::path candidate = folder / name;
    if (name_is_free(candidate)) return candidate;
    // Only the last extension is split off: a taken "take.tar.gz" leads to "take.tar (2).gz".
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    for (int n = 2; n <= kLastNumberedCandidate; ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (name_is_free(candidate)) return candidate;
    }
    throw std::runtime_error("could not choose an unused media filename");
}

std::string staged_upload_name(std::string_view id) {
    std::string name(kStagedPrefix);
    name.append(id).append(kStagedSuffix);
    return name;
}

std::string staged_upload_id(std::string_view name) {
    // The exact length, 14 + 64 + 5 = 83, keeps prefix and suffix from overlapping and makes the
    // substr below cover the id and nothing else.
    if (name.size() != kStagedPrefix.size() + kStagedIdLength + kStagedSuffix.size()) return {};
    if (!name.starts_with(kStagedPrefix) || !name.ends_with(kStagedSuffix)) return {};
    const std::string_view id = name.substr(kStagedPrefix.size(), kStagedIdLength);
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return std::string(id);
}

ScopedFileRemoval::~ScopedFileRemoval() {
    // The path is empty once released or moved from, so one object at most removes the file.
    if (path_.empty()) return;
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(path_, ec);
}

StagedFile StagedFile::create(const fs::path& folder) {
    fs::path path = folder / staged_upload_name(security::random_hex_token(32));
    // O_EXCL fails if the name exists, even as a link, so no other file is opened or truncated.
    // The mode is narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno_code(), "cannot create " + path.string());
    return StagedFile(std::move(path), core::UniqueFd(fd));
}

std::error_code StagedFile::write(std::string_view data) {
    if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
    return core::write_all(fd_.get(), data.data(), data.size());
}

std::error_code StagedFile::sync_and_close() {
    return core::sync_and_close(fd_);
}

fs::path StagedFile::place(const fs::path& folder, const fs::path& name, std::error_code& ec) {
    fs::path target = place_new_media_file(path(), folder, name, ec);
    // An empty target means nothing was renamed, so the removal stays armed for the staged file.
    // After success path() is empty.
    if (!target.empty()) removal_.release();
    return target;
}

fs::path place_new_media_file(const fs::path& staged, const fs::path& folder, const fs::path& name,
                              std::error_code& ec) {
    for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
        const fs::path target = unused_media_path(folder, name);
        if (rename_no_replace(staged, target, ec)) {
            // The entry is what publishes the file: make it survive a power cut.
            util::sync_directory(folder);
            return target;
        }
        if (ec != std::errc::file_exists) return {};
    }
    // Every attempt lost its name to another file; ec still says file_exists.
    return {};
}

std::error_code sync_file(const fs::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_code();
    return core::sync_and_close(fd);
}

}  // namespace tavrosen::net
