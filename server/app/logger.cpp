/*
 * Formats log lines and sends them to a bounded in-memory history, an optional file and the
 * console. log() builds its text before taking the mutex, then writes to all three under one lock,
 * so they agree on the order of lines from different threads. Level and colour are atomics, read
 * without that lock. raw() goes to the console alone. dump_history() serves crash-time readers and
 * gives up rather than wait for the mutex.
 */
#include "app/logger.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/util.h"

namespace tavrosen {
namespace {

constexpr std::size_t kHistoryLines = 16384;

struct LevelStyle {
    std::string_view label;
    std::string_view colour;
    bool to_stderr;
};

LevelStyle style_of(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return {"DBUG", "\x1b[36m", false};
    case LogLevel::Info: return {"INFO", "\x1b[32m", false};
    case LogLevel::Success: return {"OK", "\x1b[92m", false};
    case LogLevel::Warn: return {"WARNING", "\x1b[33m", true};
    case LogLevel::Error: return {"ERROR", "\x1b[91m", true};
    case LogLevel::ApiRequest: return {"API REQUEST", "\x1b[35m", false};
    case LogLevel::ApiResponse: return {"API RESPONSE", "\x1b[36m", false};
    case LogLevel::Playback: return {"PLAYBACK", "\x1b[38;5;208m", false};
    }
    return {"????", "\x1b[37m", false};
}

struct State {
    std::atomic<bool> initialised{false};
    std::atomic<bool> colour{false};
    // Held as a number because log() filters by comparison: the order of the LogLevel enumerators
    // decides what a minimum level lets through.
    std::atomic<std::int32_t> min_level{static_cast<std::int32_t>(LogLevel::Info)};
};

State& state() {
    // Built on first use, so logging also works from static initialisers in other source files.
    static State s;
    return s;
}

// The log file as a stdio stream over a descriptor opened without following
// links, so the file's mode and target are ours.
struct LogFile {
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;  // a thread still logging during exit finds it closed
    }
};

LogFile& log_file() {
    static LogFile f;
    return f;
}

// head is the index of the oldest line and count the number of slots in use, at most
// kHistoryLines. Read and written with the logger mutex held.
struct RingBuffer {
    std::array<std::string, kHistoryLines> lines;
    std::uint64_t head = 0;
    std::uint64_t count = 0;
};

RingBuffer& ring_buffer() {
    static RingBuffer r;
    return r;
}

// Set while this thread holds the logger mutex. Trying to lock a std::mutex
// the thread already holds is undefined, so crash-time readers ask this
// first.
thread_local bool t_holding_mutex = false;

