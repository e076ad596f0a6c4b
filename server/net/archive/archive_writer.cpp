// The writer of an export: packs a show's folder into a new archive.

#include "net/archive/project_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "base/util.h"
#include "core/document/project_file_kind.h"
#include "net/archive/archive_detail.h"
#include "net/archive/archive_walk.h"
#include "net/security.h"

namespace tavrosen::net::project_archive {

namespace fs = std::filesystem;
using core::UniqueFd;
using detail::PackedFile;
using detail::ZipHandle;
using detail::collect_files;
using detail::refuse;
using detail::success;

namespace {

// Packs a project folder into a new zip and removes that zip again whenever a step after its
// creation fails. export_project checks its paths, creates the target, lists the files, and has
// check_importable refuse the list before libzip sees any of it. Each file is then queued as an
// entry, but its bytes are read only when the writer closes, so the closing loop has to cope with
// files that vanish in between. Once the zip is written it is read back to store entries that
// deflated too well, and it is synced last because that step may rewrite it.
bool is_gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Gone, or removed and made again, since the walk listed it.
bool is_remade(const struct stat& listed, const fs::path& path) {
    struct stat st {};
    // A failure other than ENOENT says nothing about the file's identity, so it does not count as
    // remade.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // An inode number can be reused right after a delete, so device and inode alone could match a
    // new file; the status-change time tells the two apart.
    return st.st_dev != listed.st_dev || st.st_ino != listed.st_ino ||
           st.st_ctim.tv_sec != listed.st_ctim.tv_sec || st.st_ctim.tv_nsec != listed.st_ctim.tv_nsec;
}

// Audio codecs, images and archives: deflate would spend time for nothing.
bool has_compressed_extension(const fs::path& path) {
    static const std::unordered_set<std::string> kCompressed = {
        ".mp3", ".mp2",  ".m4a", ".m4b",  ".aac", ".ogg",  ".oga", ".opus", ".flac", ".wma", ".wv",
        ".ape", ".mpc",  ".ac3", ".mp4",  ".m4v", ".mov",  ".mkv", ".webm", ".mpg",  ".mpeg", ".jpg",
        ".jpeg", ".png", ".gif", ".webp", ".heic", ".avif", ".zip", ".gz",  ".bz2",  ".xz",  ".zst",
        ".7z",  ".rar",  ".vexorpack", ".tva"};
    return kCompressed.count(util::lower_extension(path)) != 0;
}

// Whether a sample from the start of the file shrinks by less than 2% under
// a quick deflate: noise-like data is then stored too.
bool sample_is_incompressible(const fs::path& path) {
    constexpr std::size_t kSampleBytes = 256 * 1024;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> sample(kSampleBytes);
    in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
    const auto got = static_cast<uLong>(in.gcount());
    // A short read gives no verdict, and the caller then deflates.
    if (got < kSampleBytes) return false;
    z_stream stream{};
    // Negative window bits give raw deflate without a zlib header, the form zip entries hold;
    // level 1 keeps the probe cheap.
    if (deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // With a buffer of deflateBound's size, a single Z_FINISH call can take the whole sample, so
    // Z_STREAM_END is expected from it.
    std::vector<unsigned char> out(deflateBound(&stream, got));
    stream.next_in = reinterpret_cast<Bytef*>(sample.data());
    stream.avail_in = static_cast<uInt>(got);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    deflateEnd(&stream);
    // For the full 262144-byte sample the limit falls at 256901.12 bytes: an output of 256902 or
    // more means stored, 256901 or less means deflate.
    return rc == Z_STREAM_END && produced * 100 >= got * 98;
}

// Chooses stored or deflated, cheapest test first: size and extension need no read, and only files
// from 1 MiB up are opened for a sample. A smaller file without a listed extension is deflated
// unprobed.
std::int32_t compression_for(const PackedFile& file) {
    constexpr std::uint64_t kProbeFrom = 1024 * 1024;
    if (file.size == 0 || has_compressed_extension(file.source)) return ZIP_CM_STORE;
    if (file.size >= kProbeFrom && sample_is_incompressible(file.source)) return ZIP_CM_STORE;
    return ZIP_CM_DEFLATE;
}

// State handed to log_progress through libzip's void pointer. The last quarter logged carries over
// from one write to the next, so a repeated write does not log the same quarters again.
struct ProgressLog {
    std::string folder;
    int quarter = 0;
};

void log_progress(zip_t*, double fraction, void* state) {
    auto* progress = static_cast<ProgressLog*>(state);
    // Truncation turns a fraction of 0.6 into 2, logged as 50%. Quarters 0 and 4 are not logged,
    // which leaves at most three lines: 25, 50 and 75%.
    const int quarter = static_cast<int>(fraction * 4.0);
    if (quarter <= progress->quarter || quarter >= 4) return;
    progress->quarter = quarter;
    Logger::info("Project archive: packing '{}', {}% done", progress->folder, quarter * 25);
}

// Returns null when libzip cannot make the source. The caller owns the result until an archive
// accepts it.
zip_source_t* file_source(const PackedFile& file) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(file.source.c_str(), 0, -1, &error);  // -1: to the end
    zip_error_fini(&error);
    return source;
}

// The entry's index, or -1 (logged unless the file is gone since it was listed).
// With an index, that entry is given a new reader of its file instead: libzip
// keeps a reader that failed failed, so a write made again would fail on it
// again even with the file back.
zip_int64_t add_zip_file(zip_t* archive, const PackedFile& file, zip_int64_t replacing = -1) {
    zip_source_t* source = file_source(file);
    zip_int64_t index = -1;
    if (source != nullptr) {
        if (replacing < 0) {
            index = zip_file_add(archive, file.entry.c_str(), source, ZIP_FL_ENC_GUESS);
        } else if (zip_file_replace(archive, static_cast<zip_uint64_t>(replacing), source, 0) == 0) {
            index = replacing;
        }
        // libzip takes over the source only when the add or replace succeeds; after a failure it
        // still belongs to this function and would leak.
        if (index < 0) zip_source_free(source);
    }
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), compression_for(file), 6) != 0) {
        // Looked up after the failure, so a file that vanished during the call is not logged as an
        // error.
        if (!is_gone(file.source)) Logger::error("project archive: failed to add '{}'", file.entry);
        return -1;
    }
    return index;
}

