#include "net/archive/project_archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>
#include <zlib.h>

#include "base/logger.h"
#include "base/path_text.h"
#include "base/util.h"
#include "core/document/json_depth.h"
#include "core/document/legacy_import.h"
#include "core/document/prepared_document.h"
#include "core/document/project_file_kind.h"
#include "base/unique_fd.h"
#include "net/security.h"

namespace tavrosen::net::project_archive {

namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

OperationResult refuse(std::int32_t status, std::string error) {
    return OperationResult{false, status, std::move(error)};
}

OperationResult success() {
    return OperationResult{true, 200, {}};
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// prefix + 64 lower-case hex digits + ".part": an unfinished upload or export.
bool is_unfinished_transfer_name(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() != prefix.size() + 64 + kSuffix.size()) return false;
    return name.starts_with(prefix) && name.ends_with(kSuffix) && is_lower_hex(name.substr(prefix.size(), 64));
}

// ---------------------------------------------------------------- export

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

bool is_gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Gone, or removed and made again, since the walk listed it.
bool is_remade(const struct stat& listed, const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return st.st_dev != listed.st_dev || st.st_ino != listed.st_ino ||
           st.st_ctim.tv_sec != listed.st_ctim.tv_sec || st.st_ctim.tv_nsec != listed.st_ctim.tv_nsec;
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

struct PackedFile {
    fs::path source;
    std::string relative;  // as found on disk, for error texts
    std::string entry;     // the entry name ('\' turned into '/')
    std::uint64_t size = 0;
    struct stat listed {};  // as the walk found it
};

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
    if (got < kSampleBytes) return false;
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> out(deflateBound(&stream, got));
    stream.next_in = reinterpret_cast<Bytef*>(sample.data());
    stream.avail_in = static_cast<uInt>(got);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    deflateEnd(&stream);
    return rc == Z_STREAM_END && produced * 100 >= got * 98;
}

std::int32_t compression_for(const PackedFile& file) {
    constexpr std::uint64_t kProbeFrom = 1024 * 1024;
    if (file.size == 0 || has_compressed_extension(file.source)) return ZIP_CM_STORE;
    if (file.size >= kProbeFrom && sample_is_incompressible(file.source)) return ZIP_CM_STORE;
    return ZIP_CM_DEFLATE;
}

// Owns an open libzip archive: discarded (nothing written) unless closed.
class ZipHandle {
public:
    ZipHandle() = default;
    explicit ZipHandle(zip_t* archive) : archive_(archive) {}
    ~ZipHandle() {
        if (archive_ != nullptr) zip_discard(archive_);
    }
    ZipHandle(const ZipHandle&) = delete;
    ZipHandle& operator=(const ZipHandle&) = delete;

    zip_t* get() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    // Writes the archive; on failure the error text is returned and the
    // archive stays open, unchanged.
    bool try_close(std::string& error) {
        if (zip_close(archive_) == 0) {
            archive_ = nullptr;
            return true;
        }
        error = zip_strerror(archive_);
        return false;
    }
    // The errno of the last failure, 0 when it was no system error.
    int system_error() const {
        zip_error_t* error = zip_get_error(archive_);
        return zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    }
    // The same, but a failure discards the archive.
    bool close(std::string& error) {
        zip_t* archive = std::exchange(archive_, nullptr);
        if (zip_close(archive) == 0) return true;
        error = zip_strerror(archive);
        zip_discard(archive);
        return false;
    }

private:
    zip_t* archive_ = nullptr;
};

struct ProgressLog {
    std::string folder;
    int quarter = 0;
};

void log_progress(zip_t*, double fraction, void* state) {
    auto* progress = static_cast<ProgressLog*>(state);
    const int quarter = static_cast<int>(fraction * 4.0);
    if (quarter <= progress->quarter || quarter >= 4) return;
    progress->quarter = quarter;
    Logger::info("Project archive: packing '{}', {}% done", progress->folder, quarter * 25);
}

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
        if (index < 0) zip_source_free(source);
    }
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), compression_for(file), 6) != 0) {
        if (!is_gone(file.source)) Logger::error("project archive: failed to add '{}'", file.entry);
        return -1;
    }
    return index;
}

