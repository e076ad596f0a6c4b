// The extraction of an import: the planned entries written below the
// staging folder, nothing else.

#include "net/archive/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "net/archive/archive_detail.h"
#include "net/security.h"

namespace tavrosen::net::project_archive::detail {

namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

// Folders below the extraction root, opened and created through handles
// that never follow a link, so nothing swapped in during the extraction can
// redirect a write.
class FolderHandles {
public:
    // The root handle is borrowed: the caller keeps it open for as long as this object is used.
    explicit FolderHandles(int root) : root_(root) {}

    // The handle of the folder at the normalised relative path ("" is the
    // root), creating missing parts; -1 with the refusal set otherwise.
    int open(const std::string& relative, std::string_view create_failure, OperationResult& refusal) {
        // The returned handle stays owned by this object or by the root's owner. Callers must not
        // close it, and a later call for another folder may close it.
        if (relative.empty()) return root_;
        if (cached_ && relative == cached_path_) return cached_.get();
        UniqueFd current;
        std::size_t start = 0;
        // A folder below the cached one starts from there: with "a/b" cached, "a/b/c" opens only
        // "c". The slash test keeps "a/bc" from passing as a child of "a/b".
        if (cached_ && relative.size() > cached_path_.size() && relative.starts_with(cached_path_) &&
            relative[cached_path_.size()] == '/') {
            // The walk replaces current at each step, so it works on a duplicate. cached_ and
            // cached_path_ then still match if a later component fails.
            current = UniqueFd(::dup(cached_.get()));
            start = cached_path_.size() + 1;
            if (!current) {
                refusal = refuse(Outcome::Failed, std::string(create_failure));
                return -1;
            }
        }
        // For "a/b" the parts are "a" (start 0) and "b" (start 2); start then becomes 4, past the
        // size of 3, and the loop ends. A trailing slash would yield an empty part, hence the need
        // for a normalised path.
        while (start <= relative.size()) {
            std::size_t slash = relative.find('/', start);
            if (slash == std::string::npos) slash = relative.size();
            const std::string part = relative.substr(start, slash - start);
            const int at = current ? current.get() : root_;
            UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno == ENOENT) {
                // EEXIST means the name appeared since the first open. The second open decides
                // whether it is a real folder, under the same flags.
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    refusal = refuse(Outcome::Failed, std::string(create_failure));
                    return -1;
                }
                next = UniqueFd(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) {
                struct stat st {};
                if (errno != ELOOP && errno != ENOTDIR) {
                    refusal = refuse(Outcome::Failed, std::string(create_failure));
                } else if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    refusal = refuse(Outcome::Invalid, "archive destination contains a link or reparse point");
                } else {
                    refusal = refuse(Outcome::Invalid, "archive would overwrite an existing path");
                }
                return -1;
            }
            current = std::move(next);
            start = slash + 1;
        }
        cached_ = std::move(current);
        cached_path_ = relative;
        return cached_.get();
    }

private:
    int root_;
    std::string cached_path_;
    UniqueFd cached_;
};

std::optional<std::uint64_t> default_available_space(const fs::path& folder) {
    struct statvfs vfs {};
    // No value means the space is unknown, and extract_zip_to() then goes ahead without the space
    // check.
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Streams one entry into a new file, accepting exactly the planned bytes.
OperationResult write_entry(zip_t* archive, const EntryPlan& plan, int folder, const std::string& leaf,
                            std::vector<char>& buffer, std::vector<fs::path>& written, const fs::path& root) {
    // O_EXCL|O_NOFOLLOW: nothing that exists under the name, a link
    // included, is ever opened; the archive's modes are never applied.
    UniqueFd out(::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
        if (errno == EEXIST || errno == ELOOP)
            return refuse(Outcome::Invalid, "archive would overwrite an existing path");
        return refuse(Outcome::Failed, "cannot create extracted file");
    }
    // Recorded only once this call has created the file, so the clean-up also catches a
    // half-written one but never removes a file that was there before.
    written.push_back(root / plan.entry_path);

    zip_file_t* entry = zip_fopen_index(archive, plan.index, 0);
    if (entry == nullptr) return refuse(Outcome::Invalid, "archive entry data is invalid");
    std::uint64_t count = 0;
    bool data_ok = true;
    std::error_code write_error;
    for (;;) {
        const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
        if (got < 0) {
            data_ok = false;
            break;
        }
        if (got == 0) break;
        // count never exceeds expanded_size, so the subtraction cannot wrap. With 10 bytes planned
        // and 8 written, a read of 3 is refused before any of it reaches the file.
        if (static_cast<std::uint64_t>(got) > plan.expanded_size - count) {
            data_ok = false;
            break;
        }
        if ((write_error = core::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)))) break;
        count += static_cast<std::uint64_t>(got);
    }
    if (zip_fclose(entry) != 0) data_ok = false;
    // A full disk is the server's problem, not a fault of the archive.
    if (write_error) {
        if (write_error.value() == ENOSPC || write_error.value() == EDQUOT) {
            return refuse(Outcome::NoSpace, "insufficient space for expanded archive");
        }
        return refuse(Outcome::Failed, "cannot write extracted file");
    }
    if (!data_ok || count != plan.expanded_size) return refuse(Outcome::Invalid, "archive entry data is invalid");
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != plan.expanded_size) {
        return refuse(Outcome::Invalid, "extracted file failed validation");
    }
    // Closing can report a write failure that the earlier calls did not, so the entry counts as
    // written only after it.
    if (out.close()) return refuse(Outcome::Failed, "cannot write extracted file");
    return success();
}

