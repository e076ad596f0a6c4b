// The waveform queue's thread runs process() for one task at a time.
#include "net/waveform_queue.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/util.h"
#include "base/durable_file.h"
#include "base/thread_priority.h"
#include "base/unique_fd.h"
#include "meta/waveform.h"
#include "net/pushes.h"

namespace tavrosen::net {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kBuckets = 1000;
constexpr std::uint64_t kAnalysisVersion = 1;

// What a push carries of an analysis; a cache file holds these and the
// media's stamp below.
constexpr const char* kAnalysisMembers[] = {"analysis_version", "integrated_lufs", "true_peak_dbtp",
                                            "bucket_count",     "duration_ms",     "sample_rate",
                                            "source_channels",  "channels"};

// A cached analysis belongs to the media file as it was when analysed: an
// item whose file was replaced under the same name is analysed again.
constexpr const char* kStampPath = "media_path";
constexpr const char* kStampSize = "media_size";
constexpr const char* kStampMtime = "media_mtime_ns";

struct MediaStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// The stamp of an existing regular file (links followed); none otherwise.
std::optional<MediaStamp> regular_file_stamp(const fs::path& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return MediaStamp{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The cache folder, opened without following a link at its own name; an
// empty handle with errno set when it cannot be opened.
core::UniqueFd open_cache_folder(const fs::path& dir) {
    return core::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool entry_exists(int dir_fd, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The cached analysis, when it is current for this media; throws with the
// reason otherwise.
json read_current_cache(int dir_fd, const std::string& name, const WaveformTask& task,
                        const std::optional<MediaStamp>& stamp) {
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw errno_error("cannot open the cache file");
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw errno_error("cannot read the cache file");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("the cache file is not a regular file");
    std::string text;
    if (const std::error_code ec = core::read_all(fd.get(), text)) throw std::system_error(ec, "cannot read the cache file");

    json cached = json::parse(text);
    if (!cached.is_object()) throw std::runtime_error("the cache file is not a JSON object");
    const auto number_or_null = [&](const char* key) {
        const auto it = cached.find(key);
        return it != cached.end() && (it->is_number() || it->is_null());
    };
    // A missing version counts as 0.
    const auto version = cached.find("analysis_version");
    const bool current_version =
        version != cached.end() && version->is_number_integer() && *version == kAnalysisVersion;
    if (!current_version || !number_or_null("integrated_lufs") || !number_or_null("true_peak_dbtp")) {
        throw std::runtime_error("stale analysis schema");
    }
    const auto stamp_member = [&](const char* key) -> const json* {
        const auto it = cached.find(key);
        return it == cached.end() ? nullptr : &*it;
    };
    const json* cached_path = stamp_member(kStampPath);
    const json* cached_size = stamp_member(kStampSize);
    const json* cached_mtime = stamp_member(kStampMtime);
    if (!stamp || !cached_path || !cached_size || !cached_mtime || *cached_path != task.media_path.string() ||
        *cached_size != stamp->size || *cached_mtime != stamp->mtime_ns) {
        throw std::runtime_error("media changed since the analysis");
    }
    json analysis = json::object();
    for (const char* key : kAnalysisMembers) analysis[key] = cached.at(key);
    return analysis;
}

std::string temporary_cache_name() {
    std::random_device random;
    const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format(".waveform-{:016x}.tmp", tag);
}

// Replaces the cache file in one step: a sibling created exclusively (never
// through a link) is written, synced and renamed over the name, then the
// folder is synced so the new entry survives a power failure.
void write_cache_file(const fs::path& dir, const std::string& name, const std::string& text) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        throw std::runtime_error(fmt::format("'{}' is a symbolic link; not used", dir.string()));
    fs::create_directories(dir);
    core::UniqueFd folder = open_cache_folder(dir);
    if (!folder) {
        if (errno == ELOOP) throw std::runtime_error(fmt::format("'{}' is a symbolic link; not used", dir.string()));
        throw errno_error(fmt::format("cannot open '{}'", dir.string()));
    }
    const std::string temporary = temporary_cache_name();
    const durable_file::Bytes bytes{text.data(), text.size()};
    const durable_file::Result written =
        durable_file::replace_at(folder.get(), temporary.c_str(), name.c_str(), durable_file::fill_bytes, &bytes);
    if (written.failed == durable_file::Step::Create)
        throw std::system_error(written.error_code(), fmt::format("cannot create a file in '{}'", dir.string()));
    if (!written.ok()) throw std::system_error(written.error_code(), "cannot write the cache file");
    if (written.folder_error != 0) throw std::system_error(written.folder_error_code(), "cannot sync the cache folder");
}

json with_patch_header(json analysis, const char* op, const std::string& item_uuid) {
    analysis["item_uuid"] = item_uuid;
    return doc_patch(op, std::move(analysis));
}

}  // namespace

json waveform_data_json(const meta::Waveform& waveform) {
    json channels = json::array();
    for (const meta::WaveformChannel& channel : waveform.channels) {
        json peak = json::array();
        json rms = json::array();
        for (const float v : channel.peak) peak.push_back(static_cast<double>(v));
        for (const float v : channel.rms) rms.push_back(static_cast<double>(v));
        channels.push_back({{"peak", std::move(peak)}, {"rms", std::move(rms)}});
    }
    const auto optional_number = [](const std::optional<double>& value) {
        return value ? json(*value) : json(nullptr);
    };
    return {{"analysis_version", waveform.analysis_version},
            {"integrated_lufs", optional_number(waveform.integrated_lufs)},
            {"true_peak_dbtp", optional_number(waveform.true_peak_dbtp)},
            {"bucket_count", waveform.bucket_count},
            {"duration_ms", waveform.duration_ms},
            {"sample_rate", waveform.sample_rate},
            {"source_channels", waveform.source_channels},
            {"channels", std::move(channels)}};
}

bool is_plain_cache_name(std::string_view item_uuid) {
    // A NUL would end the name early at the system call: "a\0b" writes "a".
    return !item_uuid.empty() && item_uuid != "." && item_uuid != ".." &&
           item_uuid.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

WaveformQueue::WaveformQueue(Publisher publish)
    : publish_(std::move(publish)),
      analyser_([](const fs::path& media) { return meta::compute_waveform(media, kBuckets); }) {}

WaveformQueue::~WaveformQueue() {
    stop();
}

void WaveformQueue::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void WaveformQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        tasks_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

WaveformQueue::Submitted WaveformQueue::submit(WaveformTask task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return Submitted::Stopped;
        for (WaveformTask& queued : tasks_) {
            if (queued.item_uuid == task.item_uuid && queued.media_path == task.media_path) {
                queued.force = queued.force || task.force;
                return Submitted::Merged;
            }
        }
        // Each waiting task costs an analysis of seconds: a client that
        // asks for more than a show's worth is told to come back.
        if (tasks_.size() >= kMaxQueued) return Submitted::Full;
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return Submitted::Queued;
}

std::vector<WaveformTask> WaveformQueue::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {tasks_.begin(), tasks_.end()};
}

void WaveformQueue::set_analyser(Analyser analyser) {
    std::lock_guard<std::mutex> lock(mutex_);
    analyser_ = std::move(analyser);
}

void WaveformQueue::run() {
    util::install_thread_signal_stack();
    util::lower_calling_thread_priority(util::kBackgroundNiceness);
    for (;;) {
        WaveformTask task;
        Analyser analyse;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            // Stop empties the queue, so a set flag ends the thread here.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            analyse = analyser_;
        }
        try {
            process(task, analyse);
        } catch (const std::exception& e) {
            Logger::error("waveform_worker: unhandled exception (skipping task): {}", e.what());
        } catch (...) {
            Logger::error("waveform_worker: unknown exception (skipping task).");
        }
    }
}

void WaveformQueue::process(const WaveformTask& task, const Analyser& analyse) {
    const bool has_cache = !task.cache_dir.empty() && is_plain_cache_name(task.item_uuid);
    const std::string cache_name = task.item_uuid + ".json";
    // Taken before the analysis: a file changed while it runs is stamped as
    // it was, so the next task finds the cache stale.
    const std::optional<MediaStamp> stamp = regular_file_stamp(task.media_path);

    if (has_cache) {
        // A folder that is a link, or missing, has no usable cache file;
        // writing into it later says why.
        core::UniqueFd folder = open_cache_folder(task.cache_dir);
        if (folder && task.force && entry_exists(folder.get(), cache_name)) {
            ::unlinkat(folder.get(), cache_name.c_str(), 0);  // errors ignored: the write replaces it anyway
        }
        if (folder && entry_exists(folder.get(), cache_name)) {
            try {
                json message =
                    with_patch_header(read_current_cache(folder.get(), cache_name, task, stamp), "waveform_ready",
                                      task.item_uuid);
                publish_(message);
                Logger::info("waveform_worker: served cached waveform for '{}'", task.item_uuid);
                return;
            } catch (const std::exception& e) {
                Logger::warn("waveform_worker: cache read failed for '{}', recomputing: {}", task.item_uuid,
                             e.what());
            }
        }
    }

    Logger::info("waveform_worker: computing waveform for '{}'", task.media_path.string());
    std::optional<meta::Waveform> result;
    if (stamp) result = analyse(task.media_path);
    if (!result || !result->ok) {
        Logger::warn("waveform_worker: compute_waveform failed for '{}'", task.media_path.string());
        publish_(doc_patch("waveform_failed", {{"item_uuid", task.item_uuid}}));
        return;
    }

    json data = waveform_data_json(*result);
    json message = with_patch_header(data, "waveform_ready", task.item_uuid);
    if (has_cache) {
        try {
            data[kStampPath] = task.media_path.string();
            data[kStampSize] = stamp->size;
            data[kStampMtime] = stamp->mtime_ns;
            write_cache_file(task.cache_dir, cache_name, data.dump());
        } catch (const std::exception& e) {
            Logger::warn("waveform_worker: failed to save waveform cache for '{}': {}", task.item_uuid, e.what());
        }
    }
    publish_(message);
    Logger::info("waveform_worker: done for item_uuid '{}'", task.item_uuid);
}

}  // namespace tavrosen::net