class HeldLock {
public:
    // The member is initialised before the body runs and destroyed after the destructor's body, so
    // the flag is true only while the mutex is really held.
    HeldLock() : lock_(Logger::mutex()) { t_holding_mutex = true; }
    ~HeldLock() { t_holding_mutex = false; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant variant, since log() calls this before it takes the mutex.
    localtime_r(&now, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

namespace detail {

// Drops escape sequences that start with ESC and '[' and end at a byte from 0x40 to 0x7E. In
// "\x1b[2mHi" the scan starts at '2', stops at 'm' (index 3), and copying resumes at 'H'. An ESC
// without '[' after it is kept.
std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size()) {
                auto b = static_cast<unsigned char>(text[j]);
                if (b >= 0x40 && b <= 0x7E) break;
                ++j;
            }
            if (j >= text.size()) return out;  // unterminated: the rest is dropped
            i = j;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace detail

std::mutex& Logger::mutex() {
    static std::mutex m;
    return m;
}

void Logger::init() {
    State& s = state();
    // The first call does the detection and later ones return at once, so log() and raw() can call
    // this every time.
    if (s.initialised.exchange(true)) return;
    bool colour = false;
    const char* term = std::getenv("TERM");
    if (::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb") colour = true;
    // Later checks win: FORCE_COLOR overrides NO_COLOR, and either counts by being set, even to an
    // empty value.
    if (std::getenv("NO_COLOR") != nullptr) colour = false;
    if (std::getenv("FORCE_COLOR") != nullptr) colour = true;
    s.colour.store(colour);
}

void Logger::set_min_level(LogLevel level) {
    state().min_level.store(static_cast<std::int32_t>(level));
}

LogLevel Logger::min_level() {
    return static_cast<LogLevel>(state().min_level.load());
}

// Call after init(): the first init() stores its own detected value over this one.
void Logger::set_color_enabled(bool enabled) {
    state().colour.store(enabled);
}

bool Logger::color_enabled() {
    return state().colour.load();
}

bool Logger::held_by_this_thread() {
    return t_holding_mutex;
}

void Logger::set_log_file(const std::filesystem::path& path, std::size_t size_limit_bytes) {
    // Held throughout, so no other thread writes to the stream while it is closed and replaced.
    HeldLock lock;
    LogFile& lf = log_file();
    if (lf.file != nullptr) {
        std::fclose(lf.file);
        lf.file = nullptr;
    }
    if (path.empty()) return;

    std::error_code ec;
    if (path.has_parent_path()) util::create_private_directories(path.parent_path(), ec);

    struct stat st {};
    // Rotation happens only here, at opening, so a file can outgrow the limit during a run. With a
    // limit of 10485760, a file of exactly that size is moved to ".1", replacing the previous one.
    // lstat looks at a link itself, so a link is not rotated.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) >= size_limit_bytes) {
        std::filesystem::path older = path;
        older += ".1";
        std::filesystem::remove(older, ec);
        std::filesystem::rename(path, older, ec);
    }

    // O_NOFOLLOW makes the open fail if the last path component is a link, and O_CLOEXEC keeps the
    // descriptor out of a program started by exec. The mode given here applies only to a newly
    // created file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file left by an older build may be wider; the log holds session history.
    if (fd >= 0) (void)::fchmod(fd, 0600);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        // fdopen takes over the descriptor only on success; after a failure it must be closed
        // here.
        if (fd >= 0) ::close(fd);
        // Written directly to stderr because Logger::log() would lock the mutex this thread
        // already holds.
        std::fputs("[logger] failed to open log file\n", stderr);
        return;
    }
    lf.file = f;
}

void Logger::log(LogLevel level, std::string_view message) {
    init();
    // A message filtered out here is missing from the history as well.
    if (static_cast<std::int32_t>(level) < state().min_level.load()) return;

    const LevelStyle st = style_of(level);
    const std::string time = local_time_text();
    std::string plain;
    plain.reserve(time.size() + st.label.size() + message.size() + 8);
    plain.append("[").append(time).append("] [").append(st.label).append("] ");
    // History and file get text without escapes; the coloured console line below uses the original
    // message.
    plain.append(detail::strip_ansi(message));

    const bool colour = state().colour.load();
    HeldLock lock;

    RingBuffer& ring = ring_buffer();
    if (ring.count < kHistoryLines) {
        // While the ring fills, head stays 0 and the line goes behind the newest one. Once full,
        // the oldest slot is overwritten and head moves on, wrapping from 16383 to 0.
        ring.lines[(ring.head + ring.count) % kHistoryLines] = plain;
        ++ring.count;
    } else {
        ring.lines[ring.head] = plain;
        ring.head = (ring.head + 1) % kHistoryLines;
    }

    LogFile& lf = log_file();
    if (lf.file != nullptr) {
        write_all(lf.file, plain);
        std::fputc('\n', lf.file);
        // Flushed line by line so that a crash does not lose text still in the stdio buffer.
        std::fflush(lf.file);
    }

    std::FILE* stream = st.to_stderr ? stderr : stdout;
    if (colour) {
        std::string line;
        line.reserve(plain.size() + 48);
        line.append(st.colour).append("\x1b[2m[").append(time).append("]\x1b[0m ");
        line.append(st.colour).append("\x1b[1m[").append(st.label).append("]\x1b[0m ");
        line.append(st.colour).append(message).append("\x1b[0m\n");
        write_all(stream, line);
    } else {
        write_all(stream, plain);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

void Logger::raw(std::string_view text) {
    init();
    const bool colour = state().colour.load();
    HeldLock lock;
    if (colour) {
        write_all(stdout, text);
    } else {
        write_all(stdout, detail::strip_ansi(text));
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Logger::rule() {
    raw("\x1b[2m" + std::string(80, '-') + "\x1b[0m");
}

std::string Logger::dump_history() {
    static constexpr const char* kUnavailable = "(log history unavailable \u2014 mutex held at crash time)\n";
    if (t_holding_mutex) return kUnavailable;
    // Only tried, not waited for: after a crash the thread that holds the mutex may never release
    // it.
    std::unique_lock<std::mutex> lock(mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return kUnavailable;
    t_holding_mutex = true;
    // Declared after the lock, so it is destroyed first: the flag clears before the mutex is
    // released, even if building the string throws.
    struct Release {
        ~Release() { t_holding_mutex = false; }
    } release;
    const RingBuffer& ring = ring_buffer();
    std::string out;
    out.reserve(ring.count * 90);
    for (std::uint64_t i = 0; i < ring.count; ++i) {
        // Oldest first: a full ring with head 5 is read from 5 to 16383, then from 0 to 4.
        out.append(ring.lines[(ring.head + i) % kHistoryLines]);
        out.push_back('\n');
    }
    return out;
}

}  // namespace tavrosen
