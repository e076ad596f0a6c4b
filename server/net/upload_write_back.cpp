/*
 * Spreads the cost of syncing an upload over its arrival. wrote counts bytes and, once enough have
 * gathered, parks a duplicate descriptor in pending_ and queues the upload; the sync thread or
 * settle, whichever comes first, takes that descriptor and syncs it. The first error stays in
 * failed_ and stops further background requests. Neither class holds its own mutex while calling
 * into the other.
 */
#include "net/upload_write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrosen::net {

StagedWriteBack::StagedWriteBack(std::weak_ptr<UploadSyncThread> thread, std::uint64_t sync_every)
    : thread_(std::move(thread)), sync_every_(sync_every) {}

void StagedWriteBack::wrote(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    // Starts the write-back of these pages without waiting for it; the
    // result says nothing the syncs will not say.
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
    bool ask = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsynced_ += length;
        // With sync_every at 64 MiB and 8 MiB chunks, the eighth call asks for a sync. While an
        // earlier request still waits, the count keeps growing, so the first write after it is
        // taken up asks at once.
        if (unsynced_ < sync_every_ || pending_ || failed_) return;
        unsynced_ = 0;
        // The chunk's descriptor closes with the request: the sync gets
        // one of its own.
        pending_ = core::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        ask = static_cast<bool>(pending_);
    }
    if (!ask) return;
    // If the thread's owner is gone or has stopped it, nothing is queued, but pending_ stays set
    // and settle makes the sync itself.
    if (auto thread = thread_.lock()) thread->request(weak_from_this());
}

std::error_code StagedWriteBack::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    sync_pending(lock);
    return failed_;
}

void StagedWriteBack::fail(std::error_code ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failed_ = ec;
}

void StagedWriteBack::run_sync() {
    std::unique_lock<std::mutex> lock(mutex_);
    sync_pending(lock);
}

void StagedWriteBack::sync_pending(std::unique_lock<std::mutex>& lock) {
    // Moving the descriptor out under the lock gives it to one caller only. The lock is then
    // released for fdatasync, so wrote does not stall behind the disk.
    core::UniqueFd fd = std::move(pending_);
    if (!fd) return;  // taken up already
    running_ = true;
    lock.unlock();
    std::error_code ec;
    if (::fdatasync(fd.get()) != 0) ec = std::error_code(errno, std::generic_category());
    fd = {};
    lock.lock();
    running_ = false;
    if (ec && !failed_) failed_ = ec;
    idle_.notify_all();
}

UploadSyncThread::~UploadSyncThread() {
    stop();
}

void UploadSyncThread::request(std::weak_ptr<StagedWriteBack> file) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(file));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void UploadSyncThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    // Joined without the mutex, since run needs it to see stopping_. A second stop finds the
    // thread no longer joinable and does nothing more.
    if (thread_.joinable()) thread_.join();
}

void UploadSyncThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::weak_ptr<StagedWriteBack> next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // An upload cancelled or finished meanwhile is gone, and so is its sync.
        if (auto file = next.lock()) file->run_sync();
        lock.lock();
    }
}

}  // namespace tavrosen::net