// Refuses, naming the file, whatever an import would refuse.
OperationResult check_importable(const std::vector<PackedFile>& files) {
    if (files.size() > kMaxEntries) {
        return refuse(400, fmt::format("cannot archive '{}': the project holds more than {} files",
                                       files[kMaxEntries].relative, kMaxEntries));
    }
    std::unordered_map<std::string, const PackedFile*> names;
    names.reserve(files.size());
    std::uint64_t total = 0;
    for (const PackedFile& file : files) {
        if (file.entry.size() > kMaxEntryNameBytes) {
            return refuse(400, fmt::format("cannot archive '{}': the name is longer than {} bytes", file.relative,
                                           kMaxEntryNameBytes));
        }
        if (file.entry.find(':') != std::string::npos) {
            return refuse(400, fmt::format("cannot archive '{}': a name with ':' cannot be restored", file.relative));
        }
        const auto normal = security::normalize_archive_entry_path(file.entry);
        if (!normal || *normal != file.entry) {
            return refuse(400, fmt::format("cannot archive '{}': the name cannot be restored", file.relative));
        }
        if (file.size > kMaxEntryBytes) {
            return refuse(400, fmt::format("cannot archive '{}': larger than the 8 GiB an archive entry may hold",
                                           file.relative));
        }
        total += file.size;
        if (total > kMaxTotalBytes) {
            return refuse(400, fmt::format("cannot archive '{}': the project exceeds the 64 GiB an archive may hold",
                                           file.relative));
        }
        auto [it, inserted] = names.emplace(file.entry, &file);
        if (!inserted) {
            return refuse(400, fmt::format("cannot archive '{}': it collides with '{}' once '\\' becomes '/'",
                                           file.relative, it->second->relative));
        }
    }
    for (const PackedFile& file : files) {
        for (std::size_t slash = file.entry.find('/'); slash != std::string::npos;
             slash = file.entry.find('/', slash + 1)) {
            auto parent = names.find(file.entry.substr(0, slash));
            if (parent != names.end()) {
                return refuse(400, fmt::format("cannot archive '{}': '{}' is a file, not a folder", file.relative,
                                               parent->second->relative));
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
            if (st.size > 0 && st.comp_size <= UINT64_MAX / kMaxCompressionRatio &&
                st.size > st.comp_size * kMaxCompressionRatio) {
                offenders.push_back(static_cast<zip_uint64_t>(i));
            }
        }
    }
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
    return writer.close(error);
}

std::error_code sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {errno, std::generic_category()};
    return core::sync_and_close(fd);
}

// The walk: every regular file that goes into the archive, in walk order.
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

}  // namespace