// Refuses, naming the file, whatever an import would refuse.
OperationResult check_importable(const std::vector<PackedFile>& files) {
    if (files.size() > kMaxEntries) {
        // The index is in range because the list is longer than kMaxEntries; it names the first
        // file over the limit.
        return refuse(Outcome::Invalid, fmt::format("cannot archive '{}': the project holds more than {} files",
                                       files[kMaxEntries].relative, kMaxEntries));
    }
    std::unordered_map<std::string, const PackedFile*> names;
    names.reserve(files.size());
    std::uint64_t total = 0;
    for (const PackedFile& file : files) {
        if (file.entry.size() > kMaxEntryNameBytes) {
            return refuse(Outcome::Invalid, fmt::format("cannot archive '{}': the name is longer than {} bytes",
                                                        file.relative, kMaxEntryNameBytes));
        }
        if (file.entry.find(':') != std::string::npos) {
            return refuse(Outcome::Invalid,
                          fmt::format("cannot archive '{}': a name with ':' cannot be restored", file.relative));
        }
        const auto normal = security::normalize_archive_entry_path(file.entry);
        // A name that normalizing would alter would come back from an import under another path,
        // so only names it leaves unchanged pass.
        if (!normal || *normal != file.entry) {
            return refuse(Outcome::Invalid,
                          fmt::format("cannot archive '{}': the name cannot be restored", file.relative));
        }
        if (file.size > kMaxEntryBytes) {
            return refuse(
                Outcome::Invalid,
                fmt::format("cannot archive '{}': larger than the 8 GiB an archive entry may hold", file.relative));
        }
        // Cannot overflow: the file was just held to 8 GiB and the earlier sum to 64 GiB, so the
        // result is at most 72 GiB.
        total += file.size;
        if (total > kMaxTotalBytes) {
            return refuse(
                Outcome::Invalid,
                fmt::format("cannot archive '{}': the project exceeds the 64 GiB an archive may hold", file.relative));
        }
        // A file named 'a\b' and a file b in folder a both become the entry "a/b". The map keeps
        // the first, so the refusal can name both.
        auto [it, inserted] = names.emplace(file.entry, &file);
        if (!inserted) {
            return refuse(Outcome::Invalid,
                          fmt::format("cannot archive '{}': it collides with '{}' once '\\' becomes '/'", file.relative,
                                      it->second->relative));
        }
    }
    // A second pass, because a parent may come later in the walk than its child and the map must
    // be complete. For "a/b/c" it looks up "a" and then "a/b". Such a clash can arise when a file
    // 'a\b' lies beside a file 'a'.
    for (const PackedFile& file : files) {
        for (std::size_t slash = file.entry.find('/'); slash != std::string::npos;
             slash = file.entry.find('/', slash + 1)) {
            auto parent = names.find(file.entry.substr(0, slash));
            if (parent != names.end()) {
                return refuse(Outcome::Invalid, fmt::format("cannot archive '{}': '{}' is a file, not a folder",
                                                            file.relative, parent->second->relative));
            }
        }
    }
    return success();
}

