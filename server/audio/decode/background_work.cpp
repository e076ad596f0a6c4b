#include "audio/decode/background_work.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/thread_priority.h"
#include "base/util.h"

namespace tavrosen::audio {

namespace {

// Enough for two long loop preparations and the short jobs beside them.
constexpr std::size_t kMaxThreads = 4;

thread_local const std::atomic<bool>* t_current_cancel = nullptr;
std::atomic<bool> g_shutting_down{false};

class BackgroundPool {
public:
    ~BackgroundPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            g_shutting_down.store(true);
        }
        work_cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        // Jobs never started are dropped here, with whatever they own.
    }

    void post(std::unique_ptr<detail::BackgroundJob> job, CancelFlag cancel) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        queue_.push_back({std::move(job), std::move(cancel)});
        ++posted_;
        if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // The threads there are take the job.
            }
        }
        lock.unlock();
        work_cv_.notify_one();
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = posted_;
        done_cv_.wait(lock, [&] { return finished_ >= target || stopping_; });
    }

private:
    struct Entry {
        std::unique_ptr<detail::BackgroundJob> job;
        CancelFlag cancel;
    };

    void run() {
        util::install_thread_signal_stack();
        // Named for `ps -L`; it would otherwise take the name of the thread
        // that started it (the decode thread, often).
        pthread_setname_np(pthread_self(), "vexor-prepare");
        // Work for later (a loop start, the next playlist entry) is what a
        // sounding cue will play next: on a busy machine, at an ordinary
        // priority, a looping cue ran out of read-ahead at its wrap. It
        // never delays the decode thread, which runs real-time (and, where
        // the system refuses both, runs level with it).
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), util::kReadAheadHelperNiceness);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_) return;
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            t_current_cancel = entry.cancel.get();
            if (!entry.cancel || !entry.cancel->load(std::memory_order_acquire)) entry.job->run();
            entry.job.reset();
            t_current_cancel = nullptr;
            lock.lock();
            ++finished_;
            done_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<Entry> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::uint64_t posted_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
};

BackgroundPool& pool() {
    static BackgroundPool instance;
    return instance;
}

}  // namespace

namespace detail {
void post_background_job(std::unique_ptr<BackgroundJob> job, CancelFlag cancel) {
    pool().post(std::move(job), std::move(cancel));
}
}  // namespace detail

bool background_job_cancelled() {
    if (g_shutting_down.load(std::memory_order_relaxed)) return true;
    return t_current_cancel != nullptr && t_current_cancel->load(std::memory_order_acquire);
}

void wait_for_background_work() { pool().wait_idle(); }

}  // namespace tavrosen::audio
