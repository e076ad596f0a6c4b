#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrosen::net {

// One chunked upload in progress.
struct ChunkedUploadSession {
    std::filesystem::path temp_path;    // staging_dir / ".vexor-upload-<id>.part"
    std::filesystem::path staging_dir;  // the media folder, or the imports folder
    std::string filename;               // the client's name made safe
    std::filesystem::path extract_path; // project imports only
    std::uint64_t declared_size = 0;
    std::uint64_t received = 0;         // the only offset a chunk is accepted at
    std::chrono::steady_clock::time_point expires_at{};
    bool finalizing = false;
    bool project_import = false;
};

// One pending one-shot download of a temporary export.
struct DownloadToken {
    std::filesystem::path path;
    std::chrono::steady_clock::time_point expires_at{};
    bool claimed = false;
};

inline constexpr std::chrono::seconds kUploadSessionLifetime{3600};
inline constexpr std::chrono::seconds kOrphanExportAge{86400};

// Process-wide stores of the file transfers; they outlive the control
// server, whose stop empties them. Lock order: g_media_import_mutex before
// g_chunked_uploads_mutex; g_download_tokens_mutex is taken alone.
extern std::mutex g_download_tokens_mutex;
extern std::unordered_map<std::string, DownloadToken> g_download_tokens;
extern std::mutex g_chunked_uploads_mutex;
extern std::unordered_map<std::string, ChunkedUploadSession> g_chunked_uploads;
// Serialises every placement of a new media file and every archive import,
// export or legacy conversion.
extern std::mutex g_media_import_mutex;

// Drops every session (all) or the expired ones not being finished, and
// deletes their staged files; never fails.
void purge_chunked_uploads(bool all);
// Drops every token (all) or the expired ones, claimed or not, and deletes
// their files; never fails.
void purge_download_tokens(bool all);
// Deletes temporary exports a day old that no token holds; throws only
// when the system temporary folder cannot be determined.
void purge_orphan_export_files();
// The system temporary folder joined with "tavrosen-exports" (not created).
std::filesystem::path export_temp_root();
// 64 lower-case hexadecimal characters followed by ".vexorpack".
bool is_temp_export_name(std::string_view name);

}  // namespace tavrosen::net
