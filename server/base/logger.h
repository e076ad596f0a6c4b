#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavrosen {

enum class LogLevel : std::int32_t {
    Debug = 0,
    Info = 1,
    Success = 2,
    Warn = 3,
    Error = 4,
    ApiRequest = 5,
    ApiResponse = 6,
    Playback = 7,
};

// The one process-wide log: history ring, rolling file and console, in that
// order under one mutex. Static members only.
//
// Whatever a message carries from a client, an entry stays one line of
// bounded size: control characters are written as escapes (\n, \x1b, ...)
// and a message beyond kMaxEntryBytes is cut, with its length noted. The
// history is bounded in lines and in bytes, and the file rotates by size
// while the server runs.
class Logger {
public:
    Logger() = delete;

    // The longest message an entry keeps (after escaping).
    static constexpr std::size_t kMaxEntryBytes = 4096;
    // What an excerpt keeps of a client's message or body.
    static constexpr std::size_t kExcerptBytes = 512;
    // The history ring: at most this many lines and bytes.
    static constexpr std::size_t kHistoryLines = 16384;
    static constexpr std::size_t kHistoryBytes = 4u << 20;
    // Older generations of the log file kept beside it (".1" newest).
    static constexpr int kOldLogFiles = 3;

    // Decides console colour once per process; log and raw call it themselves.
    static void init();
    static void set_min_level(LogLevel level);
    static LogLevel min_level();
    static void set_color_enabled(bool enabled);
    static bool color_enabled();

    // Closes any open file; a non-empty path is opened for appending (mode
    // 0600, never through a symbolic link). Whenever the file holds at least
    // size_limit_bytes, now or once an entry takes it there, it is moved to
    // "<path>.1" (".1" to ".2" and so on, kOldLogFiles kept) and a new file
    // is begun.
    static void set_log_file(const std::filesystem::path& path, std::size_t size_limit_bytes);

    static void log(LogLevel level, std::string_view message);

    // Console only: never reaches the file or the history ring.
    static void raw(std::string_view text);
    static void rule();

    // The history ring, oldest line first; never blocks (crash-time use).
    static std::string dump_history();

    static std::mutex& mutex();

    // The text itself when it is at most max_bytes long, else its first
    // max_bytes (never splitting a UTF-8 character) and "... (N bytes)":
    // how a client's message or body is logged.
    static std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

    // True while the calling thread is inside the logger holding its mutex:
    // a crash handler on that thread must not take it again (nor try to).
    static bool held_by_this_thread();

    template <typename... Args>
    static void debug(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void info(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void success(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Success, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void warn(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void error(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void api_request(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::ApiRequest, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void api_response(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::ApiResponse, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static void playback(fmt::format_string<Args...> f, Args&&... args) {
        log(LogLevel::Playback, fmt::format(f, std::forward<Args>(args)...));
    }
};

namespace detail {
// Removes ANSI control sequences (ESC '[' ... final byte 0x40..0x7E).
std::string strip_ansi(std::string_view text);
// Writes control characters as escapes: \n, \r and \t, \xHH for the other
// C0 bytes and DEL, \u00HH for the C1 controls (U+0080..U+009F), so that no
// text can begin a line of its own or steer a terminal.
std::string escape_controls(std::string_view text);
}  // namespace detail

}  // namespace tavrosen