// Deflate can reach about 1030:1 (a silent WAV, say), beyond what an import
// accepts: such entries are rewritten stored. Returns false when the
// archive cannot be read back or rewritten.
bool store_over_ratio_entries(const fs::path& archive_path, std::string& error) {
    std::vector<zip_uint64_t> offenders;
    {
        int code = 0;
        ZipHandle reader(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
        if (!reader) {
            error = "cannot read the archive back";
            return false;
        }
        const zip_int64_t count = zip_get_num_entries(reader.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            if (zip_stat_index(reader.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
                error = "cannot read the archive back";
                return false;
            }
            // The same test as in plan_entry, with the division guarding the product against
            // overflow. At a limit of 1000, an entry of 1030000 bytes packed into 1000 is over,
            // since 1000 * 1000 is less.
            if (st.size > 0 && st.comp_size <= UINT64_MAX / kMaxCompressionRatio &&
                st.size > st.comp_size * kMaxCompressionRatio) {
                offenders.push_back(static_cast<zip_uint64_t>(i));
            }
        }
    }
    // The reader's scope has ended by here, so the archive is not open twice when it is reopened
    // for writing.
    if (offenders.empty()) return true;
    int code = 0;
    ZipHandle writer(zip_open(archive_path.c_str(), 0, &code));
    if (!writer) {
        error = "cannot reopen the archive";
        return false;
    }
    for (zip_uint64_t index : offenders) {
        if (zip_set_file_compression(writer.get(), index, ZIP_CM_STORE, 0) != 0) {
            error = zip_strerror(writer.get());
            return false;
        }
    }
    // The entries were only marked as stored; closing is what rewrites the archive, so its result
    // decides.
    return writer.close(error);
}

// Opens the finished archive by path, since the writer has closed its own handle. A default error
// code means success, and a link in the archive's place is refused.
std::error_code sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {errno, std::generic_category()};
    return core::sync_and_close(fd);
}

}  // namespace

