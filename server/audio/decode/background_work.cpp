#include "audio/decode/background_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/futex.h"
#include "base/thread_priority.h"
#include "base/util.h"

namespace tavrosen::audio {

namespace {

// Enough for two long loop preparations and the short jobs beside them.
constexpr std::size_t kMaxThreads = 4;
// A job this long in its run may be stuck in a file's open or read (a share
// that hangs, for good): a thread more is started beside each such, so one
// file's jobs never hold up another cue's, up to this many in all.
constexpr std::int64_t kStuckAfterNs = 200'000'000;
constexpr std::size_t kMaxThreadsBesideStuck = 64;
// At exit the pool waits this long for the jobs that run and leaves those
// still stuck in a file (the process ends around them).
constexpr auto kExitWait = std::chrono::milliseconds(500);
// How often jobs that wait for a thread look whether the busy ones are stuck.
constexpr auto kSuperviseEvery = std::chrono::milliseconds(50);

thread_local const std::atomic<bool>* t_current_cancel = nullptr;
std::atomic<bool> g_shutting_down{false};

// Ordinary scheduling for a pool thread, whoever started it.
void make_calling_thread_ordinary() {
    sched_param param{};
    ::sched_setscheduler(0, SCHED_OTHER, &param);
}

class BackgroundPool {
public:
    BackgroundPool() {
        try {
            intake_ = std::thread([this] { take_in(); });
            has_intake_ = true;
        } catch (const std::system_error&) {
            // post() hands its jobs over itself then.
        }
    }

    // Stops the pool: jobs never started are dropped with whatever they
    // own; the threads that end within kExitWait are joined, the others
    // (stuck in a file) are left to the end of the process.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        g_shutting_down.store(true);
        std::deque<Entry> dropped;
        dropped.swap(queue_);
        work_cv_.notify_all();
        lock.unlock();
        wake_intake();
        if (intake_.joinable()) intake_.join();
        dropped.clear();  // what they own may post work of its own: not under the lock
        drop_posted(posted_jobs_.exchange(nullptr, std::memory_order_acq_rel));
        lock.lock();
        done_cv_.wait_for(lock, kExitWait, [&] { return exited_ == workers_.size(); });
        for (Worker& worker : workers_) {
            if (worker.exited) worker.thread.join();
            else worker.thread.detach();
        }
    }

    // Called from the decode thread, which runs real-time: it never takes
    // the pool's lock, signals a condition variable (glibc's signal may wait
    // for the threads it woke before, held off their core by a busy
    // machine) or starts a thread. A lock-free push and a futex wake, which
    // waits for no one; the intake thread takes it from there.
    void post(std::unique_ptr<detail::BackgroundJob> job, CancelFlag cancel) {
        if (g_shutting_down.load(std::memory_order_acquire)) return;
        if (!has_intake_) {
            take_in_now({std::move(job), std::move(cancel)});
            return;
        }
        auto* node = new Posted{{std::move(job), std::move(cancel)}, nullptr};
        posted_.fetch_add(1, std::memory_order_acq_rel);
        Posted* head = posted_jobs_.load(std::memory_order_relaxed);
        do {
            node->next = head;
        } while (!posted_jobs_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
        wake_intake();
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = posted_.load(std::memory_order_acquire);
        done_cv_.wait(lock, [&] { return finished_ >= target || stopping_; });
    }

private:
    struct Entry {
        std::unique_ptr<detail::BackgroundJob> job;
        CancelFlag cancel;
    };
    struct Posted {
        Entry entry;
        Posted* next;
    };
    struct Worker {
        std::thread thread;
        std::int64_t busy_since_ns = 0;  // 0 while it waits for work
        bool exited = false;
    };

    void wake_intake() { util::futex_bump(intake_word_, 1); }

    static void drop_posted(Posted* list) {
        while (list) {
            std::unique_ptr<Posted> node(list);
            list = node->next;
        }
    }

    // The intake: moves what post() pushed into the queue, in the order it
    // was posted, and while jobs wait for a thread looks every
    // kSuperviseEvery whether the busy ones seem stuck (one more then).
    void take_in() {
        util::install_thread_signal_stack();
        pthread_setname_np(pthread_self(), "vexor-intake");
        // Started by whichever thread used the pool first (the decode
        // thread, maybe): the workers it starts take its scheduling.
        make_calling_thread_ordinary();
        for (;;) {
            const std::uint32_t seen = intake_word_.load(std::memory_order_acquire);
            Posted* list = posted_jobs_.exchange(nullptr, std::memory_order_acq_rel);
            Posted* in_order = nullptr;
            while (list) {
                Posted* next = list->next;
                list->next = in_order;
                in_order = list;
                list = next;
            }
            std::size_t taken = 0;
            {
                std::unique_lock lock(mutex_);
                if (stopping_) {
                    lock.unlock();
                    drop_posted(in_order);
                    return;
                }
                while (in_order) {
                    std::unique_ptr<Posted> node(in_order);
                    in_order = node->next;
                    queue_.push_back(std::move(node->entry));
                    ++taken;
                    if (idle_ < queue_.size()) spawn_locked();
                }
                // Jobs that waited a period for a thread: one more once a
                // busy one seems stuck.
                if (taken == 0 && idle_ < queue_.size()) spawn_locked();
            }
            for (std::size_t i = 0; i < taken; ++i) work_cv_.notify_one();
            util::futex_wait(intake_word_, seen, std::chrono::nanoseconds(kSuperviseEvery).count());
        }
    }

    // Where no intake thread could be started: the poster hands its job
    // over itself.
    void take_in_now(Entry entry) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(entry));
        posted_.fetch_add(1, std::memory_order_acq_rel);
        if (idle_ < queue_.size()) spawn_locked();
        lock.unlock();
        work_cv_.notify_one();
    }

