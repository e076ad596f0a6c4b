/*
 * Ends the life of transfer files: staged uploads and temporary exports are deleted when their
 * table entry expires or the stores shut down. Expiry is measured against now(), which a
 * replaceable clock can drive. Exports that no token names are found by listing the export folder
 * instead and are judged by their age on disk. Each table has its own lock, and the purges never
 * hold both at once.
 */
#include "net/transfer_stores.h"

#include <unordered_set>
#include <vector>

#include "base/util.h"

namespace tavrosen::net {

TransferStores::TransferStores() = default;

TransferStores::~TransferStores() {
    // The tables go first, together with their files; stop then joins the sync thread, waiting
    // only for a sync that is already running.
    purge_chunked_uploads(true);
    purge_download_tokens(true);
    sync_thread_->stop();
}

std::shared_ptr<StagedWriteBack> TransferStores::new_write_back(std::uint64_t sync_every) {
    return std::make_shared<StagedWriteBack>(sync_thread_, sync_every);
}

TransferStores::Clock::time_point TransferStores::now() const {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    // The clock runs under clock_mutex_, so a function given to set_clock must not call now() or
    // set_clock itself: it would deadlock. An empty function brings back the steady clock.
    return clock_ ? clock_() : Clock::now();
}

void TransferStores::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = std::move(clock);
}

bool is_temp_export_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".vexorpack";
    // The exact length, 64 + 10 = 74, is checked first, which keeps substr(64) in range; it would
    // throw on a shorter name.
    if (name.size() != 64 + kSuffix.size()) return false;
    if (name.substr(64) != kSuffix) return false;
    for (char c : name.substr(0, 64)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path export_temp_root() {
    // Never a shared folder another user could have planted or could read.
    std::error_code ec;
    std::filesystem::path root = util::private_temp_folder("tavrosen-exports", ec);
    if (ec) throw std::filesystem::filesystem_error("temporary export folder is not private", ec);
    return root;
}

void TransferStores::purge_chunked_uploads(bool all) {
    std::vector<std::filesystem::path> doomed;
    {
        const auto now = this->now();
        std::lock_guard<std::mutex> lock(uploads_mutex_);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            const ChunkedUploadSession& session = it->second;
            if (all || (session.expires_at <= now && !session.finalizing)) {
                // Paths are only collected under the lock and deleted after it is released, so
                // requests that need the table do not wait for the disk.
                doomed.push_back(session.temp_path);
                it = uploads_.erase(it);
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

void TransferStores::purge_download_tokens(bool all) {
    const auto now = this->now();
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        // An entry whose expiry equals now is already expired. A claimed token gets no exemption
        // here, unlike an upload that is being finished.
        if (all || it->second.expires_at <= now) {
            std::error_code ec;
            std::filesystem::remove(it->second.path, ec);
            it = tokens_.erase(it);
        } else {
            ++it;
        }
    }
}

void TransferStores::purge_orphan_export_files() {
    std::unordered_set<std::string> held;
    {
        std::lock_guard<std::mutex> lock(tokens_mutex_);
        for (const auto& [token, entry] : tokens_) {
            std::string name = entry.path.filename().string();
            if (is_temp_export_name(name)) held.insert(std::move(name));
        }
    }
    std::filesystem::path root;
    try {
        root = export_temp_root();
    } catch (const std::filesystem::filesystem_error&) {
        return;  // like a folder that cannot be listed: the exports that need it report it
    }
    // Uses the file clock because the cutoff is compared with modification times; set_clock has no
    // effect on it. The age limit also spares a fresh export whose token was added after the held
    // names were gathered.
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
