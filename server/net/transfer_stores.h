#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/upload_write_back.h"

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
    // A chunk's body is being written as it arrives: no other chunk starts
    // until it is counted or taken back.
    bool writing = false;
    bool project_import = false;
    // The staged file the start created: a chunk or a finish that finds
    // anything else under its name (a link planted there) refuses it.
    std::uint64_t staged_device = 0;
    std::uint64_t staged_inode = 0;
    // Takes the staged bytes to the disk as they arrive; none for a
    // session made without the stores (then the finish's sync does it all).
    std::shared_ptr<StagedWriteBack> write_back;
};

// One pending one-shot download of a temporary export.
struct DownloadToken {
    std::filesystem::path path;
    std::chrono::steady_clock::time_point expires_at{};
    bool claimed = false;
};

inline constexpr std::chrono::seconds kUploadSessionLifetime{3600};
// A staged upload is synced in the background after each this many bytes:
// the finish then waits for at most this much.
inline constexpr std::uint64_t kUploadSyncEvery = 64u << 20;
inline constexpr std::chrono::seconds kOrphanExportAge{86400};

using ChunkedUploadTable = std::unordered_map<std::string, ChunkedUploadSession>;
using DownloadTokenTable = std::unordered_map<std::string, DownloadToken>;

// The state of the file transfers that outlives a request: chunked uploads
// in progress, one-shot download tokens, and the lock that serialises every
// placement of a new file into the media folder and every archive import or
// export. The control server owns one; its stop empties it.
//
// Lock order: the media-import lock before the uploads lock; the tokens lock
// is taken alone. The table accessors run their function under the table's
// lock, so the function must not take the media-import lock.
class TransferStores {
public:
    using Clock = std::chrono::steady_clock;

    TransferStores();
    ~TransferStores();

    TransferStores(const TransferStores&) = delete;
    TransferStores& operator=(const TransferStores&) = delete;

    // The time every expiry is measured against; tests set their own.
    Clock::time_point now() const;
    void set_clock(std::function<Clock::time_point()> clock);

    template <typename F>
    decltype(auto) with_uploads(F&& f) {
        std::lock_guard<std::mutex> lock(uploads_mutex_);
        return std::forward<F>(f)(uploads_);
    }
    // As with_uploads, once `ready` holds of the table or `wait` has passed
    // (f runs then all the same). A change waited for is told with
    // uploads_changed.
    template <typename Ready, typename F>
    decltype(auto) with_uploads_when(Ready&& ready, std::chrono::milliseconds wait, F&& f) {
        std::unique_lock<std::mutex> lock(uploads_mutex_);
        uploads_changed_.wait_for(lock, wait, [&] { return ready(uploads_); });
        return std::forward<F>(f)(uploads_);
    }
    void uploads_changed() { uploads_changed_.notify_all(); }
    template <typename F>
    decltype(auto) with_tokens(F&& f) {
        std::lock_guard<std::mutex> lock(tokens_mutex_);
        return std::forward<F>(f)(tokens_);
    }

    // Held from the choice of a free media name until the file exists under
    // it, and for the whole of an archive import, export or legacy conversion.
    [[nodiscard]] std::unique_lock<std::mutex> lock_media_imports() {
        return std::unique_lock<std::mutex>(media_import_mutex_);
    }

    // The write-back of a new staged upload, on the stores' sync thread.
    std::shared_ptr<StagedWriteBack> new_write_back(std::uint64_t sync_every = kUploadSyncEvery);

    // Drops every session (all) or the expired ones not being finished, and
    // deletes their staged files; never fails.
    void purge_chunked_uploads(bool all);
    // Drops every token (all) or the expired ones, claimed or not, and
    // deletes their files; never fails.
    void purge_download_tokens(bool all);
    // Deletes temporary exports a day old that no token holds; never throws
    // (a temporary export folder that cannot be made private ends it).
    void purge_orphan_export_files();

private:
    mutable std::mutex clock_mutex_;
    std::function<Clock::time_point()> clock_;
    std::mutex tokens_mutex_;
    DownloadTokenTable tokens_;
    std::mutex uploads_mutex_;
    std::condition_variable uploads_changed_;
    ChunkedUploadTable uploads_;
    std::mutex media_import_mutex_;
    std::shared_ptr<UploadSyncThread> sync_thread_ = std::make_shared<UploadSyncThread>();
};

// "tavrosen-exports-<uid>" in the system temporary folder: created 0700 when
// missing, else checked to be a real folder of this user's (narrowed to
// 0700). Throws std::filesystem::filesystem_error when it cannot be.
std::filesystem::path export_temp_root();
// 64 lower-case hexadecimal characters followed by ".vexorpack".
bool is_temp_export_name(std::string_view name);

}  // namespace tavrosen::net