// The ZIP library reads the same directory as the planner, or the archive
// is refused: what was judged is what gets written.
OperationResult matches_plan(zip_t* reader, const ImportPlan& plan) {
    const zip_int64_t count = zip_get_num_entries(reader, 0);
    // With equal counts, each planned index that is valid in the planner's directory is valid in
    // the reader's too.
    if (count < 0 || static_cast<std::uint64_t>(count) != plan.entries.size()) {
        return refuse(Outcome::Invalid, "invalid archive directory");
    }
    for (const EntryPlan& entry : plan.entries) {
        const zip::DirectoryEntry& raw = plan.directory.entries[entry.index];
        zip_stat_t st;
        zip_stat_init(&st);
        // Raw names are compared as stored, without the library converting their encoding. A size
        // counts only when its valid bit says the library filled it in.
        if (zip_stat_index(reader, entry.index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
            (st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.size != raw.size || st.comp_size != raw.compressed_size) {
            return refuse(Outcome::Invalid, "invalid archive directory");
        }
        const char* name = zip_get_name(reader, entry.index, ZIP_FL_ENC_RAW);
        if (name == nullptr || raw.name != name) return refuse(Outcome::Invalid, "invalid archive directory");
    }
    return success();
}

}  // namespace

OperationResult extract_zip_to(const fs::path& archive_path, const fs::path& extraction_root,
                               const ImportHooks& hooks) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    // Testing the open handle rather than the path ties the type and size to the very file that is
    // planned and extracted.
    UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat archive_st {};
    if (!archive_fd || ::fstat(archive_fd.get(), &archive_st) != 0 || !S_ISREG(archive_st.st_mode)) {
        return refuse(Outcome::Invalid, "cannot read archive");
    }
    if (static_cast<std::uint64_t>(archive_st.st_size) > kMaxArchiveBytes) {
        return refuse(Outcome::OverLimit, "archive exceeds compressed-size limit");
    }
    ImportPlan plan;
    if (OperationResult planned =
            plan_import(static_cast<std::uint64_t>(archive_st.st_size), zip::file_reader(archive_fd.get()), plan);
        !planned.ok()) {
        if (planned.error == "invalid archive") {
            Logger::warn("project archive: invalid ZIP '{}'", archive_path.string());
        }
        return planned;
    }

    std::error_code ec;
    fs::create_directories(extraction_root, ec);
    if (ec) return refuse(Outcome::Failed, "cannot create extraction directory");
    // Resolved only after the folder exists, since canonical() fails on a missing path. The
    // containment checks and the clean-up paths all build on this resolved root.
    const fs::path root = fs::canonical(extraction_root, ec);
    if (ec) return refuse(Outcome::Failed, "cannot resolve extraction directory");
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return refuse(Outcome::Failed, "cannot resolve extraction directory");
    // Every entry is checked before the first is written, so one bad path refuses the archive with
    // no file extracted.
    for (const EntryPlan& entry : plan.entries) {
        if (!security::canonical_path_is_within(root, root / entry.entry_path)) {
            return refuse(Outcome::Invalid, "archive entry escapes extraction directory");
        }
    }
    // A hook, when set, replaces the file-system query. Space exactly equal to the planned total
    // is accepted.
    const auto available = hooks.available_space ? hooks.available_space(root) : default_available_space(root);
    if (available && *available < plan.total_expanded)
        return refuse(Outcome::NoSpace, "insufficient space for expanded archive");

    int code = 0;
    // Opens the same descriptor the plan was read from, not the path again. If this fails,
    // archive_fd still owns the descriptor and closes it.
    ZipHandle reader(zip_fdopen(archive_fd.get(), 0, &code));
    if (!reader) {
        Logger::warn("project archive: invalid ZIP '{}'", archive_path.string());
        return refuse(Outcome::Invalid, "invalid archive");
    }
    // Without the release both owners would close the same descriptor number, which may by then
    // belong to another file.
    archive_fd.release();  // the reader owns it now
    if (OperationResult same = matches_plan(reader.get(), plan); !same.ok()) return same;

    FolderHandles folders(root_fd.get());
    std::vector<fs::path> written;
    std::vector<char> buffer(1 << 20);
    OperationResult result = success();
    for (const EntryPlan& entry : plan.entries) {
        if (entry.is_directory) {
            // Directory entries are made even when no file lies in them, so empty folders survive.
            // On failure open() has already put the refusal in result.
            if (folders.open(entry.entry_path, "cannot create archive directory", result) < 0) break;
            continue;
        }
        // "a/b.txt" splits into parent "a" and leaf "b.txt"; a plain "b.txt" has an empty parent,
        // which open() answers with the root handle.
        const std::size_t slash = entry.entry_path.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : entry.entry_path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? entry.entry_path : entry.entry_path.substr(slash + 1);
        const int folder = folders.open(parent, "cannot create archive parent directory", result);
        if (folder < 0) break;
        result = write_entry(reader.get(), entry, folder, leaf, buffer, written, root);
        if (!result.ok()) break;
    }
    // Only files are removed here; folders made on the way stay for the caller, as
    // import_project() does by removing its whole staging tree. Removal errors are dropped so that
    // the first refusal is the one returned.
    if (!result.ok()) {
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);
        }
    }
    return result;
}

}  // namespace tavrosen::net::project_archive::detail
