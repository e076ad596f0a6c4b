#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace tavrosen::audio {

// Work that must not run on the decode thread: positioning a decoder at a
// loop start, opening the next playlist entry, closing a decoder that is no
// longer needed, opening a cue's file again. A few threads shared by the
// process run the jobs in the order they were posted; a job that waits for
// a long one gets a thread of its own, up to a small limit, and beyond it
// while jobs seem stuck (an open on a share that hangs). At exit the
// threads still stuck are left to the end of the process.

// Set by whoever no longer wants a job's result; long jobs look at it
// through background_job_cancelled() and give up early.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

namespace detail {
struct BackgroundJob {
    virtual ~BackgroundJob() = default;
    virtual void run() = 0;
};
void post_background_job(std::unique_ptr<BackgroundJob> job, CancelFlag cancel);
}  // namespace detail

// Runs job() on a background thread. Any thread but the render thread (it
// allocates); a real-time one never waits for the pool's threads (no lock, no
// condition variable). job may be move-only.
template <typename F>
void run_in_background(F&& job, CancelFlag cancel = nullptr) {
    struct Job final : detail::BackgroundJob {
        explicit Job(F&& f) : fn(std::forward<F>(f)) {}
        void run() override { fn(); }
        std::decay_t<F> fn;
    };
    detail::post_background_job(std::make_unique<Job>(std::forward<F>(job)), std::move(cancel));
}

// Destroys what p owns on a background thread (closing a decoder may wait
// for a synth's lock or free megabytes).
template <typename T>
void destroy_in_background(std::unique_ptr<T> p) {
    if (p) run_in_background([owned = std::move(p)]() mutable { owned.reset(); });
}

// True inside a background job whose flag was set, or while the process
// shuts the background threads down; false on every other thread.
bool background_job_cancelled();

// Waits until every job posted so far has finished (tests and benchmarks).
void wait_for_background_work();

}  // namespace tavrosen::audio
