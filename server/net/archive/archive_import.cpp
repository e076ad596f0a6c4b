// The import: a staging folder beside the destination, the extraction into
// it, and its publication at the destination.

#include "net/archive/project_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/util.h"
#include "core/document/project_file_kind.h"
#include "net/archive/archive_detail.h"
#include "net/archive/archive_extract.h"
#include "net/archive/import_journal.h"
#include "net/archive/imported_project.h"
#include "net/security.h"

namespace tavrosen::net::project_archive {

namespace fs = std::filesystem;
using core::UniqueFd;
using detail::JournalNote;
using detail::extract_zip_to;
using detail::find_root_project;
using detail::refuse;
using detail::success;

namespace {

struct DestinationState {
    bool exists = false;
    bool empty = false;
};

// Removes a whole tree when it goes, unless released.
class ScopedTreeRemoval {
public:
    explicit ScopedTreeRemoval(fs::path path) : path_(std::move(path)) {}
    ~ScopedTreeRemoval() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScopedTreeRemoval(const ScopedTreeRemoval&) = delete;
    ScopedTreeRemoval& operator=(const ScopedTreeRemoval&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

fs::path parent_or_working_folder(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::current_path();
}

// "/a/b/" names the folder b: without this its parent would be b itself.
fs::path without_trailing_separators(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

fs::path make_sibling_staging_path(const fs::path& target, std::string_view tag) {
    // Cut, on a character boundary, so that a destination with a long name
    // still has a staging name within the file system's limit.
    constexpr std::size_t kNameBytes = 100;
    std::string name = target.filename().empty() ? std::string("project") : target.filename().string();
    if (name.size() > kNameBytes) {
        std::size_t cut = kNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return parent_or_working_folder(target) /
           fmt::format(".{}.{}-{}.part", name, tag, security::random_hex_token(16));
}

// What a destination the client named tells of itself: a name too long for
// the file system, or a file where a folder must be, is the client's
// mistake (400); anything else the server's (500).
OperationResult destination_refusal(int error, std::string_view otherwise) {
    if (error == ENAMETOOLONG) return refuse(Outcome::Invalid, "extractPath is too long");
    if (error == ENOTDIR) return refuse(Outcome::Invalid, "extractPath lies under a file");
    return refuse(Outcome::Failed, std::string(otherwise));
}

OperationResult inspect_import_destination(const fs::path& destination, DestinationState& state) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            state = {false, false};
            return success();
        }
        return destination_refusal(errno, "cannot inspect extraction destination");
    }
    if (S_ISLNK(st.st_mode)) return refuse(Outcome::Invalid, "extractPath must not be a link or reparse point");
    if (!S_ISDIR(st.st_mode))
        return refuse(Outcome::DestinationTaken, "extractPath already exists and is not a directory");
    DIR* dir = ::opendir(destination.c_str());
    if (dir == nullptr) return refuse(Outcome::Failed, "cannot inspect extraction destination");
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    const bool failed = empty && errno != 0;
    ::closedir(dir);
    if (failed) return refuse(Outcome::Failed, "cannot inspect extraction destination");
    if (!empty) return refuse(Outcome::DestinationTaken, "extractPath must be empty");
    state = {true, true};
    return success();
}

bool is_empty_folder(const fs::path& path) {
    DestinationState state;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inspect_import_destination(path, state).ok();
}

// The umask, read without changing it (umask() itself would race other threads).
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

// The staging folder becomes the destination by one exclusive rename; an
// empty destination folder is moved aside first and removed afterwards.
OperationResult reserve_and_publish(const fs::path& staging, const fs::path& destination) {
    DestinationState state;
    if (OperationResult inspected = inspect_import_destination(destination, state); !inspected.ok()) return inspected;
    std::error_code ec;
    if (!state.exists) {
        if (util::rename_exclusive(staging, destination, ec)) return success();
        if (ec.value() == EEXIST) return refuse(Outcome::DestinationTaken, "extractPath became unavailable");
        return refuse(Outcome::Failed, "failed to publish imported project");
    }
    const fs::path aside = make_sibling_staging_path(destination, "empty");
    if (!util::rename_exclusive(destination, aside, ec))
        return refuse(Outcome::DestinationTaken, "extractPath became unavailable");
    std::error_code ignored;
    if (!is_empty_folder(aside)) {
        util::rename_exclusive(aside, destination, ignored);
        return refuse(Outcome::DestinationTaken, "extractPath changed during import");
    }
    if (!util::rename_exclusive(staging, destination, ec)) {
        util::rename_exclusive(aside, destination, ignored);
        if (ec.value() == EEXIST) return refuse(Outcome::DestinationTaken, "extractPath became unavailable");
        return refuse(Outcome::Failed, "failed to publish imported project");
    }
    if (is_empty_folder(aside)) fs::remove(aside, ignored);
    return success();
}

// Extracted data and folder entries reach the disk before the name is
// published: one file-system sync covers every file and folder written.
OperationResult sync_staging(const fs::path& staging, mode_t published_mode) {
    UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), published_mode) != 0 || ::syncfs(fd.get()) != 0) {
        return refuse(Outcome::Failed, "failed to publish imported project");
    }
    return success();
}

