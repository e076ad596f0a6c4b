#pragma once

// Project archives (".vexorpack", legacy ".tva"): ZIP files holding a
// project folder with its project file at the root. Both operations run on
// the caller's thread, take no lock and touch no shared state; callers hold
// the media-import lock around them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrosen::net::project_archive {

// The outcome of an archive operation; routes answer status and error as
// they stand.
struct OperationResult {
    bool ok = false;
    std::int32_t status = 500;  // the HTTP status (200 on success)
    std::string error;          // empty on success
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

}  // namespace tavrosen::net::project_archive
