#include "net/transfer_stores.h"

#include <unordered_set>
#include <vector>

namespace tavrosen::net {

std::mutex g_download_tokens_mutex;
std::unordered_map<std::string, DownloadToken> g_download_tokens;
std::mutex g_chunked_uploads_mutex;
std::unordered_map<std::string, ChunkedUploadSession> g_chunked_uploads;
std::mutex g_media_import_mutex;

bool is_temp_export_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".vexorpack";
    if (name.size() != 64 + kSuffix.size()) return false;
    if (name.substr(64) != kSuffix) return false;
    for (char c : name.substr(0, 64)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path export_temp_root() {
    return std::filesystem::temp_directory_path() / "tavrosen-exports";
}

void purge_chunked_uploads(bool all) {
    std::vector<std::filesystem::path> doomed;
    {
        std::lock_guard<std::mutex> lock(g_chunked_uploads_mutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = g_chunked_uploads.begin(); it != g_chunked_uploads.end();) {
            const ChunkedUploadSession& session = it->second;
            if (all || (session.expires_at <= now && !session.finalizing)) {
                doomed.push_back(session.temp_path);
                it = g_chunked_uploads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& path : doomed) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

void purge_download_tokens(bool all) {
    std::lock_guard<std::mutex> lock(g_download_tokens_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = g_download_tokens.begin(); it != g_download_tokens.end();) {
        if (all || it->second.expires_at <= now) {
            std::error_code ec;
            std::filesystem::remove(it->second.path, ec);
            it = g_download_tokens.erase(it);
        } else {
            ++it;
        }
    }
}

void purge_orphan_export_files() {
    std::unordered_set<std::string> held;
    {
        std::lock_guard<std::mutex> lock(g_download_tokens_mutex);
        for (const auto& [token, entry] : g_download_tokens) {
            std::string name = entry.path.filename().string();
            if (is_temp_export_name(name)) held.insert(std::move(name));
        }
    }
    const auto root = export_temp_root();
    const auto cutoff = std::filesystem::file_time_type::clock::now() - kOrphanExportAge;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!is_temp_export_name(name) || held.count(name) != 0) continue;
        const auto modified = std::filesystem::last_write_time(it->path(), ec);
        if (ec) return;
        if (modified > cutoff) continue;
        std::filesystem::remove(it->path(), ec);
        if (ec) return;
    }
}

}  // namespace tavrosen::net