OperationResult export_project(const fs::path& folder, const fs::path& project_file, const fs::path& archive,
                               const fs::path& also_excluded) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
        return refuse(400, "folderPath does not exist or is not a directory");
    }
    if (!fs::is_regular_file(fs::symlink_status(project_file, ec)) || ec ||
        !core::project_file::is_native_project(project_file)) {
        return refuse(400, "active project is not a canonical .vexor file");
    }
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return refuse(400, "cannot resolve folderPath");
    const fs::path project_parent = fs::canonical(project_file.parent_path(), ec);
    if (ec || project_parent != root) return refuse(400, "active project is not in folderPath");

    // Made here so that a folder that cannot take the archive is told apart
    // from a failure while packing (the writer itself creates nothing until
    // it finishes).
    {
        UniqueFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return refuse(500, "failed to initialize archive");
    }
    const auto fail_packing = [&archive]() {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return refuse(500, "failed to package archive");
    };

    std::vector<PackedFile> files;
    try {
        files = collect_files(root, project_file, archive, also_excluded);
    } catch (const std::exception& e) {
        Logger::error("project archive walk failed: {}", e.what());
        return fail_packing();
    }
    if (OperationResult check = check_importable(files); !check.ok) {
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
        return refuse(500, "failed to initialize archive");
    }
    // A file removed since the walk listed it (a cache file replaced, an
    // upload taken back) is gone from the show too: it is left out.
    std::vector<zip_int64_t> entries;
    entries.reserve(files.size());
    for (const PackedFile& file : files) {
        const zip_int64_t index = add_zip_file(writer.get(), file);
        if (index < 0 && !is_gone(file.source)) return fail_packing();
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
    for (int write = 1; !writer.try_close(error); ++write) {
        const bool went = writer.system_error() == ENOENT;
        const bool last_chance = write == kWrites - 1;
        bool dropped = false;
        for (std::size_t i = 0; write < kWrites && i < files.size(); ++i) {
            if (entries[i] < 0) continue;
            const bool gone = is_gone(files[i].source);
            const zip_int64_t renewed =
                gone || (last_chance && is_remade(files[i].listed, files[i].source))
                    ? -1
                    : add_zip_file(writer.get(), files[i], entries[i]);
            if (renewed >= 0) continue;
            if (!gone && !last_chance && !is_gone(files[i].source)) return fail_packing();
            zip_delete(writer.get(), static_cast<zip_uint64_t>(entries[i]));
            entries[i] = -1;
            dropped = true;
            Logger::info("Project archive: '{}' {} while the archive was written; left out", files[i].relative,
                         gone ? "went" : "was removed and made again");
        }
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

// ---------------------------------------------------------------- import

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
    if (error == ENAMETOOLONG) return refuse(400, "extractPath is too long");
    if (error == ENOTDIR) return refuse(400, "extractPath lies under a file");
    return refuse(500, std::string(otherwise));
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
    if (S_ISLNK(st.st_mode)) return refuse(400, "extractPath must not be a link or reparse point");
    if (!S_ISDIR(st.st_mode)) return refuse(409, "extractPath already exists and is not a directory");
    DIR* dir = ::opendir(destination.c_str());
    if (dir == nullptr) return refuse(500, "cannot inspect extraction destination");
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
    if (failed) return refuse(500, "cannot inspect extraction destination");
    if (!empty) return refuse(409, "extractPath must be empty");
    state = {true, true};
    return success();
}

bool is_empty_folder(const fs::path& path) {
    DestinationState state;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inspect_import_destination(path, state).ok;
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

// Folders below the extraction root, opened and created through handles
// that never follow a link, so nothing swapped in during the extraction can
// redirect a write.
class FolderHandles {
public:
    explicit FolderHandles(int root) : root_(root) {}

    // The handle of the folder at the normalised relative path ("" is the
    // root), creating missing parts; -1 with the refusal set otherwise.
    int open(const std::string& relative, std::string_view create_failure, OperationResult& refusal) {
        if (relative.empty()) return root_;
        if (cached_ && relative == cached_path_) return cached_.get();
        UniqueFd current;
        std::size_t start = 0;
        if (cached_ && relative.size() > cached_path_.size() && relative.starts_with(cached_path_) &&
            relative[cached_path_.size()] == '/') {
            current = UniqueFd(::dup(cached_.get()));
            start = cached_path_.size() + 1;
            if (!current) {
                refusal = refuse(500, std::string(create_failure));
                return -1;
            }
        }
        while (start <= relative.size()) {
            std::size_t slash = relative.find('/', start);
            if (slash == std::string::npos) slash = relative.size();
            const std::string part = relative.substr(start, slash - start);
            const int at = current ? current.get() : root_;
            UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno == ENOENT) {
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    refusal = refuse(500, std::string(create_failure));
                    return -1;
                }
                next = UniqueFd(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) {
                struct stat st {};
                if (errno != ELOOP && errno != ENOTDIR) {
                    refusal = refuse(500, std::string(create_failure));
                } else if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    refusal = refuse(400, "archive destination contains a link or reparse point");
                } else {
                    refusal = refuse(400, "archive would overwrite an existing path");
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
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Entries written on Unix carry their mode in the high half of the
// external attributes: only plain files and folders are extracted.
bool is_link_or_special(zip_uint8_t opsys, zip_uint32_t attributes, bool is_directory) {
    constexpr zip_uint32_t kReparsePoint = 0x400;
    if ((attributes & kReparsePoint) != 0) return true;
    // The high byte of "version made by": 3 (Unix) or 19 (macOS).
    if ((opsys & 0xEF) != 3) return false;
    const zip_uint32_t mode = attributes >> 16;
    const zip_uint32_t forbidden = is_directory ? (0x1000u | 0x2000u | 0x8000u) : (0x1000u | 0x2000u | 0x4000u);
    return (mode & forbidden) != 0;
}

// The refusal for what the directory reader found wrong.
OperationResult directory_refusal(zip::DirectoryFault fault) {
    switch (fault) {
    case zip::DirectoryFault::None: return success();
    case zip::DirectoryFault::NotZip: return refuse(400, "invalid archive");
    case zip::DirectoryFault::TooManyEntries: return refuse(413, "archive contains too many entries");
    case zip::DirectoryFault::BadDirectory: return refuse(400, "invalid archive directory");
    case zip::DirectoryFault::Overlap: return refuse(400, "archive entries overlap");
    }
    return refuse(400, "invalid archive directory");
}

// A project file at the archive's root: the one the import parses.
bool is_root_project_file(const std::string& entry_path) {
    if (entry_path.find('/') != std::string::npos) return false;
    const fs::path path(entry_path);
    return core::project_file::is_native_project(path) || core::project_file::is_legacy_project(path);
}

// The checks of one central record, in the order the refusals are given.
OperationResult plan_entry(const zip::DirectoryEntry& entry, std::uint64_t index, std::uint64_t& total,
                           EntryPlan& plan) {
    constexpr std::uint16_t kEncrypted = 0x0001;
    constexpr std::uint16_t kStrongEncryption = 0x0040;
    // Stored and deflated entries only: what every ZIP reader reads.
    const bool encrypted = (entry.flags & (kEncrypted | kStrongEncryption)) != 0;
    if (encrypted || (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)) {
        return refuse(400, "encrypted or unsupported archive entry");
    }
    const std::string& name = entry.name;
    if (name.empty() || name.size() > kMaxEntryNameBytes) return refuse(400, "invalid or overlong archive entry path");
    // A zero byte would end the name where the file is made; a name that is
    // not UTF-8 no route could ever name back.
    if (auto refused = path_text_refusal("archive entry path", name)) return refuse(400, std::move(*refused));
    const auto normal = security::normalize_archive_entry_path(name);
    if (!normal) return refuse(400, "unsafe archive entry path");

    constexpr std::uint32_t kDosFolder = 0x10;
    const bool is_directory =
        name.back() == '/' || name.back() == '\\' || (entry.external_attributes & kDosFolder) != 0;
    if (is_link_or_special(static_cast<zip_uint8_t>(entry.version_made_by >> 8), entry.external_attributes,
                           is_directory)) {
        return refuse(400, "archive contains a link or special entry");
    }
    if (!is_directory) {
        const std::uint64_t size = entry.size;
        if (size > kMaxEntryBytes) return refuse(413, "archive entry exceeds expanded-size limit");
        if (size > kMaxTotalBytes - total) return refuse(413, "archive exceeds total expanded-size limit");
        if (size > 0) {
            if (entry.compressed_size == 0) return refuse(413, "archive entry has an invalid compression ratio");
            if (entry.compressed_size <= UINT64_MAX / kMaxCompressionRatio &&
                size > entry.compressed_size * kMaxCompressionRatio) {
                return refuse(413, "archive entry exceeds compression-ratio limit");
            }
        }
        // Checked before the project is ever parsed: its size is what a
        // parse costs in memory.
        if (size > kMaxProjectFileBytes && is_root_project_file(*normal)) {
            return refuse(413, "archived project exceeds 64 MiB");
        }
        total += size;
    }
    plan = EntryPlan{index, *normal, is_directory, is_directory ? 0 : entry.size};
    return success();
}

}  // namespace

OperationResult plan_import(std::uint64_t archive_size, const zip::ReadAt& read, ImportPlan& plan) {
    plan = ImportPlan{};
    zip::DirectoryRead found = zip::read_directory(archive_size, read, kMaxEntries);
    if (found.fault != zip::DirectoryFault::None) return directory_refusal(found.fault);
    plan.directory = std::move(found.directory);
    const std::vector<zip::DirectoryEntry>& entries = plan.directory.entries;
    plan.entries.reserve(entries.size());
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EntryPlan entry;
        if (OperationResult planned = plan_entry(entries[i], i, plan.total_expanded, entry); !planned.ok) {
            return planned;
        }
        if (!seen.insert(entry.entry_path).second) return refuse(400, "archive contains duplicate paths");
        if (!entry.is_directory) files.insert(entry.entry_path);
        plan.entries.push_back(std::move(entry));
    }
    for (const EntryPlan& entry : plan.entries) {
        for (std::size_t slash = entry.entry_path.find('/'); slash != std::string::npos;
             slash = entry.entry_path.find('/', slash + 1)) {
            if (files.count(entry.entry_path.substr(0, slash)) != 0) {
                return refuse(400, "archive path has a file as its parent");
            }
        }
    }
    // With no byte expanded twice and each entry within the ratio, the
    // whole archive expands to at most 1000 times its size.
    return directory_refusal(zip::read_local_ranges(plan.directory, read));
}

namespace {

// Streams one entry into a new file, accepting exactly the planned bytes.
OperationResult write_entry(zip_t* archive, const EntryPlan& plan, int folder, const std::string& leaf,
                            std::vector<char>& buffer, std::vector<fs::path>& written, const fs::path& root) {
    // O_EXCL|O_NOFOLLOW: nothing that exists under the name, a link
    // included, is ever opened; the archive's modes are never applied.
    UniqueFd out(::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
        if (errno == EEXIST || errno == ELOOP) return refuse(400, "archive would overwrite an existing path");
        return refuse(500, "cannot create extracted file");
    }
    written.push_back(root / plan.entry_path);

    zip_file_t* entry = zip_fopen_index(archive, plan.index, 0);
    if (entry == nullptr) return refuse(400, "archive entry data is invalid");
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
            return refuse(507, "insufficient space for expanded archive");
        }
        return refuse(500, "cannot write extracted file");
    }
    if (!data_ok || count != plan.expanded_size) return refuse(400, "archive entry data is invalid");
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != plan.expanded_size) {
        return refuse(400, "extracted file failed validation");
    }
    if (out.close()) return refuse(500, "cannot write extracted file");
    return success();
}

// The ZIP library reads the same directory as the planner, or the archive
// is refused: what was judged is what gets written.
OperationResult matches_plan(zip_t* reader, const ImportPlan& plan) {
    const zip_int64_t count = zip_get_num_entries(reader, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != plan.entries.size()) {
        return refuse(400, "invalid archive directory");
    }
    for (const EntryPlan& entry : plan.entries) {
        const zip::DirectoryEntry& raw = plan.directory.entries[entry.index];
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(reader, entry.index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
            (st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.size != raw.size || st.comp_size != raw.compressed_size) {
            return refuse(400, "invalid archive directory");
        }
        const char* name = zip_get_name(reader, entry.index, ZIP_FL_ENC_RAW);
        if (name == nullptr || raw.name != name) return refuse(400, "invalid archive directory");
    }
    return success();
}

OperationResult extract_zip_to(const fs::path& archive_path, const fs::path& extraction_root,
                               const ImportHooks& hooks) {
    UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat archive_st {};
    if (!archive_fd || ::fstat(archive_fd.get(), &archive_st) != 0 || !S_ISREG(archive_st.st_mode)) {
        return refuse(400, "cannot read archive");
    }
    if (static_cast<std::uint64_t>(archive_st.st_size) > kMaxArchiveBytes) {
        return refuse(413, "archive exceeds compressed-size limit");
    }
    ImportPlan plan;
    if (OperationResult planned =
            plan_import(static_cast<std::uint64_t>(archive_st.st_size), zip::file_reader(archive_fd.get()), plan);
        !planned.ok) {
        if (planned.error == "invalid archive") {
            Logger::warn("project archive: invalid ZIP '{}'", archive_path.string());
        }
        return planned;
    }

    std::error_code ec;
    fs::create_directories(extraction_root, ec);
    if (ec) return refuse(500, "cannot create extraction directory");
    const fs::path root = fs::canonical(extraction_root, ec);
    if (ec) return refuse(500, "cannot resolve extraction directory");
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return refuse(500, "cannot resolve extraction directory");
    for (const EntryPlan& entry : plan.entries) {
        if (!security::canonical_path_is_within(root, root / entry.entry_path)) {
            return refuse(400, "archive entry escapes extraction directory");
        }
    }
    const auto available = hooks.available_space ? hooks.available_space(root) : default_available_space(root);
    if (available && *available < plan.total_expanded) return refuse(507, "insufficient space for expanded archive");

    int code = 0;
    ZipHandle reader(zip_fdopen(archive_fd.get(), 0, &code));
    if (!reader) {
        Logger::warn("project archive: invalid ZIP '{}'", archive_path.string());
        return refuse(400, "invalid archive");
    }
    archive_fd.release();  // the reader owns it now
    if (OperationResult same = matches_plan(reader.get(), plan); !same.ok) return same;

    FolderHandles folders(root_fd.get());
    std::vector<fs::path> written;
    std::vector<char> buffer(1 << 20);
    OperationResult result = success();
    for (const EntryPlan& entry : plan.entries) {
        if (entry.is_directory) {
            if (folders.open(entry.entry_path, "cannot create archive directory", result) < 0) break;
            continue;
        }
        const std::size_t slash = entry.entry_path.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : entry.entry_path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? entry.entry_path : entry.entry_path.substr(slash + 1);
        const int folder = folders.open(parent, "cannot create archive parent directory", result);
        if (folder < 0) break;
        result = write_entry(reader.get(), entry, folder, leaf, buffer, written, root);
        if (!result.ok) break;
    }
    if (!result.ok) {
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);
        }
    }
    return result;
}

