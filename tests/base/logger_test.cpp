/*
 * Follows log entries from the Logger calls to their three destinations: the console streams, the
 * history kept in memory and the log file. The tests check what is escaped, stripped, cut or
 * dropped on the way. The Logger's state belongs to the whole process, so tests put back the
 * minimum level, the colour setting and the log file, and history checks look at the newest lines
 * or at entries they wrote themselves. Cases that need an untouched process, or that replace
 * stdout, run in a child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/logger.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

const std::string kLoggerProbe = VEXOR_TEST_HELPER_DIR "/logger_probe";

using test::read_text_file;
using test::TempDir;

// Console output of fn, with colour forced off or on for its duration.
struct Console {
    std::string out;
    std::string err;
};

// Saves the colour setting, runs fn with the wanted one while both streams are captured, and then
// restores it. GoogleTest allows one capture per stream at a time, so fn must not capture again,
// nor may calls to this be nested.
template <typename Fn>
Console capture_console(bool colour, Fn fn) {
    Logger::init();
    const bool before = Logger::color_enabled();
    Logger::set_color_enabled(colour);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Console c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    Logger::set_color_enabled(before);
    return c;
}

// Drops the final newline and returns what follows the newline before it. With a single line rfind
// gives npos, and npos + 1 wraps to 0, so the whole line is returned.
std::string last_history_line() {
    std::string h = Logger::dump_history();
    if (h.empty()) return {};
    h.pop_back();
    return h.substr(h.rfind('\n') + 1);
}

TEST(StripAnsi, RemovesControlSequences) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    // A sequence starts at ESC followed by '[', so an ESC without the bracket is kept, while an
    // unfinished sequence takes the rest of the text with it. The literals are split before "b"
    // because a \x escape takes in every hex digit that follows.
    const Case cases[] = {
        {"plain", "hello", "hello"},
        {"colour", "\x1b[31mred\x1b[0m", "red"},
        {"256-colour and bold", "\x1b[38;5;208m\x1b[1mx\x1b[0m!", "x!"},
        {"unterminated drops rest", "ok \x1b[12", "ok "},
        {"escape at the very end", "ok\x1b[", "ok"},
        {"lone escape stays", "a\x1b" "b", "a\x1b" "b"},
        {"trailing lone escape stays", "a\x1b", "a\x1b"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::strip_ansi(c.in), c.out) << c.name;
}

TEST(LoggerConsole, EachLevelHasItsLabelAndStream) {
    struct Case {
        LogLevel level;
        const char* label;
        bool to_stderr;
    };
    const Case cases[] = {
        {LogLevel::Debug, "DBUG", false},          {LogLevel::Info, "INFO", false},
        {LogLevel::Success, "OK", false},          {LogLevel::Warn, "WARNING", true},
        {LogLevel::Error, "ERROR", true},          {LogLevel::ApiRequest, "API REQUEST", false},
        {LogLevel::ApiResponse, "API RESPONSE", false}, {LogLevel::Playback, "PLAYBACK", false},
        {static_cast<LogLevel>(9), "????", false},
    };
    // With the minimum left at Info the Debug row would print nothing and fail the size check.
    Logger::set_min_level(LogLevel::Debug);
    for (const Case& c : cases) {
        Console con = capture_console(false, [&] { Logger::log(c.level, "entry text"); });
        const std::string& hit = c.to_stderr ? con.err : con.out;
        const std::string& miss = c.to_stderr ? con.out : con.err;
        const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
        // The stamp takes 22 characters: two brackets, 19 for date and time, and a space. The size
        // is asserted first because substr(22) throws on a shorter string.
        ASSERT_GT(hit.size(), 22u) << c.label;
        EXPECT_TRUE(std::regex_match(hit.substr(0, 22), stamp)) << c.label << ": " << hit;
        EXPECT_EQ(hit.substr(22), fmt::format("[{}] entry text\n", c.label));
        EXPECT_EQ(miss, "") << c.label;
    }
    Logger::set_min_level(LogLevel::Info);
}

TEST(LoggerConsole, TemplatesFormatBeforeLogging) {
    Console con = capture_console(false, [] {
        Logger::success("Audio engine running ({} Hz mix, {:.1f} s).", 48000, 2.25);
        Logger::error("{} failed", std::string("save"));
    });
    // 2.25 is exact in binary, so one decimal is a tie, which rounds to the even digit: 2.2, not
    // 2.3.
    EXPECT_NE(con.out.find("] [OK] Audio engine running (48000 Hz mix, 2.2 s).\n"), std::string::npos) << con.out;
    EXPECT_NE(con.err.find("] [ERROR] save failed\n"), std::string::npos) << con.err;
}

// A message's own control sequences never reach a terminal: a client's
// text could clear the line and print another. Only the level's colour does.
TEST(LoggerConsole, ColourConsoleColoursTheLevelButShowsTheMessageStripped) {
    Console con = capture_console(true, [] { Logger::warn("a \x1b[1mbold\x1b[0m word\x1b[2K"); });
    // The expected entry has a dim yellow stamp, a bold yellow label and a yellow message, each
    // closed by a reset. The bold and the clear-line sequence (ESC[2K) from the message itself
    // must be gone.
    const std::regex coloured(
        "\x1b\\[33m\x1b\\[2m\\[[0-9: -]{19}\\]\x1b\\[0m \x1b\\[33m\x1b\\[1m\\[WARNING\\]\x1b\\[0m "
        "\x1b\\[33ma bold word\x1b\\[0m\n");
    EXPECT_TRUE(std::regex_match(con.err, coloured)) << con.err;
    EXPECT_TRUE(last_history_line().ends_with("] [WARNING] a bold word")) << last_history_line();
}

// Whatever a message carries, its entry is one line of bounded size, the
// same in the history, the file and on the console.
TEST(LoggerEntries, ControlCharactersAreEscapedAndLongMessagesCut) {
    struct Case {
        const char* name;
        std::string message;
        std::string entry;
    };
    const std::string long_text(10000, 'y');
    // The C0 row gives its length, 8, because the text holds a NUL that would otherwise end it
    // after "n". The bytes c2 85 are U+0085, a C1 control, and are escaped; c2 a0 is U+00A0, just
    // past that range, and stays.
    const Case cases[] = {
        {"a newline", "x\n[2020-01-01 00:00:00] [ERROR] FORGED", "x\\n[2020-01-01 00:00:00] [ERROR] FORGED"},
        {"a carriage return and a tab", "a\r\tb", "a\\r\\tb"},
        {"other C0 bytes, DEL and a lone escape", std::string("n\0u\x01l\x7f\x1bx", 8), "n\\x00u\\x01l\\x7f\\x1bx"},
        {"a C1 control (NEL)", "a\xc2\x85" "b", "a\\u0085b"},
        {"other UTF-8 stays", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"a message over the entry limit", long_text,
         std::string(Logger::kMaxEntryBytes, 'y') + "... (10000 bytes)"},
    };
    for (const Case& c : cases) {
        Console con = capture_console(false, [&] { Logger::info("{}", c.message); });
        EXPECT_TRUE(last_history_line().ends_with("] [INFO] " + c.entry)) << c.name << ": " << last_history_line();
        EXPECT_TRUE(con.out.ends_with("] [INFO] " + c.entry + "\n")) << c.name;
        // An unescaped newline in the message would make this 2 and let the text after it pass for
        // an entry of its own.
        EXPECT_EQ(std::count(con.out.begin(), con.out.end(), '\n'), 1) << c.name;
    }
}

TEST(LoggerEntries, AnExcerptKeepsTheStartAndNamesTheLength) {
    struct Case {
        const char* name;
        std::string text;
        std::string excerpt;
    };
    const std::string two_byte = "\xc3\xa9";
    // In the last row the two-byte character fills bytes 512 and 513, so a cut at 512 would split
    // it. The cut moves back to 511, and the length named is that of the full text: 511 + 2 + 2 =
    // 515.
    const Case cases[] = {
        {"short text stays whole", "abc", "abc"},
        {"exactly the limit stays whole", std::string(512, 'a'), std::string(512, 'a')},
        {"longer text is cut", std::string(600, 'a'), std::string(512, 'a') + "... (600 bytes)"},
        {"a character across the cut is left out whole", std::string(511, 'a') + two_byte + "zz",
         std::string(511, 'a') + "... (515 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Logger::excerpt(c.text), c.excerpt) << c.name;
}

TEST(LoggerLevels, EntriesBelowTheMinimumGoNowhere) {
    Logger::set_min_level(LogLevel::Info);
    Console dropped = capture_console(false, [] { Logger::debug("hidden {}", 1); });
    EXPECT_EQ(dropped.out + dropped.err, "");
    // Looks through the whole history and not just its last line, since an entry that was dropped
    // leaves some older line as the last.
    EXPECT_EQ(Logger::dump_history().find("hidden 1"), std::string::npos);

    Logger::set_min_level(LogLevel::Debug);
    Console shown = capture_console(false, [] { Logger::debug("shown {}", 2); });
    Logger::set_min_level(LogLevel::Info);
    EXPECT_NE(shown.out.find("[DBUG] shown 2"), std::string::npos);
    EXPECT_TRUE(last_history_line().ends_with("[DBUG] shown 2"));
}

TEST(LoggerHistory, HoldsTheLast16384LinesOldestFirst) {
    constexpr int kLines = 16384;
    capture_console(false, [] {
        // The loop runs to kLines inclusive and so writes 16385 entries, one more than fits. That
        // pushes out "ring 0" and whatever earlier tests had logged, which makes "ring 1" the
        // oldest.
        for (int i = 0; i <= kLines; ++i) Logger::info("ring {}", i);
    });
    const std::string h = Logger::dump_history();
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), kLines);
    const std::string first = h.substr(0, h.find('\n'));
    EXPECT_TRUE(first.ends_with("[INFO] ring 1")) << first;
    EXPECT_TRUE(last_history_line().ends_with("[INFO] ring 16384"));
}

// Long lines fill the history's bytes before its lines: the oldest go.
TEST(LoggerHistory, HoldsAtMostItsBytes) {
    capture_console(false, [] {
        // 3000 entries are far fewer than the 16384 lines the history can hold, so if "wide 0" is
        // gone, the limit on bytes has removed it.
        for (int i = 0; i < 3000; ++i) Logger::info("wide {} {}", i, std::string(4000, 'w'));
    });
    const std::string h = Logger::dump_history();
    // The allowance of kHistoryLines leaves room for one newline per line in the dump on top of
    // the stored bytes.
    EXPECT_LE(h.size(), Logger::kHistoryBytes + Logger::kHistoryLines);
    // The lower bound catches a history that throws away far more than it needs to when it is
    // full.
    EXPECT_GT(h.size(), Logger::kHistoryBytes / 2);
    EXPECT_TRUE(last_history_line().find("wide 2999 ") != std::string::npos);
    EXPECT_EQ(h.find("wide 0 "), std::string::npos);
}

TEST(LoggerHistory, IsEmptyInAFreshProcess) {
    // Needs a process of its own, because other tests in this one may already have filled the
    // history.
    test::ChildRun run = test::run_child({.argv = {kLoggerProbe, "empty-history"}, .env = {}});
    ASSERT_TRUE(run.exit);
    EXPECT_EQ(run.exit->exit_code(), 0);
}

TEST(LoggerHistory, IsNotWaitedForWhileTheMutexIsHeld) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool release = false;
    // The holder takes the logger's mutex first and then reports through held. It keeps that mutex
    // until release is set, which happens only after the dump below has returned.
    std::thread holder([&] {
        std::lock_guard<std::mutex> logger_lock(Logger::mutex());
        std::unique_lock<std::mutex> lk(m);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return held; });
    }
    // A dump_history that waited for the mutex would hang here for good, since the holder is let
    // go only afterwards.
    EXPECT_EQ(Logger::dump_history(), "(log history unavailable \u2014 mutex held at crash time)\n");
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
}

// A crash handler running on the thread that is inside the logger (here: the
// console write) must neither take the mutex again nor try to: trying to
// lock a std::mutex one holds is undefined. The logger says so instead.
struct InsideTheLogger {
    bool held = false;
    std::string history;
};
// Global because the stream is opened with a null cookie, so console_write has no other way to
// hand back what it saw.
InsideTheLogger g_inside;

// Stands in for the console and runs wherever stdio writes the stream out. It reports the full
// size as written, as a smaller number would count as a write error.
ssize_t console_write(void*, const char*, std::size_t size) {
    g_inside.held = Logger::held_by_this_thread();
    g_inside.history = Logger::dump_history();
    return static_cast<ssize_t>(size);
}

TEST(LoggerHistory, KnowsWhenItsOwnThreadHoldsTheMutex) {
    EXPECT_FALSE(Logger::held_by_this_thread());
    // stdout is replaced for good, so this happens in a forked child. The child's exit code
    // carries the result: 0 for success, 1 for a wrong observation, 3 when the stream could not be
    // opened.
    const int code = test::run_in_fork([] {
        cookie_io_functions_t io{};
        io.write = console_write;
        FILE* console = ::fopencookie(nullptr, "w", io);
        if (console == nullptr) return 3;
        stdout = console;
        Logger::info("inside");
        // If the entry were still buffered at this point, the flush would call console_write
        // outside the logger and set held to false, failing the test. The logger therefore has to
        // write the entry out while it holds its mutex.
        std::fflush(stdout);
        const bool ok = g_inside.held &&
                        g_inside.history == "(log history unavailable \u2014 mutex held at crash time)\n" &&
                        !Logger::held_by_this_thread();
        return ok ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(LoggerFile, ReceivesStrippedEntriesButNoRawLines) {
    TempDir dir;
    const auto path = dir / "logs" / "server.log";  // the folder is created
    Logger::set_log_file(path, 10485760);
    capture_console(true, [] {
        Logger::info("\x1b[32mgreen\x1b[0m text");
        Logger::raw("banner only \x1b[1mbold\x1b[0m");
        Logger::rule();
        // The unfinished sequence is dropped up to the end of the message, which leaves "cut "
        // with its trailing space, as the pattern below expects.
        Logger::warn("cut \x1b[12");
    });
    // An empty path closes the file, so the entry that follows must not appear in it.
    Logger::set_log_file({}, 0);
    Logger::info("after close");

    const std::string text = read_text_file(path);
    const std::regex expected(R"(\[[0-9: -]{19}\] \[INFO\] green text\n\[[0-9: -]{19}\] \[WARNING\] cut \n)");
    // regex_match has to cover the whole text, so a banner, a rule or the entry logged after
    // closing would fail it too.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    const std::string h = Logger::dump_history();
    EXPECT_EQ(h.find("banner only"), std::string::npos);
    EXPECT_EQ(h.find("----"), std::string::npos);
    EXPECT_NE(h.find("[WARNING] cut \n"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoggerFile, RawLinesKeepEscapesOnlyWithColour) {
    Console plain = capture_console(false, [] { Logger::raw("\x1b[1mBold\x1b[0m"); });
    Console colour = capture_console(true, [] { Logger::raw("\x1b[1mBold\x1b[0m"); });
    EXPECT_EQ(plain.out, "Bold\n");
    EXPECT_EQ(colour.out, "\x1b[1mBold\x1b[0m\n");
    Console rule = capture_console(false, [] { Logger::rule(); });
    EXPECT_EQ(rule.out, std::string(80, '-') + "\n");
}

TEST(LoggerFile, MovesAFileAtItsLimitAsideAtTheStart) {
    struct Case {
        const char* name;
        std::size_t size;
        bool rotated;
    };
    // The entry written below takes 31 bytes: the 22 of the stamp, "[INFO] ", "!" and a newline.
    // Starting at 4096 - 64 = 4032, the file ends at 4063 and stays under the limit.
    constexpr std::size_t kLimit = 4096;
    // Below the limit by more than one entry is appended to.
    const Case cases[] = {{"below the limit is appended to", kLimit - 64, false},
                          {"exactly the limit is moved aside", kLimit, true},
                          {"past the limit is moved aside", kLimit + 10, true}};
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / "server.log";
        const auto older = dir / "server.log.1";
        test::write_text_file(older, "very old\n");
        test::write_text_file(path, std::string(c.size, 'x'));
        Logger::set_log_file(path, kLimit);
        // A short entry: the file below the limit stays below it.
        capture_console(false, [] { Logger::info("!"); });
        Logger::set_log_file({}, 0);

        const std::string now = read_text_file(path);
        if (c.rotated) {
            EXPECT_EQ(read_text_file(older), std::string(c.size, 'x')) << c.name;
            EXPECT_EQ(read_text_file(dir / "server.log.2"), "very old\n") << c.name << ": the older one moves on";
            // A file starting with "[" begins with a new entry and carries over none of the old
            // 'x' filling.
            EXPECT_EQ(now.substr(0, 1), "[") << c.name;
        } else {
            EXPECT_EQ(read_text_file(older), "very old\n") << c.name;
            EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'x')) << c.name;
        }
        EXPECT_TRUE(now.ends_with("[INFO] !\n")) << c.name;
    }
}

// A long run rotates as it goes: the file never grows far past its limit,
// and the kept generations (the oldest dropped) are the user's alone.
TEST(LoggerFile, RotatesWhileInUseKeepingAFewPrivateGenerations) {
    TempDir dir;
    const auto path = dir / "server.log";
    constexpr std::size_t kLimit = 4096;
    test::write_text_file(dir / "server.log.2", "from an older build\n");
    ::chmod((dir / "server.log.2").c_str(), 0644);
    Logger::set_log_file(path, kLimit);
    capture_console(false, [] {
        // Each entry takes 190 bytes with its stamp and label, about 38,000 in all, so a file
        // limited to 4096 has to rotate several times during the loop.
        for (int i = 0; i < 200; ++i) Logger::info("entry {:03d} {}", i, std::string(150, 'e'));
    });
    Logger::set_log_file({}, 0);

    EXPECT_TRUE(read_text_file(path).find("entry 199 ") != std::string::npos);
    for (int n = 1; n <= Logger::kOldLogFiles; ++n) {
        const auto older = dir / fmt::format("server.log.{}", n);
        struct stat st {};
        ASSERT_EQ(::stat(older.c_str(), &st), 0) << older;
        // Holds for each kept generation, so the 0644 file planted above must not pass its wider
        // mode on to any of them.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << older;
        // The extra 256 bytes leave room for one 190-byte entry that runs past the limit.
        EXPECT_LT(static_cast<std::size_t>(st.st_size), kLimit + 256) << older;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("server.log.{}", Logger::kOldLogFiles + 1)));
    // Newest first: ".1" holds the entries just before the current file's.
    const std::string newer = read_text_file(dir / "server.log.1");
    const std::string older = read_text_file(dir / "server.log.2");
    // Numbers padded to three digits sort as text in numeric order, so comparing from the first
    // "entry " on compares the first entry number of each file and skips the time stamps.
    EXPECT_LT(older.substr(older.find("entry ")), newer.substr(newer.find("entry ")));
}

TEST(LoggerFile, NeverOpensThroughASymbolicLinkAndNarrowsAnOldMode) {
    TempDir dir;
    const auto target = dir / "elsewhere.txt";
    const auto link = dir / "server.log";
    test::write_text_file(target, "keep\n");
    std::filesystem::create_symlink(target, link);
    // The file is opened inside the capture because the refusal is reported on stderr by
    // set_log_file itself.
    Console con = capture_console(false, [&] {
        Logger::set_log_file(link, 10485760);
        Logger::info("must not land in the link target");
    });
    Logger::set_log_file({}, 0);
    EXPECT_NE(con.err.find("[logger] failed to open log file\n"), std::string::npos);
    EXPECT_EQ(read_text_file(target), "keep\n");

    const auto wide = dir / "wide.log";
    test::write_text_file(wide, "");
    ::chmod(wide.c_str(), 0644);
    // Nothing is logged between opening and closing, so it is the opening that must narrow the
    // mode from 0644 to 0600.
    Logger::set_log_file(wide, 10485760);
    Logger::set_log_file({}, 0);
    struct stat st {};
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The colour decision runs once per process, so each case runs in a fresh
// program whose standard output is a pseudo-terminal or a file.
TEST(LoggerColour, FollowsTerminalTermAndTheColourVariables) {
    struct Case {
        const char* name;
        bool terminal;
        std::optional<std::string> term;
        std::optional<std::string> no_color;
        std::optional<std::string> force_color;
        bool colour;
    };
    // An empty optional leaves the variable unset, which differs from "": NO_COLOR counts as soon
    // as it is set, even with an empty value.
    const Case cases[] = {
        {"terminal with TERM", true, "xterm-256color", {}, {}, true},
        {"terminal with TERM=dumb", true, "dumb", {}, {}, false},
        {"terminal without TERM", true, {}, {}, {}, false},
        {"no terminal", false, "xterm", {}, {}, false},
        {"NO_COLOR set but empty", true, "xterm", "", {}, false},
        {"FORCE_COLOR wins over NO_COLOR and no terminal", false, "dumb", "1", "1", true},
    };
    for (const Case& c : cases) {
        test::ChildSpec params{.argv = {kLoggerProbe, "colour"},
                             .env = {{"TERM", c.term}, {"NO_COLOR", c.no_color}, {"FORCE_COLOR", c.force_color}},
                             .stdout_is_terminal = c.terminal};
        test::ChildRun run = test::run_child(params);
        ASSERT_TRUE(run.exit) << c.name;
        // The probe answers 10 for colour and 11 for none, so a run that ends with an ordinary 0
        // or 1 matches neither and fails the case.
        EXPECT_EQ(run.exit->exit_code(), c.colour ? 10 : 11) << c.name;
    }
}

}  // namespace
}  // namespace tavrosen
