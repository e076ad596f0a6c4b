/*
 * Records a fatal crash and, if allowed, starts the server again. There are two paths:
 * posix_fatal_signal for fatal signals, kept to fixed buffers, and terminate_handler for uncaught
 * exceptions, which may allocate and log. Both write a report, save the resume state and, with
 * restart on, count the crash and may fork a child that executes the server anew with a delay.
 * What the signal path needs is copied into global buffers beforehand by the set_ and update_
 * functions. Both paths share g_in_handler, so the abort that ends terminate_handler does not
 * produce a second report.
 */
#include "app/crash_handler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logger.h"
#include "app/state_file.h"
#include "base/util.h"

namespace tavrosen {
namespace {

constexpr std::size_t kPathBufBytes = 4096;
constexpr std::size_t kUuidBufBytes = 256;
constexpr std::size_t kRestartArgBytes = 8192;
constexpr int kMaxRestartArgs = 128;
constexpr int kMaxFrames = 64;

struct ResumeSlot {
    char project_file[kPathBufBytes];
    char item_uuid[kUuidBufBytes];
    double position_sec;
    bool paused;
};

// Everything below is filled on the main thread before or while the
// handlers are installed; the signal path only reads it.
std::filesystem::path g_crash_log_dir;
char g_crash_log_dir_buf[kPathBufBytes];
// ".crash-resume.json" and ".crash-count", replaced through a temporary
// sibling so that a crash inside the handler leaves the old or the new one.
state_file::Target g_resume_target;
state_file::Target g_counter_target;
char g_exe_path[kPathBufBytes];
char g_restart_args[kRestartArgBytes];
std::int32_t g_restart_arg_offsets[kMaxRestartArgs];
std::int32_t g_restart_arg_count = 0;
ResumeSlot g_resume[2];
// Index into g_resume of the slot that is complete and may be read; -1 until the first update.
std::atomic<std::int32_t> g_resume_active{-1};
std::atomic<std::int32_t> g_crash_count{0};
std::atomic<std::int32_t> g_max_consecutive{0};
std::atomic<bool> g_restart_enabled{true};
std::atomic<bool> g_in_handler{false};
std::once_flag g_install_flag;
char g_start_delay_flag[] = "--start-delay-ms";
char g_start_delay_value[] = "5000";
constexpr char kProcSelfExe[] = "/proc/self/exe";

constexpr char kReportTitle[] = "Tarnvale Cue Server \u2014 Crash Report";
constexpr char kCrashBanner[] = "==================== SERVER CRASH ====================";

void copy_text(char* dst, std::size_t cap, const std::string& src) {
    const std::size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// --- async-signal-safe writers -------------------------------------------

// Writes the whole buffer; any error but EINTR abandons it.
void as_write(int fd, const char* data, std::size_t len) {
    (void)state_file::write_fully(fd, data, len);
}

void as_write_str(int fd, const char* text) {
    as_write(fd, text, std::strlen(text));
}

// Decimal digits of v into out (at least 21 bytes); returns the length.
std::size_t format_ll(char* out, long long v) {
    char tmp[24];
    std::size_t n = 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        // The digits come out last first: 42 gives '2', '4' and is turned round when copied to
        // out, after the sign. No terminator is written, so callers must use the returned length.
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    std::size_t len = 0;
    if (v < 0) out[len++] = '-';
    while (n > 0) out[len++] = tmp[--n];
    return len;
}

void as_write_ll(int fd, long long v) {
    char buf[24];
    as_write(fd, buf, format_ll(buf, v));
}

// Writes text as the inside of a JSON string. Pieces are gathered in buf to save system calls; the
// longest piece is 6 bytes, so it always fits after a flush. Bytes from 0x80 up pass unchanged,
// which keeps UTF-8 intact.
void as_write_escaped(int fd, const char* text) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[256];
    std::size_t n = 0;
    auto put = [&](const char* s, std::size_t len) {
        if (n + len > sizeof buf) {
            as_write(fd, buf, n);
            n = 0;
        }
        std::memcpy(buf + n, s, len);
        n += len;
    };
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n') {
            put("\\n", 2);
        } else if (c == '\r') {
            put("\\r", 2);
        } else if (c == '"') {
            put("\\\"", 2);
        } else if (c == '\\') {
            put("\\\\", 2);
        } else if (c < 0x20) {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            put(u, 6);
        } else {
            put(p, 1);
        }
    }
    as_write(fd, buf, n);
}