// What the project's schema test reads of a document, built while the
// file streams through the parser: the top-level members (as nulls), and
// of each element of "items" whether it holds "uuid" and "type". A project
// file of 64 MiB costs a few MB here instead of a tree several times its
// size, and a document nested too deeply is refused on the way.
class ProjectSkeleton : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    const json& skeleton() const { return skeleton_; }
    bool too_deep() const { return too_deep_; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        if (!deeper()) return false;
        if (frames_.empty()) {
            skeleton_ = json::object();
            frames_.push_back(Frame::Top);
        } else if (frames_.back() == Frame::Items) {
            skeleton_["items"].push_back(json::object());
            frames_.push_back(Frame::Item);
        } else {
            frames_.push_back(Frame::Other);
        }
        return true;
    }
    bool key(string_t& name) override {
        if (frames_.back() == Frame::Top) {
            top_key_ = name;
            skeleton_[name] = nullptr;
        } else if (frames_.back() == Frame::Item && (name == "uuid" || name == "type")) {
            skeleton_["items"].back()[name] = nullptr;
        }
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!deeper()) return false;
        if (!frames_.empty() && frames_.back() == Frame::Top && top_key_ == "items") {
            skeleton_["items"] = json::array();
            frames_.push_back(Frame::Items);
        } else {
            if (!frames_.empty() && frames_.back() == Frame::Items) skeleton_["items"].push_back(nullptr);
            frames_.push_back(Frame::Other);
        }
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    enum class Frame { Top, Items, Item, Other };

    bool scalar() {
        if (!frames_.empty() && frames_.back() == Frame::Items) skeleton_["items"].push_back(nullptr);
        return true;
    }
    bool deeper() {
        if (frames_.size() < core::kMaxDocumentDepth) return true;
        too_deep_ = true;
        return false;
    }

    json skeleton_;
    std::vector<Frame> frames_;
    std::string top_key_;
    bool too_deep_ = false;
};