// Refusals before the archive is created leave its path untouched; later ones remove the file. Bad
// input and names that cannot be archived give Invalid, while trouble with the disk or libzip
// gives Failed.
OperationResult export_project(const fs::path& folder, const fs::path& project_file, const fs::path& archive,
                               const fs::path& also_excluded) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused as well.
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
        return refuse(Outcome::Invalid, "folderPath does not exist or is not a directory");
    }
    if (!fs::is_regular_file(fs::symlink_status(project_file, ec)) || ec ||
        !core::project_file::is_native_project(project_file)) {
        return refuse(Outcome::Invalid, "active project is not a canonical .vexor file");
    }
    // Both sides are made canonical before they are compared, so different spellings of one folder
    // still match.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return refuse(Outcome::Invalid, "cannot resolve folderPath");
    const fs::path project_parent = fs::canonical(project_file.parent_path(), ec);
    if (ec || project_parent != root) return refuse(Outcome::Invalid, "active project is not in folderPath");

    // Made here so that a folder that cannot take the archive is told apart
    // from a failure while packing (the writer itself creates nothing until
    // it finishes).
    {
        // Creating the file now also gives it an identity that collect_files can look up, which
        // keeps an archive placed inside the folder from being packed into itself.
        UniqueFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return refuse(Outcome::Failed, "failed to initialize archive");
    }
    const auto fail_packing = [&archive]() {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return refuse(Outcome::Failed, "failed to package archive");
    };

    std::vector<PackedFile> files;
    try {
        files = collect_files(root, project_file, archive, also_excluded);
    } catch (const std::exception& e) {
        Logger::error("project archive walk failed: {}", e.what());
        return fail_packing();
    }
    // This refusal is returned as it is, because it names the file at fault; fail_packing would
    // replace it with a general text.
    if (OperationResult check = check_importable(files); !check.ok()) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return check;
    }

    std::uint64_t total = 0;
    for (const PackedFile& file : files) total += file.size;
    Logger::info("Project archive: packing {} files ({} bytes) from '{}'", files.size(), total, root.string());

    int code = 0;
    ZipHandle writer(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!writer) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return refuse(Outcome::Failed, "failed to initialize archive");
    }
    // A file removed since the walk listed it (a cache file replaced, an
    // upload taken back) is gone from the show too: it is left out.
    std::vector<zip_int64_t> entries;
    entries.reserve(files.size());
    for (const PackedFile& file : files) {
        const zip_int64_t index = add_zip_file(writer.get(), file);
        if (index < 0 && !is_gone(file.source)) return fail_packing();
        // Runs parallel to files: entries[i] is the libzip index of files[i], or -1 once that file
        // is left out.
        entries.push_back(index);
    }
    ProgressLog progress{root.string(), 0};
    zip_register_progress_callback_with_state(writer.get(), 0.01, log_progress, nullptr, &progress);
    std::string error;
    // The files are read as the archive is written: one gone by then fails
    // the write, which is made again without it. A name removed and made
    // again meanwhile is read again, until the last write but one, which also
    // leaves out what is still being removed and made again.
    constexpr int kWrites = 8;
    // At most eight writes are made. After a failed eighth, the inner loop is skipped and nothing
    // can be dropped, so the check below it ends the export.
    for (int write = 1; !writer.try_close(error); ++write) {
        // Taken before the loop below works on the same writer, so that it still describes the
        // failed write.
        const bool went = writer.system_error() == ENOENT;
        const bool last_chance = write == kWrites - 1;
        bool dropped = false;
        for (std::size_t i = 0; write < kWrites && i < files.size(); ++i) {
            if (entries[i] < 0) continue;
            const bool gone = is_gone(files[i].source);
            // While a file is present its entry keeps its index and gets a fresh reader. After the
            // seventh failed write, a file remade since the walk is dropped instead.
            const zip_int64_t renewed =
                gone || (last_chance && is_remade(files[i].listed, files[i].source))
                    ? -1
                    : add_zip_file(writer.get(), files[i], entries[i]);
            if (renewed >= 0) continue;
            // The file is still there but could not be added again: a real failure, not a removal.
            if (!gone && !last_chance && !is_gone(files[i].source)) return fail_packing();
            // Deleting only marks the entry, so the other indices in entries stay valid.
            zip_delete(writer.get(), static_cast<zip_uint64_t>(entries[i]));
            entries[i] = -1;
            dropped = true;
            Logger::info("Project archive: '{}' {} while the archive was written; left out", files[i].relative,
                         gone ? "went" : "was removed and made again");
        }
        // With nothing dropped, another write makes sense only if a missing file caused the
        // failure, as it may be back by now. Any other error would repeat.
        if (!dropped && !(went && write < kWrites)) {
            Logger::error("project archive walk failed: {}", error);
            return fail_packing();
        }
    }
    if (!store_over_ratio_entries(archive, error)) {
        Logger::error("project archive walk failed: {}", error);
        return fail_packing();
    }
    if (const std::error_code sync = sync_file(archive)) {
        Logger::error("project archive walk failed: cannot sync the archive: {}", sync.message());
        return fail_packing();
    }
    return success();
}

}  // namespace tavrosen::net::project_archive