// A resume position that is not a finite number (or too large to mean
// anything) is written as 0.
double sane_position(double v) {
    return std::isfinite(v) && std::fabs(v) < 1e15 ? v : 0.0;
}

// The position with exactly three decimals, rounded half up, without any
// library formatting.
void as_write_position(int fd, double v) {
    v = sane_position(v);
    const bool negative = std::signbit(v) && v != 0.0;
    double a = negative ? -v : v;
    // sane_position has bounded the value below 1e15, so this cast cannot overflow.
    long long whole = static_cast<long long>(a);
    // 2.0625 gives 62.5 + 0.5 = 63 and prints as 2.063. For 12.9996 the sum is 1000.1, so millis
    // is 1000 and the carry below makes it 13.000.
    long long millis = static_cast<long long>((a - static_cast<double>(whole)) * 1000.0 + 0.5);
    if (millis >= 1000) {
        whole += 1;
        millis -= 1000;
    }
    if (negative) as_write(fd, "-", 1);
    as_write_ll(fd, whole);
    const char frac[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
    as_write(fd, frac, 4);
}

// Crash reports hold session history and paths: private, never through a link.
int open_private(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open counts only when the file is created; this also narrows one that
    // already existed.
    if (fd >= 0) (void)::fchmod(fd, 0600);
    return fd;
}

void write_counter(long long value) {
    char digits[24];
    const state_file::Bytes bytes{digits, format_ll(digits, value)};
    (void)state_file::replace(g_counter_target, state_file::fill_bytes, &bytes);
}

struct ResumeContent {
    const ResumeSlot* slot;
    bool library_format;  // "%.3f" on the terminate path; own digits in signal context
};

// Produces the JSON text for state_file::replace; context must point to a ResumeContent. The
// paused key appears only when it is true.
bool fill_resume(int fd, const void* context) {
    const ResumeContent& c = *static_cast<const ResumeContent*>(context);
    as_write_str(fd, "{\n  \"projectFile\": \"");
    as_write_escaped(fd, c.slot->project_file);
    as_write_str(fd, "\",\n  \"itemUuid\": \"");
    as_write_escaped(fd, c.slot->item_uuid);
    as_write_str(fd, "\",\n  \"positionSec\": ");
    if (c.library_format) {
        char num[64];
        int n = std::snprintf(num, sizeof num, "%.3f", sane_position(c.slot->position_sec));
        if (n > 0) as_write(fd, num, static_cast<std::size_t>(n));
    } else {
        as_write_position(fd, c.slot->position_sec);
    }
    if (c.slot->paused) as_write_str(fd, ",\n  \"paused\": true");
    return state_file::write_fully(fd, "\n}\n", 3);
}

// Writes ".crash-resume.json" from the active slot, when one holds a project.
void write_resume_file(bool library_format) {
    const std::int32_t active = g_resume_active.load(std::memory_order_acquire);
    if (g_resume_target.empty() || active < 0) return;
    const ResumeSlot& slot = g_resume[active];
    if (slot.project_file[0] == '\0') return;
    const ResumeContent content{&slot, library_format};
    (void)state_file::replace(g_resume_target, fill_resume, &content);
}

struct RestartDecision {
    bool enabled = false;        // automatic restart was on
    bool limit_reached = false;  // on, but too many crashes in a row
    bool restart = false;        // a new process will be started
};

// Not a mere query: with restart on it also stores the new crash count, so each path calls it just
// once. With restart off the counter file is left alone.
RestartDecision decide_restart() {
    RestartDecision d;
    if (!g_restart_enabled.load(std::memory_order_relaxed)) return d;
    d.enabled = true;
    const std::int32_t count = g_crash_count.load(std::memory_order_relaxed);
    const std::int32_t max = g_max_consecutive.load(std::memory_order_relaxed);
    write_counter(static_cast<long long>(count) + 1);
    // count holds the crashes before this one. With max 3, counts 0, 1 and 2 allow a restart and 3
    // does not; a max below 1 sets no limit.
    const bool allowed = max < 1 || count < max;
    d.limit_reached = !allowed;
    d.restart = allowed && g_exe_path[0] != '\0';
    return d;
}

// Runs in the child of the crashed process: async-signal-safe calls only.
[[noreturn]] void exec_restart_posix() {
    // The crashing signal is blocked while its handler runs and execv keeps
    // the mask: without this the new server could never report its own crash.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors from 3 up that lack close-on-exec would otherwise stay open across execv, and an
    // inherited listening socket would keep the port taken. The loop is the fallback for when
    // close_range fails.
    if (::close_range(3, ~0U, 0) != 0) {
        rlimit lim{};
        rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 4096;
        if (top > (1u << 20)) top = 1u << 20;
        for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
    }
    // Room for the program name, up to 128 arguments, the delay flag, its value and the closing
    // null: 132 entries.
    char* argv[1 + kMaxRestartArgs + 3];
    int n = 0;
    argv[n++] = g_exe_path;
    for (std::int32_t i = 0; i < g_restart_arg_count; ++i) argv[n++] = g_restart_args + g_restart_arg_offsets[i];
    // The delay of 5000 ms gives the crashed process time to end and release its port. Being last
    // it overrides an earlier one, since parse_cli keeps the last value.
    argv[n++] = g_start_delay_flag;
    argv[n++] = g_start_delay_value;
    argv[n] = nullptr;
    // The image that crashed, even when an upgrade has replaced or deleted
    // the file since it started; the path only where /proc is missing.
    ::execv(kProcSelfExe, argv);
    ::execv(g_exe_path, argv);
    ::_exit(127);
}

// The parent does not wait for the child. A failed fork returns -1 and is passed over, so the
// crash handling goes on without a restart.
void start_restart_child() {
    // _Fork runs no fork handlers, so it is safe in a signal handler and
    // cannot hang on a lock another thread held at the crash.
    if (::_Fork() == 0) exec_restart_posix();
}

const char* signal_reason(int signo) {
    switch (signo) {
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGFPE: return "SIGFPE (floating-point exception)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    default: return "Unknown signal";
    }
}

// buf must hold kPathBufBytes and len must stay at least one below that, or room would wrap round;
// both hold when len starts at 0. What does not fit is cut off.
void append_piece(char* buf, std::size_t& len, const char* piece, std::size_t piece_len) {
    const std::size_t room = kPathBufBytes - 1 - len;
    const std::size_t n = piece_len < room ? piece_len : room;
    std::memcpy(buf + len, piece, n);
    len += n;
    buf[len] = '\0';
}

// Signal context: no allocation, no locks, no library formatting.
void posix_fatal_signal(int signo) {
    // Reached again when the handler itself crashes with a different signal, or when
    // terminate_handler aborts. The default action then ends the process; a raised signal that is
    // still blocked takes effect when the handler returns.
    if (g_in_handler.exchange(true)) {
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        return;
    }
    const char* reason = signal_reason(signo);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long pid = ::getpid();

    // Builds the directory, then a name such as tavrosen-crash-1000-42.log from epoch seconds and
    // process id, which keeps processes that crash in the same second apart.
    char report[kPathBufBytes];
    std::size_t len = 0;
    report[0] = '\0';
    char num[24];
    append_piece(report, len, g_crash_log_dir_buf, std::strlen(g_crash_log_dir_buf));
    if (len > 0) append_piece(report, len, "/", 1);
    append_piece(report, len, "tavrosen-crash-", 15);
    append_piece(report, len, num, format_ll(num, static_cast<long long>(now.tv_sec)));
    append_piece(report, len, "-", 1);
    append_piece(report, len, num, format_ll(num, pid));
    append_piece(report, len, ".log", 4);

    int fd = open_private(report);
    if (fd >= 0) {
        as_write_str(fd, kReportTitle);
        as_write_str(fd, "\n================================\nTime (epoch): ");
        as_write_ll(fd, static_cast<long long>(now.tv_sec));
        as_write_str(fd, "\nPID    : ");
        as_write_ll(fd, pid);
        as_write_str(fd, "\nReason : ");
        as_write_str(fd, reason);
        as_write_str(fd, "\n\nStack trace:\n");
        void* frames[kMaxFrames];
        int depth = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, depth, fd);
        as_write_str(fd, "\n(session history is in the rolling server log, if enabled)\n");
        ::close(fd);
    }

    as_write_str(2, "\n");
    as_write_str(2, kCrashBanner);
    as_write_str(2, "\n");
    as_write_str(2, reason);
    as_write_str(2, "\nCrash log: ");
    as_write_str(2, report);
    as_write_str(2, "\n");

    // Comes before the child is started, so that the new process finds the finished file.
    write_resume_file(false);

    const RestartDecision d = decide_restart();
    // The child is forked before the signal is raised again, because that ends this process. Dying
    // by the same signal under its default action shows the true cause to whoever waits for the
    // process and allows a core dump.
    if (d.restart) {
        start_restart_child();
    } else if (d.limit_reached) {
        as_write_str(2, "Auto-restart DISABLED \u2014 too many consecutive crashes.\n");
    }

    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

std::string timestamp_for_filename() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}_{:02d}_{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The logger takes its mutex; if the crashing thread holds it, waiting would
// never end. Another thread holds it for one line only, but may be stuck
// writing to a console nobody reads: wait a little, not for ever.
bool logger_is_free() {
    // Checked first: otherwise this thread would be waiting for a lock that it holds itself.
    if (Logger::held_by_this_thread()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    do {
        if (Logger::mutex().try_lock()) {
            Logger::mutex().unlock();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void emit_crash_report(const std::string& reason, const std::string& trace) {
    // Decided first because the log lines below tell whether a restart follows; the child itself
    // starts only at the end.
    const RestartDecision d = decide_restart();
    if (d.enabled) g_crash_count.fetch_add(1, std::memory_order_relaxed);

    const bool can_log = logger_is_free();
    bool logged = false;
    if (can_log) {
        // An exception must not leave this function: it runs inside the terminate handler, and the
        // remaining steps would be lost.
        try {
            Logger::log(LogLevel::Error, kCrashBanner);
            Logger::error("Reason : {}", reason);
            if (d.restart) {
                Logger::log(LogLevel::Error, "Restart: server will relaunch in 5 seconds.");
            } else if (d.limit_reached) {
                Logger::log(LogLevel::Error,
                            "Restart: DISABLED \u2014 too many consecutive crashes; not relaunching.");
            }
            Logger::log(LogLevel::Error, "Log    : see tavrosen-crash-*.log in the server crash-logs folder.");
            Logger::log(LogLevel::Error, "Stack trace:");
            std::size_t start = 0;
            // Logs one entry per line. The final newline adds no empty entry: for "a\nb\n" start
            // reaches 4, the size, and the loop ends.
            while (start < trace.size()) {
                std::size_t nl = trace.find('\n', start);
                if (nl == std::string::npos) nl = trace.size();
                Logger::error("  {}", trace.substr(start, nl - start));
                start = nl + 1;
            }
            Logger::log(LogLevel::Error, std::string(54, '='));
            logged = true;
        } catch (...) {
        }
    }
    // Also taken when logging threw halfway, so the full text may follow a partial one.
    if (!logged) {
        const std::string text = "CRASH: " + reason + '\n' + trace + '\n';
        as_write(2, text.data(), text.size());
    }

    try {
        std::filesystem::path dir = g_crash_log_dir.empty() ? std::filesystem::path(".") : g_crash_log_dir;
        std::error_code ec;
        util::create_private_directories(dir, ec);
        const std::string stamp = timestamp_for_filename();
        const long long pid = ::getpid();
        const auto report = dir / fmt::format("tavrosen-crash-{}-{}.log", stamp, pid);
        int fd = open_private(report.c_str());
        if (fd >= 0) {
            std::string text = fmt::format(
                "{}\n{}\nTime   : {}\nPID    : {}\nReason : {}\n\nStack trace:\n{}\n{}\nSession log (oldest first):\n\n",
                kReportTitle, std::string(32, '='), stamp, pid, reason, trace, std::string(32, '='));
            text += Logger::dump_history();
            as_write(fd, text.data(), text.size());
            ::fsync(fd);
            ::close(fd);
            if (can_log) Logger::error("Crash log written: {}", report.string());
        }
    } catch (...) {
    }

    try {
        write_resume_file(true);
    } catch (...) {
    }

    // Last, so that the attempts to write the report and the resume file are over before the new
    // server runs.
    if (d.restart) start_restart_child();
}

void terminate_handler() {
    if (g_in_handler.exchange(true)) std::abort();
    std::string reason = "std::terminate called";
    // Null when terminate was called without an active exception; the default reason then stands.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = std::string("Uncaught std::exception: ") + e.what();
        } catch (...) {
            reason = "Uncaught non-std exception (foreign type)";
        }
    }
    void* frames[kMaxFrames];
    const int depth = ::backtrace(frames, kMaxFrames);
    // One allocated block holds the array and its strings, so a single free is enough. It is null
    // when memory runs out, and the frames are then listed as (?).
    char** symbols = ::backtrace_symbols(frames, depth);
    std::string trace;
    for (int i = 0; i < depth; ++i) {
        trace += fmt::format("  #{}  {}\n", i, symbols != nullptr ? symbols[i] : "(?)");
    }
    std::free(symbols);
    emit_crash_report(reason, trace);
    std::abort();
}

}  // namespace

void install_crash_handlers(const std::filesystem::path& crash_log_dir) {
    // Only the first call takes effect; a later one with another directory is ignored.
    std::call_once(g_install_flag, [&] {
        std::error_code ec;
        g_crash_log_dir = crash_log_dir;
        if (g_crash_log_dir.empty()) {
            g_crash_log_dir = std::filesystem::current_path(ec);
            if (ec || g_crash_log_dir.empty()) g_crash_log_dir = ".";
        }
        util::create_private_directories(g_crash_log_dir, ec);
        copy_text(g_crash_log_dir_buf, sizeof g_crash_log_dir_buf, g_crash_log_dir.string());

        // The unwinder is loaded on first use, which may allocate: do it now,
        // not in the signal handler.
        void* warm_up[1];
        ::backtrace(warm_up, 1);

        std::set_terminate(terminate_handler);

        // The other threads each install their own at their start.
        util::install_thread_signal_stack();

        struct sigaction sa {};
        sa.sa_handler = posix_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_ONSTACK lets the handler run after a stack overflow, on the separate stack installed
        // above. SA_RESETHAND puts back the default action on entry, so the same signal raised
        // again ends the process.
        sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
        for (int signo : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) ::sigaction(signo, &sa, nullptr);
    });
}

// Copies what a relaunch needs into the fixed buffers. Without this call g_exe_path is empty and
// decide_restart allows no restart.
void set_crash_exe_info(const std::filesystem::path& exe_path, const std::vector<std::string>& restart_args,
                        const std::filesystem::path& resume_file) {
    copy_text(g_exe_path, sizeof g_exe_path, exe_path.string());
    state_file::prepare(g_resume_target, resume_file, state_file::process_temporary_suffix().c_str());

    std::memset(g_restart_args, 0, sizeof g_restart_args);
    g_restart_arg_count = 0;
    std::size_t used = 0;
    for (const std::string& arg : restart_args) {
        // Each argument is packed with its terminator behind the one before: -p and 8080 get
        // offsets 0 and 3, and used becomes 8.
        const std::size_t need = arg.size() + 1;
        if (g_restart_arg_count >= kMaxRestartArgs || need > sizeof g_restart_args - used) {
            Logger::log(LogLevel::Warn,
                        "Crash restart arguments exceed the fixed safety buffer; extra arguments will not be restored.");
            break;
        }
        std::memcpy(g_restart_args + used, arg.c_str(), need);
        g_restart_arg_offsets[g_restart_arg_count++] = static_cast<std::int32_t>(used);
        used += need;
    }
}

// count is the number of crashes in a row before this run, and a negative one is taken as 0. A
// max_consecutive below 1 means no limit.
void set_crash_restart_guard(const std::filesystem::path& counter_file, int count, int max_consecutive) {
    state_file::prepare(g_counter_target, counter_file, state_file::process_temporary_suffix().c_str());
    g_crash_count.store(count < 0 ? 0 : count, std::memory_order_relaxed);
    g_max_consecutive.store(max_consecutive, std::memory_order_relaxed);
}

void reset_crash_restart_guard() {
    g_crash_count.store(0, std::memory_order_relaxed);
    write_counter(0);
}

void disable_crash_restart() {
    g_restart_enabled.store(false, std::memory_order_relaxed);
}

// Fills the slot that is not active and then publishes it: the index goes from -1 to 0, then 1, 0
// and so on. A crash in the middle of the copying still finds the older slot whole. Calls must not
// overlap, or two of them would fill the same slot.
void update_crash_resume_state(const std::string& project_file, const std::string& item_uuid, double position_sec,
                               bool paused) {
    const std::int32_t active = g_resume_active.load(std::memory_order_relaxed);
    const std::int32_t slot = active < 0 ? 0 : 1 - active;
    copy_text(g_resume[slot].project_file, kPathBufBytes, project_file);
    copy_text(g_resume[slot].item_uuid, kUuidBufBytes, item_uuid);
    g_resume[slot].position_sec = sane_position(position_sec);
    g_resume[slot].paused = paused;
    // Release pairs with the acquire load in write_resume_file, so a reader that sees the index
    // also sees the slot's contents.
    g_resume_active.store(slot, std::memory_order_release);
}

void prune_crash_logs(const std::filesystem::path& crash_log_dir, std::size_t keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(crash_log_dir, ec)) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> reports;
    for (fs::directory_iterator it(crash_log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!p.filename().string().starts_with("tavrosen-crash-") || p.extension() != ".log") continue;
        std::error_code tec;
        fs::file_time_type t = fs::last_write_time(p, tec);
        // A report whose time cannot be read sorts as the oldest and is removed first.
        reports.emplace_back(tec ? fs::file_time_type::min() : t, p);
    }
    // After a listing error the set may be incomplete, so nothing is removed.
    if (ec || reports.size() <= keep) return;
    std::stable_sort(reports.begin(), reports.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Adding keep to i avoids an unsigned subtraction that could wrap. With 5 reports and keep 3,
    // indexes 0 and 1 go, the two oldest.
    for (std::size_t i = 0; i + keep < reports.size(); ++i) {
        std::error_code rec;
        fs::remove(reports[i].second, rec);
    }
}

namespace crash_restart {

std::vector<std::string> filtered_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        // Drops the flag and its value, since exec_restart_posix adds its own pair; otherwise the
        // list would grow by one pair with each relaunch. For -p 80 --start-delay-ms 5000 the
        // result is -p 80.
        if (std::strcmp(argv[i], "--start-delay-ms") == 0) {
            ++i;
            continue;
        }
        out.emplace_back(argv[i]);
    }
    return out;
}

}  // namespace crash_restart
}  // namespace tavrosen