OperationResult validate_json_project(const fs::path& project) {
    std::ifstream in(project, std::ios::binary);
    if (!in) return refuse(400, "cannot open archived project");
    std::error_code ec;
    if (fs::file_size(project, ec) > kMaxProjectFileBytes && !ec) return refuse(413, "archived project exceeds 64 MiB");
    ProjectSkeleton skeleton;
    if (!nlohmann::json::sax_parse(in, &skeleton)) {
        if (skeleton.too_deep()) {
            return refuse(400,
                          fmt::format("archived project is nested deeper than {} levels", core::kMaxDocumentDepth));
        }
        return refuse(400, "archived project is not valid JSON");
    }
    if (!core::project_file::is_client_document(skeleton.skeleton())) {
        return refuse(400, "archived project has an unsupported schema");
    }
    return success();
}

// Gives the project file the name stem + ".vexor" (Show.VEXOR becomes
// Show.vexor) in two exclusive steps within the staging folder.
OperationResult canonicalize_project_name(const fs::path& staging, fs::path& project) {
    const std::string canonical_name =
        project.stem().string() + std::string(core::project_file::kNativeProjectExtension);
    if (project.filename() == canonical_name) return success();
    const fs::path intermediate = staging / fmt::format(".canonicalize-{}.part", security::random_hex_token(16));
    const fs::path target = staging / canonical_name;
    std::error_code ec;
    if (!util::rename_exclusive(project, intermediate, ec)) {
        return refuse(500, "cannot canonicalize archived project name");
    }
    if (!util::rename_exclusive(intermediate, target, ec)) {
        util::rename_exclusive(intermediate, project, ec);
        return refuse(500, "cannot canonicalize archived project name");
    }
    project = target;
    return success();
}