    void spawn_locked() {
        if (workers_.size() >= thread_cap_locked()) return;
        try {
            workers_.emplace_back();
            Worker& worker = workers_.back();
            worker.thread = std::thread([this, &worker] { run(worker); });
        } catch (const std::system_error&) {
            // The threads there are take the job.
            if (!workers_.back().thread.joinable()) workers_.pop_back();
        }
    }

    std::size_t thread_cap_locked() const {
        const std::int64_t now = steady_ns();
        std::size_t stuck = 0;
        for (const Worker& worker : workers_)
            if (worker.busy_since_ns != 0 && now - worker.busy_since_ns > kStuckAfterNs) ++stuck;
        return std::min(kMaxThreads + stuck, kMaxThreadsBesideStuck);
    }

    static std::int64_t steady_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void run(Worker& worker) {
        util::install_thread_signal_stack();
        // Named for `ps -L`; it would otherwise take the name of the thread
        // that started it (the decode thread, often).
        pthread_setname_np(pthread_self(), "vexor-prepare");
        make_calling_thread_ordinary();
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
            if (stopping_) {
                worker.exited = true;
                ++exited_;
                done_cv_.notify_all();
                return;
            }
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            worker.busy_since_ns = std::max<std::int64_t>(steady_ns(), 1);
            lock.unlock();
            t_current_cancel = entry.cancel.get();
            if (!entry.cancel || !entry.cancel->load(std::memory_order_acquire)) entry.job->run();
            entry.job.reset();
            t_current_cancel = nullptr;
            lock.lock();
            worker.busy_since_ns = 0;
            ++finished_;
            done_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::thread intake_;
    bool has_intake_ = false;  // set once, before any post
    // What post() pushed, the latest first, and the futex word it wakes the
    // intake with.
    std::atomic<Posted*> posted_jobs_{nullptr};
    std::atomic<std::uint32_t> intake_word_{0};
    std::deque<Entry> queue_;
    // A deque: a worker's place stays put while others are added.
    std::deque<Worker> workers_;
    std::size_t exited_ = 0;
    std::size_t idle_ = 0;
    std::atomic<std::uint64_t> posted_{0};  // counted in post(): waits cover what is not taken in yet
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
};

BackgroundPool& pool() {
    // Never destroyed: a thread left stuck in a file at exit still uses it.
    static BackgroundPool* const instance = new BackgroundPool;
    static const struct Stopper {
        ~Stopper() { instance->stop(); }
    } stopper;
    return *instance;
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
