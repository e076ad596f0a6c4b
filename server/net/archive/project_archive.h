#pragma once

// Project archives (".vexorpack", legacy ".tva"): ZIP files holding a
// project folder with its project file at the root. Both operations run on
// the caller's thread, take no lock and touch no shared state; callers hold
// the media-import lock around them.
//
// Beside this header: archive_walk (what an export packs), archive_writer
// (the export), archive_plan (an import's checks of the archive's bytes),
// archive_extract, imported_project (the project file an import finds),
// archive_import (staging and publishing) and import_journal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/archive/zip_directory.h"

namespace tavrosen::net::project_archive {

// How an archive operation ended. Each kind is one answer a client can
// tell apart (the routes give each its own status).
enum class Outcome {
    Done,
    Invalid,           // the archive, the project or a path named is not acceptable
    DestinationTaken,  // the destination is not free (or stopped being free meanwhile)
    OverLimit,         // the archive is beyond what an import accepts (the maxima below)
    NoSpace,           // the expanded archive does not fit its file system
    Failed,            // the server could not do its own part: make, read, write or rename a file
};

// The outcome of an archive operation and the text a client is given.
struct OperationResult {
    Outcome outcome = Outcome::Failed;
    std::string error;  // empty when done

    bool ok() const { return outcome == Outcome::Done; }
};

struct ImportResult : OperationResult {
    // The imported project file inside the destination; empty on failure.
    std::filesystem::path project_path;
};

// What an import accepts (inclusive maxima). An export refuses what an
// import would refuse, so every archive written can be restored.
inline constexpr std::uint64_t kMaxArchiveBytes = 68719476736ull;  // 64 GiB
inline constexpr std::uint64_t kMaxEntries = 10000;
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
inline constexpr std::uint64_t kMaxEntryBytes = 8589934592ull;     // 8 GiB
inline constexpr std::uint64_t kMaxTotalBytes = 68719476736ull;    // 64 GiB
inline constexpr std::uint64_t kMaxCompressionRatio = 1000;
// The project file at an archive's root is parsed when it is imported: no
// show comes near this (5000 items are about 3 MB).
inline constexpr std::uint64_t kMaxProjectFileBytes = 64ull << 20;

// Packs the folder: the project file (which must lie directly in it) as the
// first entry under its own name, then every regular file below the folder
// under its relative path with '/' separators. Left out: unfinished uploads
// and exports (".vexor-upload-"/".vexor-export-" + 64 hex + ".part"), the
// archive being written, also_excluded (may be empty), and other ".vexor"
// and ".tavrosen" files at the root. Links are never followed. Entries of
// already compressed media are stored, the rest deflated at level 6. The
// archive is synced before this returns; on failure it is removed.
OperationResult export_project(const std::filesystem::path& folder, const std::filesystem::path& project_file,
                               const std::filesystem::path& archive, const std::filesystem::path& also_excluded);

// One entry of an archive as an import writes it.
struct EntryPlan {
    std::uint64_t index = 0;      // in the central directory (the ZIP library's index)
    std::string entry_path;       // normalised
    bool is_directory = false;
    std::uint64_t expanded_size = 0;
};

struct ImportPlan {
    zip::Directory directory;
    std::vector<EntryPlan> entries;  // directory order
    std::uint64_t total_expanded = 0;
};

// Every check of an import that the archive's bytes can answer, made before
// anything is written or parsed: the entry count; each name (its length, a
// NUL, control bytes, UTF-8, unsafe forms); links and special entries;
// sizes, ratios and the project file's size; duplicate paths; files as
// parents; entries that share bytes. Reads the archive (archive_size bytes)
// through read and touches no file.
OperationResult plan_import(std::uint64_t archive_size, const zip::ReadAt& read, ImportPlan& plan);

// Seams of an import, for tests; the defaults are the real ones.
struct ImportHooks {
    // Bytes available to this process in the folder's file system; nothing
    // when unknown (the import then goes on).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
    // Runs after extraction and conversion, just before publishing.
    std::function<void()> before_publish;
};

// Extracts the archive (its kind taken from naming's extension) into a
// private staging folder beside the destination under the limits above,
// checks for exactly one root project file, converts a legacy project into
// a new ".vexor" file, syncs, and publishes the folder at the destination
// with one exclusive rename. The destination must not exist or be an empty
// folder. On any refusal nothing stays behind and the destination is as it
// was. Throws only when the working folder or the random source fails.
ImportResult import_project(const std::filesystem::path& archive, const std::filesystem::path& naming,
                            const std::filesystem::path& destination, const ImportHooks& hooks = {});

// Where imports note the staging folders they make beside their
// destinations, so that an import killed part-way leaves nothing behind for
// good: a folder of the server's state directory, set once at start-up
// (nothing is noted while it is unset).
void set_import_journal(std::filesystem::path folder);

// At start-up: removes the staging folders that imports of processes now
// gone noted and never finished, and the archives staged for import in
// imports_staging (the multipart and chunked uploads) last changed before
// `started`. Logs what it removes; never fails.
void sweep_interrupted_imports(const std::filesystem::path& imports_staging,
                               std::filesystem::file_time_type started);

}  // namespace tavrosen::net::project_archive