OperationResult convert_legacy_project(const fs::path& staging, const fs::path& legacy, const fs::path& destination,
                                       fs::path& project) {
    core::project_file::PreparedDocument prepared;
    std::string error;
    if (!core::project_file::read_legacy_project(legacy, prepared, error)) return refuse(400, error);
    prepared.document["folderPath"] = destination.string();
    const fs::path target =
        staging / (legacy.stem().string() + std::string(core::project_file::kNativeProjectExtension));
    std::error_code ec;
    if (!core::project_file::write_new_canonical_project(target, prepared.document, ec)) {
        const bool taken = ec.value() == EEXIST && ec.category() == std::generic_category();
        return refuse(taken ? 409 : 500, "cannot create canonical project from legacy archive");
    }
    if (!fs::remove(legacy, ec) || ec) return refuse(500, "cannot remove staged legacy project");
    project = target;
    return success();
}

OperationResult find_root_project(const fs::path& staging, core::project_file::ArchiveKind kind,
                                  const fs::path& destination, fs::path& project) {
    std::vector<fs::path> native;
    std::vector<fs::path> legacy;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(status)) continue;
        if (core::project_file::is_native_project(it->path())) native.push_back(it->path());
        if (core::project_file::is_legacy_project(it->path())) legacy.push_back(it->path());
    }
    if (ec) return refuse(500, "cannot inspect imported archive");
    if (kind == core::project_file::ArchiveKind::Native) {
        if (native.size() != 1 || !legacy.empty()) {
            return refuse(400, "native archive must contain exactly one root .vexor project");
        }
        project = native.front();
        if (OperationResult valid = validate_json_project(project); !valid.ok) return valid;
        return canonicalize_project_name(staging, project);
    }
    if (legacy.size() != 1 || !native.empty()) {
        return refuse(400, "legacy archive must contain exactly one root .tavrosen project");
    }
    return convert_legacy_project(staging, legacy.front(), destination, project);
}

