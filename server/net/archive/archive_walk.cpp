#include "net/archive/archive_walk.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/logger.h"
#include "base/path_text.h"
#include "core/document/project_file_kind.h"
#include "net/archive/archive_detail.h"

namespace tavrosen::net::project_archive::detail {

namespace fs = std::filesystem;

namespace {

// The temporaries of the durable writes into a show's folder, renamed away
// at any moment: a save's "<name>.vexor.tmp", and a backup's
// (".<name>.vexor.<16 hex>.tmp") or a waveform cache file's
// (".waveform-<16 hex>.tmp").
bool is_durable_write_temporary(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kTag = 16;
    if (!name.ends_with(kSuffix)) return false;
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    if (stem.ends_with(".vexor")) return true;
    if (!name.starts_with('.') || stem.size() <= kTag + 1) return false;
    const char mark = stem[stem.size() - kTag - 1];
    return (mark == '.' || mark == '-') && is_lower_hex(stem.substr(stem.size() - kTag));
}

// A file's identity; an empty one (the file could not be examined) equals nothing.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;

    static FileIdentity of(const fs::path& path) {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino};
    }
    bool same(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};

}  // namespace

std::vector<PackedFile> collect_files(const fs::path& root, const fs::path& project_file, const fs::path& archive,
                                      const fs::path& also_excluded) {
    const FileIdentity archive_id = FileIdentity::of(archive);
    const FileIdentity excluded_id = FileIdentity::of(also_excluded);
    const FileIdentity project_id = FileIdentity::of(project_file);
    const auto entry_name = [](std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    };
    std::vector<PackedFile> files;
    struct stat project_st {};
    const std::uint64_t project_size =
        ::stat(project_file.c_str(), &project_st) == 0 ? static_cast<std::uint64_t>(project_st.st_size) : 0;
    const std::string project_name = project_file.filename().string();
    files.push_back({project_file, project_name, entry_name(project_name), project_size, project_st});

    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& path = it->path();
        // By name first: an upload may finish or be cancelled between the
        // listing and the look at it.
        const std::string name = path.filename().string();
        if (is_unfinished_transfer_name(name, ".vexor-upload-")) continue;
        if (is_unfinished_transfer_name(name, ".vexor-export-")) continue;
        if (is_durable_write_temporary(name)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            throw fs::filesystem_error("cannot inspect project entry", path,
                                       std::error_code(errno, std::generic_category()));
        }
        // Links (to files or folders), sockets, pipes and devices stay out;
        // the iterator does not descend into links to folders.
        if (!S_ISREG(st.st_mode)) continue;
        if (archive_id.same(st) || excluded_id.same(st)) continue;
        if (project_id.same(st)) continue;
        const fs::path relative = path.lexically_relative(root);
        if (!relative.has_parent_path() &&
            (core::project_file::is_native_project(relative) || core::project_file::is_legacy_project(relative))) {
            continue;
        }
        // An import refuses such a name, and no route could name the file.
        if (path_text_refusal("name", relative.native())) {
            Logger::warn("Project archive: left out '{}': its name is not UTF-8 or holds a control character",
                         escaped_name(relative.native()));
            continue;
        }
        files.push_back({path, relative.string(), entry_name(relative.generic_string()),
                         static_cast<std::uint64_t>(st.st_size), st});
    }
    return files;
}

}  // namespace tavrosen::net::project_archive::detail
