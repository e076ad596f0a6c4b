#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrosen::meta {
struct Waveform;
}

namespace tavrosen::net {

// One background analysis of a project item's media.
struct WaveformTask {
    std::filesystem::path media_path;  // as the client named it
    std::string item_uuid;             // names the cache file; travels in the pushes
    std::filesystem::path cache_dir;   // empty: no cache read or written
    bool force = false;                // discard a cached result and analyse again
};

// The analysis as clients see it: exactly the eight analysis members.
nlohmann::json waveform_data_json(const meta::Waveform& waveform);

// A uuid that can name a cache file: one plain file-name component.
bool is_plain_cache_name(std::string_view item_uuid);

// Whole-file waveforms of project items, analysed one at a time on the
// queue's own thread, each result kept in "<cache_dir>/<item_uuid>.json" and
// announced as a "waveform_ready" or "waveform_failed" doc_patch. At most one
// task per item and media path waits, and at most kMaxQueued in all.
class WaveformQueue {
public:
    static constexpr std::size_t kMaxQueued = 256;

    enum class Submitted {
        Queued,
        Merged,   // into the waiting task for the same item and media path
        Full,     // kMaxQueued wait: nothing is kept
        Stopped,  // nothing is kept
    };

    // Hands a finished result to the clients; called on the queue's thread.
    using Publisher = std::function<void(const nlohmann::json&)>;
    // The whole-file analysis (1000 buckets); replaceable for tests.
    using Analyser = std::function<meta::Waveform(const std::filesystem::path&)>;

    explicit WaveformQueue(Publisher publish);
    ~WaveformQueue();

    WaveformQueue(const WaveformQueue&) = delete;
    WaveformQueue& operator=(const WaveformQueue&) = delete;

    // Accepts tasks again and starts the thread (nothing when it runs).
    void start();
    // Refuses further tasks, drops the queued ones without a push and joins
    // the thread; an analysis in progress runs to its end first. Idempotent.
    void stop();

    // Queues the task, or raises the force flag of the waiting task for the
    // same item and media path.
    Submitted submit(WaveformTask task);

    // The waiting tasks, front first (not the one being analysed).
    std::vector<WaveformTask> queued() const;

    // Takes effect from the next task the thread takes.
    void set_analyser(Analyser analyser);

private:
    void run();
    void process(const WaveformTask& task, const Analyser& analyse);

    Publisher publish_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WaveformTask> tasks_;
    bool stop_ = false;
    Analyser analyser_;
    // Started and joined by start and stop only.
    std::thread thread_;
};

}  // namespace tavrosen::net