// The staging folder becomes the destination by one exclusive rename; an
// empty destination folder is moved aside first and removed afterwards.
OperationResult reserve_and_publish(const fs::path& staging, const fs::path& destination) {
    DestinationState state;
    if (OperationResult inspected = inspect_import_destination(destination, state); !inspected.ok) return inspected;
    std::error_code ec;
    if (!state.exists) {
        if (util::rename_exclusive(staging, destination, ec)) return success();
        if (ec.value() == EEXIST) return refuse(409, "extractPath became unavailable");
        return refuse(500, "failed to publish imported project");
    }
    const fs::path aside = make_sibling_staging_path(destination, "empty");
    if (!util::rename_exclusive(destination, aside, ec)) return refuse(409, "extractPath became unavailable");
    std::error_code ignored;
    if (!is_empty_folder(aside)) {
        util::rename_exclusive(aside, destination, ignored);
        return refuse(409, "extractPath changed during import");
    }
    if (!util::rename_exclusive(staging, destination, ec)) {
        util::rename_exclusive(aside, destination, ignored);
        if (ec.value() == EEXIST) return refuse(409, "extractPath became unavailable");
        return refuse(500, "failed to publish imported project");
    }
    if (is_empty_folder(aside)) fs::remove(aside, ignored);
    return success();
}

// Extracted data and folder entries reach the disk before the name is
// published: one file-system sync covers every file and folder written.
OperationResult sync_staging(const fs::path& staging, mode_t published_mode) {
    UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), published_mode) != 0 || ::syncfs(fd.get()) != 0) {
        return refuse(500, "failed to publish imported project");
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
                if (!S_ISDIR(st.st_mode)) return refuse(400, "extractPath lies under a file");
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

// The import journal: one small file per staging folder in use, naming it,
// so that the start-up after a kill can find and remove it.
std::mutex g_journal_mutex;
fs::path g_journal_folder;

constexpr std::string_view kJournalSuffix = ".import";

class JournalNote {
public:
    explicit JournalNote(const fs::path& staging) {
        fs::path folder;
        {
            std::lock_guard lock(g_journal_mutex);
            folder = g_journal_folder;
        }
        if (folder.empty()) return;
        std::error_code ec;
        fs::create_directories(folder, ec);
        const fs::path note =
            folder / fmt::format("{}-{}{}", ::getpid(), security::random_hex_token(16), kJournalSuffix);
        const std::string text = fs::absolute(staging, ec).native() + "\n";
        UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (ec || !fd || core::write_all(fd.get(), text.data(), text.size()) || core::sync_and_close(fd)) {
            Logger::warn("Project archive: cannot note the import staging folder in '{}'", folder.string());
            ::unlink(note.c_str());
            return;
        }
        note_ = note;
    }
    ~JournalNote() {
        if (!note_.empty()) ::unlink(note_.c_str());
    }
    JournalNote(const JournalNote&) = delete;
    JournalNote& operator=(const JournalNote&) = delete;

private:
    fs::path note_;
};

// ".<name>.import-<32 hex>.part", as make_sibling_staging_path names them.
bool is_import_staging_name(std::string_view name) {
    constexpr std::string_view kTag = ".import-";
    constexpr std::string_view kSuffix = ".part";
    constexpr std::size_t kHex = 32;
    if (name.size() < 1 + kTag.size() + kHex + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view head = name.substr(0, name.size() - kSuffix.size());
    return head.substr(head.size() - kHex - kTag.size(), kTag.size()) == kTag &&
           is_lower_hex(head.substr(head.size() - kHex));
}

std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return bytes;
}

// The staging folder a note of a process now gone names, if it is still
// one: a real folder of this user under a staging name.
void sweep_noted_staging(const fs::path& note) {
    std::ifstream in(note);
    std::string text;
    std::getline(in, text);
    const fs::path staging(text);
    struct stat st {};
    if (!text.empty() && staging.is_absolute() && is_import_staging_name(staging.filename().native()) &&
        ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        const std::uint64_t bytes = tree_bytes(staging);
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) {
            Logger::warn("Project archive: cannot remove '{}', left by an interrupted import: {}", staging.string(),
                         ec.message());
            return;  // the note stays for the next start
        }
        Logger::info("Project archive: removed '{}' ({} bytes), left by an interrupted import", staging.string(),
                     bytes);
    }
    ::unlink(note.c_str());
}

