#include "base/logger.h"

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

#include "base/util.h"

namespace tavrosen {
namespace {

constexpr std::size_t kHistoryLines = Logger::kHistoryLines;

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
    std::atomic<std::int32_t> min_level{static_cast<std::int32_t>(LogLevel::Info)};
};

State& state() {
    static State s;
    return s;
}

// The log file as a stdio stream over a descriptor opened without following
// links, so the file's mode and target are ours; with its path, size and
// limit, for the rotation.
struct LogFile {
    std::FILE* file = nullptr;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    ~LogFile() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;  // a thread still logging during exit finds it closed
    }
};

LogFile& log_file() {
    static LogFile f;
    return f;
}

struct RingBuffer {
    std::array<std::string, kHistoryLines> lines;
    std::uint64_t head = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // of the lines held

    void drop_oldest() {
        bytes -= lines[head].size();
        lines[head] = std::string();  // its memory goes too
        head = (head + 1) % kHistoryLines;
        --count;
    }
    // Moved in, so a slot never keeps the capacity of a longer old line.
    void push(std::string line) {
        while (count > 0 && (count == kHistoryLines || bytes + line.size() > Logger::kHistoryBytes)) drop_oldest();
        bytes += line.size();
        lines[(head + count) % kHistoryLines] = std::move(line);
        ++count;
    }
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
    localtime_r(&now, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

std::filesystem::path generation(const std::filesystem::path& path, int n) {
    // Appended piece by piece: g++ 12 warns falsely on "." + to_string.
    std::string name = path.filename().string();
    name.push_back('.');
    name.append(std::to_string(n));
    return path.parent_path() / name;
}

// A kept generation is the user's alone, like the log itself (a file left
// by an older build may be wider).
void make_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fchmod(fd, 0600);
    ::close(fd);
}

// "<path>.N" to ".N+1" from the oldest down, the oldest kept one dropped,
// then the log to ".1". Errors are ignored: logging goes on regardless.
void shift_generations(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(generation(path, Logger::kOldLogFiles), ec);
    for (int n = Logger::kOldLogFiles - 1; n >= 1; --n) {
        std::filesystem::rename(generation(path, n), generation(path, n + 1), ec);
        if (!ec) make_private(generation(path, n + 1));
    }
    std::filesystem::rename(path, generation(path, 1), ec);
    if (!ec) make_private(generation(path, 1));
}

// Opens the log for appending: created 0600, never through a link.
bool open_locked(LogFile& lf) {
    int fd = ::open(lf.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file left by an older build may be wider; the log holds session history.
    struct stat st {};
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        if (::fstat(fd, &st) != 0) st.st_size = 0;
    }
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) ::close(fd);
        std::fputs("[logger] failed to open log file\n", stderr);
        return false;
    }
    lf.file = f;
    lf.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The file has reached its limit while in use: a new one takes over.
void rotate_locked(LogFile& lf) {
    std::fclose(lf.file);
    lf.file = nullptr;
    shift_generations(lf.path);
    open_locked(lf);
}

// Where to cut text near `cut` without splitting a UTF-8 character: a lead
// byte starts one, and at most three continuation bytes follow it.
std::size_t utf8_boundary(std::string_view text, std::size_t cut) {
    for (std::size_t back = 0; back < 4 && back <= cut; ++back) {
        if ((static_cast<unsigned char>(text[cut - back]) & 0xC0) != 0x80) return cut - back;
    }
    return cut;  // not UTF-8 here: cut where asked
}

}  // namespace

namespace detail {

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

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{:04x}", next);
                ++i;
                continue;
            }
        }
        if (b >= 0x20 && b != 0x7F) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", b); break;
        }
    }
    return out;
}

}  // namespace detail

std::string Logger::excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    const std::size_t cut = utf8_boundary(text, max_bytes);
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

std::mutex& Logger::mutex() {
    static std::mutex m;
    return m;
}

void Logger::init() {
    State& s = state();
    if (s.initialised.exchange(true)) return;
    bool colour = false;
    const char* term = std::getenv("TERM");
    if (::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb") colour = true;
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
    HeldLock lock;
    LogFile& lf = log_file();
    if (lf.file != nullptr) {
        std::fclose(lf.file);
        lf.file = nullptr;
    }
    lf.path = path;
    lf.limit = size_limit_bytes;
    if (path.empty()) return;

    std::error_code ec;
    if (path.has_parent_path()) util::create_private_directories(path.parent_path(), ec);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) >= size_limit_bytes) {
        shift_generations(path);
    }
    open_locked(lf);
}

void Logger::log(LogLevel level, std::string_view message) {
    init();
    if (static_cast<std::int32_t>(level) < state().min_level.load()) return;

    const LevelStyle st = style_of(level);
    const std::string time = local_time_text();
    // One line of bounded size, whatever the message carries.
    std::string text = detail::escape_controls(detail::strip_ansi(message));
    if (text.size() > kMaxEntryBytes) text = excerpt(text, kMaxEntryBytes);
    std::string plain;
    plain.reserve(time.size() + st.label.size() + text.size() + 8);
    plain.append("[").append(time).append("] [").append(st.label).append("] ");
    plain.append(text);

    const bool colour = state().colour.load();
    HeldLock lock;

    LogFile& lf = log_file();
    if (lf.file != nullptr) {
        write_all(lf.file, plain);
        std::fputc('\n', lf.file);
        std::fflush(lf.file);
        lf.size += plain.size() + 1;
        if (lf.limit > 0 && lf.size >= lf.limit) rotate_locked(lf);
    }

    std::FILE* stream = st.to_stderr ? stderr : stdout;
    if (colour) {
        std::string line;
        line.reserve(plain.size() + 48);
        line.append(st.colour).append("\x1b[2m[").append(time).append("]\x1b[0m ");
        line.append(st.colour).append("\x1b[1m[").append(st.label).append("]\x1b[0m ");
        line.append(st.colour).append(text).append("\x1b[0m\n");
        write_all(stream, line);
    } else {
        write_all(stream, plain);
        std::fputc('\n', stream);
    }
    std::fflush(stream);

    ring_buffer().push(std::move(plain));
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
    std::unique_lock<std::mutex> lock(mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return kUnavailable;
    t_holding_mutex = true;
    struct Release {
        ~Release() { t_holding_mutex = false; }
    } release;
    const RingBuffer& ring = ring_buffer();
    std::string out;
    out.reserve(ring.count * 90);
    for (std::uint64_t i = 0; i < ring.count; ++i) {
        out.append(ring.lines[(ring.head + i) % kHistoryLines]);
        out.push_back('\n');
    }
    return out;
}

}  // namespace tavrosen
