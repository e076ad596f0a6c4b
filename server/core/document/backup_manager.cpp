/*
 * Runs periodic backups of the open project on a worker thread. The thread wakes at a short poll
 * interval, checks whether the period has passed, and then asks the document for its current path
 * and copies that file. An atomic flag tells it to go on or quit, and a condition variable cuts
 * its wait short on stop. The document is held by reference and must outlive the thread.
 */
#include "core/document/backup_manager.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "base/logger.h"
#include "base/util.h"
#include "core/build_options.h"
#include "core/document/backup_file.h"
#include "core/document/project_document.h"
#include "core/document/project_file_kind.h"

namespace tavrosen::core {

namespace {

std::tm system_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace

BackupManager::BackupManager(const ProjectDocument& document) : BackupManager(document, BackupSchedule{}) {}

BackupManager::BackupManager(const ProjectDocument& document, BackupSchedule schedule)
    : document_(document), schedule_(std::move(schedule)) {}

// Destroying a std::thread that is still joinable ends the program, so the join must come first.
BackupManager::~BackupManager() {
    stop();
}

void BackupManager::start() {
    if (running_.exchange(true)) return;
    try {
        worker_thread_ = std::thread([this] { loop(); });
    } catch (...) {
        // Without this reset a failed thread creation would make each later start() return at
        // once.
        running_.store(false);
        throw;
    }
}

void BackupManager::stop() {
    const bool was_running = running_.exchange(false);
    {
        // Pairs with the wait in loop(): the thread either sees the flag or gets the notify.
        std::lock_guard<std::mutex> lock(wake_mutex_);
    }
    wake_.notify_all();
    // Only the call that cleared the flag joins, so a repeated stop() does nothing here.
    if (was_running && worker_thread_.joinable()) worker_thread_.join();
}

void BackupManager::loop() {
    util::install_thread_signal_stack();
    auto due = std::chrono::steady_clock::now() + schedule_.period;
    while (running_.load()) {
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            if constexpr (VEXOR_TEST_HOOKS != 0) {
                if (schedule_.before_wait) schedule_.before_wait();
            }
            // The predicate is tested before sleeping, so a stop that came earlier is not slept
            // through.
            wake_.wait_for(lock, schedule_.poll_interval, [this] { return !running_.load(); });
        }
        if (!running_.load()) break;
        if (std::chrono::steady_clock::now() < due) continue;
        try {
            do_backup();
        } catch (const std::exception& e) {
            Logger::warn("Backup: skipped (exception: {})", e.what());
        } catch (...) {
            Logger::warn("Backup: skipped (unknown exception)");
        }
        // Counted from the end of the attempt, failed ones included, so an error is retried a full
        // period later, not at the next poll.
        due = std::chrono::steady_clock::now() + schedule_.period;
    }
}

void BackupManager::do_backup() {
    const std::filesystem::path project_file = document_.project_file_path();
    if (project_file.empty() || !project_file::is_native_project(project_file)) return;
    backup_project_file(project_file, schedule_.local_time ? schedule_.local_time() : system_local_time());
}

}  // namespace tavrosen::core
