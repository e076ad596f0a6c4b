#pragma once

// How a new file enters the media folder: written under a staged name,
// synced, then renamed to a free name while the media-import lock is held.
// A file in the media folder is never replaced, and a reader never sees a
// half-written one under its final name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"

namespace tavrosen::net {

// The first free name in the folder: the name itself, then "stem (2).ext"
// up to "stem (99999).ext". Anything that exists under a name (a file, a
// folder, a dangling link) or cannot be examined makes it taken. Creates
// nothing; the caller holds the media-import lock until the file exists.
// Throws std::runtime_error "could not choose an unused media filename".
std::filesystem::path unused_media_path(const std::filesystem::path& folder, const std::filesystem::path& name);

// ".vexor-upload-" + the 64-digit id + ".part".
std::string staged_upload_name(std::string_view id);
// The id of a staged name: exactly 64 lower-case hexadecimal digits between
// the prefix and ".part"; empty for any other name.
std::string staged_upload_id(std::string_view name);

// Renames the staged file to the first free name for `name` in the folder
// (never replacing anything, even a file made behind the server's back) and
// syncs the folder. The caller holds the media-import lock and has synced
// the file. Returns the new path, or an empty path and ec (the staged file
// then stays where it was). Throws as unused_media_path does.
std::filesystem::path place_new_media_file(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                           const std::filesystem::path& name, std::error_code& ec);

// fsync of a file that is already closed.
std::error_code sync_file(const std::filesystem::path& path);

// Deletes the file when it goes out of scope, unless released.
class ScopedFileRemoval {
public:
    explicit ScopedFileRemoval(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScopedFileRemoval();
    ScopedFileRemoval(ScopedFileRemoval&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScopedFileRemoval(const ScopedFileRemoval&) = delete;
    ScopedFileRemoval& operator=(const ScopedFileRemoval&) = delete;

    void release() { path_.clear(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A new file under a random staged name in a folder, removed on
// destruction unless it was placed.
class StagedFile {
public:
    // Creates the file exclusively; throws std::system_error when it cannot.
    static StagedFile create(const std::filesystem::path& folder);

    StagedFile(StagedFile&&) = default;
    StagedFile& operator=(StagedFile&&) = delete;

    const std::filesystem::path& path() const { return removal_.path(); }
    int fd() const { return fd_.get(); }

    std::error_code write(std::string_view data);
    // fsync and close: the bytes are on disk before the name is published.
    std::error_code sync_and_close();
    // place_new_media_file for this file, once synced; on failure it stays
    // staged (and goes with this object).
    std::filesystem::path place(const std::filesystem::path& folder, const std::filesystem::path& name,
                                std::error_code& ec);
    // Keeps the file where it is when this object goes.
    void keep() { removal_.release(); }

private:
    StagedFile(std::filesystem::path path, core::UniqueFd fd) : removal_(std::move(path)), fd_(std::move(fd)) {}
    ScopedFileRemoval removal_;
    core::UniqueFd fd_;
};

}  // namespace tavrosen::net
