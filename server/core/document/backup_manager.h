#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrosen::core {

class ProjectDocument;

// When and how often backups run, and the wall clock that names them.
struct BackupSchedule {
    std::chrono::steady_clock::duration period = std::chrono::minutes(10);
    std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(500);
    // Local time for the backup name; empty means the system's local time.
    std::function<std::tm()> local_time;
    // Test hook (run only in a build with VEXOR_TEST_HOOKS): runs on the
    // backup thread each time it is about to wait for its next poll, once
    // the poll before has done its work.
    std::function<void()> before_wait;
};

// Copies the open project file, as saved on disk, into "backups" beside it
// once per period on a thread of its own. Changes never saved are not
// backed up; the first backup comes one period after start.
class BackupManager {
public:
    explicit BackupManager(const ProjectDocument& document);
    BackupManager(const ProjectDocument& document, BackupSchedule schedule);
    ~BackupManager();

    BackupManager(const BackupManager&) = delete;
    BackupManager& operator=(const BackupManager&) = delete;

    // Starts the thread; does nothing while it runs.
    void start();
    // Stops and joins the thread, waiting for a backup in progress.
    void stop();

private:
    void loop();
    void do_backup();

    const ProjectDocument& document_;
    const BackupSchedule schedule_;
    std::atomic<bool> running_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread worker_thread_;
};

}  // namespace tavrosen::core