// "<pid>-<32 hex>.import"; the pid, or nothing for another name.
std::optional<pid_t> note_owner(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || !name.ends_with(kJournalSuffix)) return std::nullopt;
    const std::string_view hex = name.substr(dash + 1, name.size() - dash - 1 - kJournalSuffix.size());
    if (hex.size() != 32 || !is_lower_hex(hex)) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A staged upload for import: "<64 hex>.part" (a form) or
// ".vexor-upload-<64 hex>.part" (a chunked upload).
bool is_staged_import_upload(std::string_view name) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix) && is_lower_hex(name.substr(0, 64))) return true;
    return is_unfinished_transfer_name(name, ".vexor-upload-");
}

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
    if (!kind) return with_path(refuse(400, "archive filename must use .vexorpack or .tva"));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(archive, ec)) || ec) {
        return with_path(refuse(400, "archive does not exist"));
    }
    if (requested_destination.empty()) return with_path(refuse(400, "extractPath must not be empty"));
    const fs::path destination = without_trailing_separators(requested_destination);

    DestinationState state;
    if (OperationResult inspected = inspect_import_destination(destination, state); !inspected.ok) {
        return with_path(std::move(inspected));
    }
    const fs::path parent = parent_or_working_folder(destination);
    CreatedParents parents;
    if (OperationResult made = parents.make(parent); !made.ok) return with_path(std::move(made));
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
            return with_path(refuse(500, "cannot create import staging directory"));
        }
    }
    if (staging.empty()) return with_path(refuse(500, "cannot reserve import staging directory"));
    ScopedTreeRemoval staging_removal(staging);

    if (OperationResult extracted = extract_zip_to(archive, staging, hooks); !extracted.ok) {
        return with_path(std::move(extracted));
    }
    fs::path project;
    if (OperationResult found = find_root_project(staging, *kind, destination, project); !found.ok) {
        return with_path(std::move(found));
    }
    if (OperationResult synced = sync_staging(staging, published_mode); !synced.ok) return with_path(std::move(synced));
    if (hooks.before_publish) hooks.before_publish();
    if (OperationResult published = reserve_and_publish(staging, destination); !published.ok) {
        return with_path(std::move(published));
    }
    staging_removal.release();
    parents.release();
    util::sync_directory(parent);
    return with_path(success(), destination / project.filename());
}

void set_import_journal(fs::path folder) {
    std::lock_guard lock(g_journal_mutex);
    g_journal_folder = std::move(folder);
}

void sweep_interrupted_imports(const fs::path& imports_staging, fs::file_time_type started) {
    fs::path journal;
    {
        std::lock_guard lock(g_journal_mutex);
        journal = g_journal_folder;
    }
    std::error_code ec;
    if (!journal.empty()) {
        for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = note_owner(it->path().filename().native());
            if (!owner) continue;
            // A note of a server still running is its import in progress.
            if (*owner != ::getpid() && (::kill(*owner, 0) == 0 || errno == EPERM)) continue;
            std::error_code time_ec;
            if (fs::last_write_time(it->path(), time_ec) >= started || time_ec) continue;
            sweep_noted_staging(it->path());
        }
    }
    if (imports_staging.empty()) return;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    ec.clear();
    for (fs::directory_iterator it(imports_staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_staged_import_upload(it->path().filename().native())) continue;
        struct stat st {};
        std::error_code time_ec;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (fs::last_write_time(it->path(), time_ec) >= started || time_ec) continue;
        if (::unlink(it->path().c_str()) != 0) continue;
        ++files;
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (files > 0) {
        Logger::info("Project archive: removed {} archives ({} bytes) staged for imports that never finished", files,
                     bytes);
    }
}

}  // namespace tavrosen::net::project_archive