// The folders an import made for its destination's parent: removed again,
// deepest first and only while empty, unless the import was published.
class CreatedParents {
public:
    CreatedParents() = default;
    ~CreatedParents() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    }
    CreatedParents(const CreatedParents&) = delete;
    CreatedParents& operator=(const CreatedParents&) = delete;

    // Every missing folder of the path, made one by one.
    OperationResult make(const fs::path& path) {
        fs::path prefix;
        for (const fs::path& part : path) {
            prefix /= part;
            struct stat st {};
            if (::stat(prefix.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return refuse(Outcome::Invalid, "extractPath lies under a file");
                continue;
            }
            if (errno != ENOENT) return destination_refusal(errno, "cannot create extraction parent");
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                if (errno == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                return destination_refusal(errno, "cannot create extraction parent");
            }
            made_.push_back(prefix);
        }
        return success();
    }
    void release() { made_.clear(); }

private:
    std::vector<fs::path> made_;
};

ImportResult with_path(OperationResult result, fs::path project_path = {}) {
    ImportResult out;
    static_cast<OperationResult&>(out) = std::move(result);
    out.project_path = std::move(project_path);
    return out;
}

}  // namespace

ImportResult import_project(const fs::path& archive, const fs::path& naming, const fs::path& requested_destination,
                            const ImportHooks& hooks) {
    const auto kind = core::project_file::archive_kind(naming);
    if (!kind) return with_path(refuse(Outcome::Invalid, "archive filename must use .vexorpack or .tva"));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(archive, ec)) || ec) {
        return with_path(refuse(Outcome::Invalid, "archive does not exist"));
    }
    if (requested_destination.empty()) return with_path(refuse(Outcome::Invalid, "extractPath must not be empty"));
    const fs::path destination = without_trailing_separators(requested_destination);

    DestinationState state;
    if (OperationResult inspected = inspect_import_destination(destination, state); !inspected.ok()) {
        return with_path(std::move(inspected));
    }
    const fs::path parent = parent_or_working_folder(destination);
    CreatedParents parents;
    if (OperationResult made = parents.make(parent); !made.ok()) return with_path(std::move(made));
    // The published folder keeps the mode of the empty folder it replaces;
    // a new one gets the usual mode. Until then only this user can enter it.
    mode_t published_mode = 0777 & ~process_umask();
    if (state.exists) {
        struct stat st {};
        if (::stat(destination.c_str(), &st) == 0) published_mode = st.st_mode & 07777;
    }

    fs::path staging;
    std::optional<JournalNote> note;
    for (int attempt = 0; attempt < 100 && staging.empty(); ++attempt) {
        const fs::path candidate = make_sibling_staging_path(destination, "import");
        // Noted first: a kill at any moment after the folder exists leaves a
        // note that the next start follows.
        note.emplace(candidate);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            staging = candidate;
        } else if (errno != EEXIST) {
            return with_path(refuse(Outcome::Failed, "cannot create import staging directory"));
        }
    }
    if (staging.empty()) return with_path(refuse(Outcome::Failed, "cannot reserve import staging directory"));
    ScopedTreeRemoval staging_removal(staging);

    if (OperationResult extracted = extract_zip_to(archive, staging, hooks); !extracted.ok()) {
        return with_path(std::move(extracted));
    }
    fs::path project;
    if (OperationResult found = find_root_project(staging, *kind, destination, project); !found.ok()) {
        return with_path(std::move(found));
    }
    if (OperationResult synced = sync_staging(staging, published_mode); !synced.ok())
        return with_path(std::move(synced));
    if (hooks.before_publish) hooks.before_publish();
    if (OperationResult published = reserve_and_publish(staging, destination); !published.ok()) {
        return with_path(std::move(published));
    }
    staging_removal.release();
    parents.release();
    util::sync_directory(parent);
    return with_path(success(), destination / project.filename());
}

}  // namespace tavrosen::net::project_archive
