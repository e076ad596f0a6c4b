#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"

namespace tavrosen::net {

class UploadSyncThread;

// Takes a staged upload to the disk while its chunks still arrive, so that
// the synced finish has little left to do. A finish that synced the whole
// file at once waited for the drive to take every byte of it (about as
// long as the chunks took to arrive), while the disk sat idle during the
// chunks.
//
// Each written chunk starts its own write-back at once, and every
// `sync_every` bytes the upload's sync thread syncs the file (its data and
// the drive's cache), one sync per upload at a time. The finish still syncs
// the file itself before publishing it: these syncs only take the work off
// its path.
//
// A background sync that fails makes the file untrustworthy for good (the
// kernel may have dropped the pages it could not write, and a later sync
// would not say so): every later settle reports that error.
class StagedWriteBack : public std::enable_shared_from_this<StagedWriteBack> {
public:
    // The thread is only watched: its owner ends it, and a sync asked for
    // after that is not made.
    StagedWriteBack(std::weak_ptr<UploadSyncThread> thread, std::uint64_t sync_every);

    // After `length` bytes were written at `offset` through fd. Quick (it
    // only starts I/O): called with the uploads lock held.
    void wrote(int fd, std::uint64_t offset, std::uint64_t length);

    // Waits for a sync that runs, makes one that was asked for and has not
    // begun on the caller's thread, and answers the first error any sync met.
    std::error_code settle();

    // The caller's own sync failed: every later settle reports it.
    void fail(std::error_code ec);

    // Sync thread: makes the sync asked for, unless settle made it already.
    void run_sync();

private:
    // Syncs the pending descriptor, if any, with the lock released meanwhile.
    void sync_pending(std::unique_lock<std::mutex>& lock);

    std::weak_ptr<UploadSyncThread> thread_;
    const std::uint64_t sync_every_;
    std::mutex mutex_;
    std::uint64_t unsynced_ = 0;  // written since the last sync was asked for
    std::condition_variable idle_;
    core::UniqueFd pending_;  // a descriptor of the file for the next sync, while one is wanted
    bool running_ = false;
    std::error_code failed_;
};

// The one thread that runs the background syncs of every upload, in the
// order they were asked for. Started with the first request; stop joins it
// (a sync that runs ends first). It holds the uploads only weakly, so one
// cancelled or finished meanwhile is passed by. The queue is bounded by the
// uploads: an upload asks again only once its last request was taken up.
class UploadSyncThread {
public:
    UploadSyncThread() = default;
    ~UploadSyncThread();
    UploadSyncThread(const UploadSyncThread&) = delete;
    UploadSyncThread& operator=(const UploadSyncThread&) = delete;

    void request(std::weak_ptr<StagedWriteBack> file);
    // Ends the thread; later requests are dropped.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::weak_ptr<StagedWriteBack>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrosen::net
