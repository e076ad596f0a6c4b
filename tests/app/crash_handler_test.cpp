/*
 * Tests crash reports, the crash counter, the resume file and the automatic restart by letting a
 * separate probe program crash in a temporary state folder. run_probe starts it, waits until the
 * first process and its restarted successors are gone, and then gathers the journal, reports, log
 * and output they left. Many tests write .crash-count beforehand to choose how close to the limit
 * of five the probe begins, which keeps the chain of restarts short. Argument filtering and log
 * pruning are called directly, without a probe.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "app/state_file.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text_file;
using test::TempDir;

const std::string kProbe = VEXOR_TEST_HELPER_DIR "/crash_probe";
// A project path that needs every kind of JSON escape.
const std::string kAwkwardProject = "/shows/a \"b\" \\c\nd\te.vexor";
// The exact text expected in the resume file: quotes and backslashes gain a backslash, the newline
// has its short escape and the tab the four-digit one.
const std::string kAwkwardProjectEscaped = "/shows/a \\\"b\\\" \\\\c\\nd\\u0009e.vexor";

std::vector<std::string> args_of(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

// The flag goes together with the argument after it, so "a --start-delay-ms 100 b" becomes "a b".
// A restart adds its own delay, and an old pair left in place would pile up with each generation.
TEST(CrashRestartArguments, DropEveryStartDelayAndItsValue) {
    struct Case {
        const char* name;
        std::vector<std::string> in;  // after the program name
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"kept in order", args_of({"-p", "5000", "-v"}), args_of({"-p", "5000", "-v"})},
        {"pair in the middle", args_of({"a", "--start-delay-ms", "100", "b"}), args_of({"a", "b"})},
        {"every pair", args_of({"--start-delay-ms", "1", "-v", "--start-delay-ms", "2"}), args_of({"-v"})},
        {"final flag without value", args_of({"x", "--start-delay-ms"}), args_of({"x"})},
        {"joined form is another argument", args_of({"--start-delay-ms=5"}), args_of({"--start-delay-ms=5"})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage = c.in;
        // The program name takes the first place, as in a real argv. The expected lists lack it,
        // so the result must leave it out.
        storage.insert(storage.begin(), "vexor-server");
        std::vector<char*> argv;
        // These pointers lead into the strings of storage, which must not grow or change until the
        // call is over.
        for (auto& s : storage) argv.push_back(s.data());
        EXPECT_EQ(crash_restart::filtered_arguments(static_cast<int>(argv.size()), argv.data()), c.out) << c.name;
    }
}

// Age is judged by the modification time, and only files named like a report count towards the
// limit or may be deleted.
TEST(CrashLogPruning, DeletesTheOldestReportsOnly) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 25; ++i) {
        // Names sort the other way round from their times.
        const auto p = dir / ("tavrosen-crash-" + std::to_string(100 - i) + "-1.log");
        test::write_text_file(p, "report");
        // Report 0 is 100 hours old and report 24 is 76 hours old, so the lowest values of i are
        // the first to go.
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    for (const char* other : {"other.log", "tavrosen-crash-1.txt", "notes"}) {
        test::write_text_file(dir / other, "x");
        // These are older than every report, so they would be deleted first if they were counted.
        // One has the right prefix but the wrong extension.
        fs::last_write_time(dir / other, now - std::chrono::hours(1000));
    }
    prune_crash_logs(dir.path(), 20);

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    // 25 reports less the 5 oldest, plus the 3 other files.
    EXPECT_EQ(left.size(), 23u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(left.count("tavrosen-crash-" + std::to_string(100 - i) + "-1.log")) << i;
    for (const char* other : {"other.log", "tavrosen-crash-1.txt", "notes"}) EXPECT_TRUE(left.count(other)) << other;

    prune_crash_logs(dir / "missing", 0);  // not a directory: nothing happens
}

// Runs the probe with the given state and collects every generation it
// restarted: they are reparented to this process, which reaps them.
struct ProbeRun {
    // One object for each probe process that started, in order of starting, so entry 0 is the
    // first process and its size less one is the number of restarts.
    std::vector<json> journal;
    std::vector<fs::path> reports;
    std::string out;
    // Restarted generations write here too: the message of the last one, which refuses a further
    // restart, is looked for in this text.
    std::string err;
    std::string log;
    // Stays 0 when the first process ended without a signal or did not end in time.
    int first_signal = 0;
};

// The probe gets the state folder as its first argument, then the mode and the rest of args. A
// non-void function cannot use the ASSERT macros, so failures here are recorded and the run is
// still returned.
ProbeRun run_probe(const TempDir& state, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::ChildSpec params;
    params.argv = {kProbe, state.path().string()};
    params.argv.insert(params.argv.end(), args.begin(), args.end());
    params.env = env;
    test::ChildProcess first(params);
    // This has to come before the waitpid loop below, which takes any child and would swallow the
    // exit status of this one.
    auto first_exit = first.wait(std::chrono::seconds(60));
    EXPECT_TRUE(first_exit) << "first probe did not end";

    // Each restarted probe is reaped as it ends; done once none is left.
    EXPECT_TRUE(test::wait_until(
        [] {
            pid_t r = 0;
            while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            }
            // A result of 0 means that children exist but are still running, so the poll goes on.
            // Only ECHILD says that none is left.
            return r < 0 && errno == ECHILD;
        },
        std::chrono::seconds(90)))
        << "restarted probes did not end";

    ProbeRun run;
    // Read only now that no generation is left that could still be adding lines.
    std::istringstream lines(read_text_file(state / "journal.jsonl"));
    for (std::string line; std::getline(lines, line);) run.journal.push_back(json::parse(line));
    // Iterating over a folder that does not exist would throw.
    if (fs::is_directory(state / "crash-logs")) {
        for (const auto& e : fs::directory_iterator(state / "crash-logs")) run.reports.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the list the same from run to run.
    std::sort(run.reports.begin(), run.reports.end());
    run.out = first.out();
    run.err = first.err();
    run.log = read_text_file(state / "logs" / "vexor-server.log");
    run.first_signal = first_exit ? first_exit->signal() : 0;
    return run;
}

// Only the permission bits are returned. A file that cannot be examined gives 0, which fails the
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Finds the report of one process by its file name. A signal report has a plain number before the
// pid, an exception report a date and a time, so a match also proves which of the two paths wrote
// it. The whole name must match, so pid 12 does not pick up the report of 112. Without a match the
// text is empty, and the callers' checks fail on it.
std::string report_of_pid(const ProbeRun& run, long long pid, bool signal_path) {
    const std::regex name(signal_path ? "tavrosen-crash-[0-9]+-" + std::to_string(pid) + "\\.log"
                                      : "tavrosen-crash-[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{6}-" +
                                            std::to_string(pid) + "\\.log");
    for (const auto& p : run.reports) {
        if (std::regex_match(p.filename().string(), name)) return read_text_file(p);
    }
    return {};
}

const std::string kTitle = "Tarnvale Cue Server \u2014 Crash Report\n================================\n";

// Both ways of crashing must leave one report, a raised counter and a resume file. They differ in
// the file name, the time line and the session history: the signal report only points to the
// server log, while the exception report contains the history itself.
TEST(CrashReport, FatalSignalAndUncaughtExceptionEachWriteOneReport) {
    struct Case {
        const char* mode;
        const char* reason;
        bool signal_path;
        const char* position;
        const char* written_position;
        int ending_signal;
    };
    // The position is written with three decimals, so 12.3456 becomes 12.346. JSON has no nan or
    // infinity, so these are written as 0.000. An uncaught exception ends in abort, hence SIGABRT.
    const Case cases[] = {
        {"segv", "SIGSEGV (segmentation fault)", true, "12.3456", "12.346", SIGSEGV},
        {"segv", "SIGSEGV (segmentation fault)", true, "nan", "0.000", SIGSEGV},
        {"throw", "Uncaught std::exception: probe failure", false, "12.3456", "12.346", SIGABRT},
        {"throw-foreign", "Uncaught non-std exception (foreign type)", false, "inf", "0.000", SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + c.position);
        TempDir state;
        // At the limit already: this crash is counted but not restarted.
        test::write_text_file(state / ".crash-count", "5");
        ProbeRun run = run_probe(state, {c.mode},
                                 {{"CRASH_PROBE_PROJECT", kAwkwardProject}, {"CRASH_PROBE_POSITION", c.position}});
        // A single entry shows that nothing was restarted.
        ASSERT_EQ(run.journal.size(), 1u);
        EXPECT_EQ(run.first_signal, c.ending_signal);
        const long long pid = run.journal[0]["pid"];
        ASSERT_EQ(run.reports.size(), 1u);
        const std::string report = report_of_pid(run, pid, c.signal_path);
        ASSERT_FALSE(report.empty()) << run.reports[0];
        EXPECT_TRUE(report.starts_with(kTitle)) << report;
        EXPECT_NE(report.find("\nPID    : " + std::to_string(pid) + "\nReason : " + c.reason + "\n\nStack trace:\n"),
                  std::string::npos)
            << report;
        if (c.signal_path) {
            EXPECT_TRUE(std::regex_search(report, std::regex("^Time \\(epoch\\): [0-9]+\n", std::regex::multiline)));
            EXPECT_TRUE(report.ends_with("\n(session history is in the rolling server log, if enabled)\n"));
            EXPECT_NE(run.err.find("\n==================== SERVER CRASH ====================\n" + std::string(c.reason) +
                                   "\nCrash log: " + run.reports[0].string() + "\n"),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find("Auto-restart DISABLED \u2014 too many consecutive crashes.\n"), std::string::npos);
        } else {
            EXPECT_TRUE(std::regex_search(report, std::regex("^Time   : [0-9_]{10}-[0-9]{6}\n", std::regex::multiline)));
            EXPECT_NE(report.find("\nStack trace:\n  #0  "), std::string::npos);
            const std::size_t session = report.find("\n================================\nSession log (oldest first):\n\n");
            ASSERT_NE(session, std::string::npos) << report;
            // The search starts at the session section because the reason also stands in the head
            // of the report, where it would match without any history.
            const std::string history = report.substr(session);
            EXPECT_NE(history.find("] [INFO] probe session line 1\n"), std::string::npos) << history;
            EXPECT_NE(history.find("] [ERROR] Reason : " + std::string(c.reason) + "\n"), std::string::npos);
            EXPECT_NE(run.log.find("[ERROR] Restart: DISABLED \u2014 too many consecutive crashes; not relaunching.\n"),
                      std::string::npos)
                << run.log;
            EXPECT_NE(run.log.find("[ERROR] Crash log written: " + run.reports[0].string() + "\n"), std::string::npos);
        }
        EXPECT_EQ(read_text_file(state / ".crash-count"), "6");
        // Compared as text first, to pin the escapes and the decimals; parsing it below then
        // proves that the escaped path reads back unchanged.
        EXPECT_EQ(read_text_file(state / ".crash-resume.json"),
                  "{\n  \"projectFile\": \"" + kAwkwardProjectEscaped + "\",\n  \"itemUuid\": \"item-uuid-1\",\n" +
                      "  \"positionSec\": " + c.written_position + "\n}\n");
        const json resume = json::parse(read_text_file(state / ".crash-resume.json"));
        EXPECT_EQ(resume["projectFile"], kAwkwardProject);
        for (const fs::path& p : {run.reports[0], state / ".crash-count", state / ".crash-resume.json"}) {
            // Readable and writable by the owner only.
            EXPECT_EQ(mode_of(p), 0600u) << p;
        }
    }
}

// Drops the program name, so that tests compare just the arguments. The recorded argv must hold at
// least that name.
std::vector<std::string> restart_tail(const json& entry) {
    std::vector<std::string> argv = entry["argv"];
    return {argv.begin() + 1, argv.end()};
}

// The counter starts without a file. Crashes 1 to 5 each start a successor and the sixth does not,
// which makes six processes, six reports and a final count of 6.
TEST(CrashRestart, FiveRestartsInARowThenNoMore) {
    TempDir state;
    // The delay of 123 must not survive the first restart: later generations get a single delay of
    // 5000 at the end of their arguments.
    ProbeRun run = run_probe(state, {"segv", "--start-delay-ms", "123", "--flag", "value"},
                             {{"CRASH_PROBE_PROJECT", kAwkwardProject}, {"CRASH_PROBE_POSITION", "7.5"}});
    ASSERT_EQ(run.journal.size(), 6u) << run.err;
    const std::string dir = state.path().string();
    EXPECT_EQ(restart_tail(run.journal[0]), std::vector<std::string>({dir, "segv", "--start-delay-ms", "123", "--flag", "value"}));
    std::set<long long> pids;
    for (std::size_t i = 0; i < run.journal.size(); ++i) {
        pids.insert(run.journal[i]["pid"].get<long long>());
        if (i == 0) {
            // Nothing had crashed before the first process, so there is nothing to resume.
            EXPECT_TRUE(run.journal[i]["resume"].is_null());
            continue;
        }
        // Each restarted generation could report its own crash: its signals
        // were not left blocked by the handler that started it.
        EXPECT_EQ(restart_tail(run.journal[i]),
                  std::vector<std::string>({dir, "segv", "--flag", "value", "--start-delay-ms", "5000"}))
            << "generation " << i;
        EXPECT_EQ(run.journal[i]["resume"]["projectFile"], kAwkwardProject);
        EXPECT_EQ(run.journal[i]["resume"]["itemUuid"], "item-uuid-1");
        EXPECT_DOUBLE_EQ(run.journal[i]["resume"]["positionSec"].get<double>(), 7.5);
        // Generation i was started after i crashes and must log that number.
        EXPECT_NE(run.log.find(fmt::format("[WARNING] Recovered from a crash ({} consecutive). Auto-restart disables after 5.",
                                           i)),
                  std::string::npos)
            << i;
    }
    // Distinct pids show that each generation is a new process.
    EXPECT_EQ(pids.size(), 6u);
    EXPECT_EQ(run.reports.size(), 6u);
    EXPECT_EQ(read_text_file(state / ".crash-count"), "6");
    EXPECT_NE(run.err.find("Auto-restart DISABLED"), std::string::npos);
    // The first and the last match are the same place, so the message was printed exactly once.
    EXPECT_EQ(run.err.find("Auto-restart DISABLED"), run.err.rfind("Auto-restart DISABLED"));
}

TEST(CrashRestart, UncaughtExceptionRestartsUntilTheLimit) {
    TempDir state;
    // The crash of the first process raises this to 5, which still allows a restart. The crash of
    // the second makes it 6 and ends the chain, so two processes are enough to see both outcomes.
    test::write_text_file(state / ".crash-count", "4");
    ProbeRun run = run_probe(state, {"throw"}, {});
    ASSERT_EQ(run.journal.size(), 2u) << run.err;
    EXPECT_EQ(restart_tail(run.journal[1]),
              std::vector<std::string>({state.path().string(), "throw", "--start-delay-ms", "5000"}));
    EXPECT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(read_text_file(state / ".crash-count"), "6");
    const std::size_t relaunch = run.log.find("[ERROR] Restart: server will relaunch in 5 seconds.\n");
    const std::size_t recovered =
        run.log.find("[WARNING] Recovered from a crash (5 consecutive). Auto-restart disables after 5.\n");
    const std::size_t disabled = run.log.find("[ERROR] Restart: DISABLED");
    ASSERT_NE(relaunch, std::string::npos) << run.log;
    ASSERT_NE(recovered, std::string::npos) << run.log;
    ASSERT_NE(disabled, std::string::npos) << run.log;
    // The log is shared by both generations. The first announces the relaunch, the second notes
    // the recovery when it starts and the refusal when it crashes.
    EXPECT_LT(relaunch, recovered);
    EXPECT_LT(recovered, disabled);
}

// A crash during shutdown still gets its report, but the counter stays at 2 and the log has no
// line about restarting, neither a promise nor a refusal.
TEST(CrashRestart, NeitherCountedNorRestartedOnceShutdownBegan) {
    for (const char* mode : {"segv-disabled", "throw-disabled"}) {
        SCOPED_TRACE(mode);
        TempDir state;
        test::write_text_file(state / ".crash-count", "2");
        ProbeRun run = run_probe(state, {mode}, {});
        EXPECT_EQ(run.journal.size(), 1u);
        EXPECT_EQ(run.reports.size(), 1u);
        EXPECT_EQ(read_text_file(state / ".crash-count"), "2");
        EXPECT_EQ(run.log.find("Restart:"), std::string::npos) << run.log;
        EXPECT_EQ(run.err.find("Auto-restart DISABLED"), std::string::npos);
    }
}

// Too many arguments must not prevent the restart: those that fit are passed on, and a message on
// stderr tells of the loss.
TEST(CrashRestart, PassesOnlyTheArgumentsThatFit) {
    TempDir state;
    test::write_text_file(state / ".crash-count", "4");
    // With the folder and the mode these are 129 restart arguments.
    std::vector<std::string> args = {"segv"};
    for (int i = 0; i < 127; ++i) args.push_back(fmt::format("a{}", i));
    ProbeRun run = run_probe(state, args, {});
    ASSERT_EQ(run.journal.size(), 2u) << run.err;
    EXPECT_NE(run.err.find("Crash restart arguments exceed the fixed safety buffer; extra arguments will not be restored."),
              std::string::npos);
    std::vector<std::string> expected = {state.path().string()};
    // Of the 129 arguments the folder and the next 127 are kept, 128 in all, and the last one,
    // a126, is lost. The delay pair is still added after them, so it must not be crowded out by a
    // full list.
    expected.insert(expected.end(), args.begin(), args.end() - 1);
    expected.push_back("--start-delay-ms");
    expected.push_back("5000");
    EXPECT_EQ(restart_tail(run.journal[1]), expected);
}

// A signal handler cannot run on a stack that is used up, so the thread needs an alternate signal
// stack for this report to appear at all.
TEST(CrashReport, AStackOverflowOnAThreadIsReportedAndRestarted) {
    TempDir state;
    test::write_text_file(state / ".crash-count", "4");
    ProbeRun run = run_probe(state, {"overflow-thread"}, {});
    // The crash restarts once; the restarted one's crash is the sixth in a row.
    ASSERT_EQ(run.journal.size(), 2u) << run.err;
    // The process must still end by the original signal after the handler has done its work.
    EXPECT_EQ(run.first_signal, SIGSEGV);
    ASSERT_EQ(run.reports.size(), 2u);
    for (const json& generation : run.journal) {
        const std::string report = report_of_pid(run, generation["pid"].get<long long>(), true);
        // A generation without a report gives an empty text here and fails too.
        EXPECT_NE(report.find("\nReason : SIGSEGV (segmentation fault)\n\nStack trace:\n"), std::string::npos)
            << report;
    }
    EXPECT_EQ(read_text_file(state / ".crash-count"), "6");
}

// An upgrade renames a new file over the running binary: the restart runs
// the image that crashed, under the name it was started by.
TEST(CrashRestart, SurvivesItsExecutableBeingReplaced) {
    TempDir state;
    TempDir bin;
    const fs::path probe = bin / "crash_probe";
    // The probe runs from a copy, so that replacing the binary does not touch the one the other
    // tests use. run_probe always starts the shared one, which is why its steps are repeated here.
    fs::copy_file(kProbe, probe);
    test::write_text_file(state / ".crash-count", "4");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::ChildSpec params;
    params.argv = {probe.string(), state.path().string(), "replaced-segv"};
    test::ChildProcess first(params);
    // As in run_probe, the first process is waited for before the loop that reaps any child.
    ASSERT_TRUE(first.wait(std::chrono::seconds(60)));
    // Each poll reaps at most one child; a reaped or a still running one makes the condition false
    // and leads to another poll.
    ASSERT_TRUE(test::wait_until([&] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                                 std::chrono::seconds(60)));
    std::vector<json> journal;
    std::istringstream lines(read_text_file(state / "journal.jsonl"));
    for (std::string line; std::getline(lines, line);) journal.push_back(json::parse(line));
    ASSERT_EQ(journal.size(), 2u) << first.err();
    EXPECT_EQ(journal[1]["argv"][0], probe.string());
    EXPECT_EQ(journal[1]["exe"], probe.string()) << "no \" (deleted)\" mark";
    EXPECT_EQ(read_text_file(state / ".crash-count"), "6");
}

// The state files are replaced through a temporary sibling: a crash handler
// killed after any step of either write leaves the old or the new content,
// and a torn crash counter (which reads as 0 and would restart for ever)
// cannot happen.
TEST(CrashStateFiles, AWriteKilledAtAnyStepLeavesTheOldOrTheNewContent) {
    using state_file::Step;
    const std::string new_resume = "{\n  \"projectFile\": \"/shows/a.vexor\",\n  \"itemUuid\": \"item-uuid-1\",\n"
                                   "  \"positionSec\": 7.500\n}\n";
    for (const char* file : {".crash-resume.json", ".crash-count"}) {
        // Done is left out, since a kill is only of interest while the write is under way.
        for (int step = static_cast<int>(Step::Create); step < static_cast<int>(Step::Done); ++step) {
            SCOPED_TRACE(fmt::format("{} killed after step {}", file, step));
            TempDir state;
            // An old value of 2 and a new one of 3 can be told apart from each other and from the
            // 0 of a torn file.
            test::write_text_file(state / ".crash-count", "2");
            ProbeRun run = run_probe(state, {"segv"},
                                     {{"CRASH_PROBE_PROJECT", "/shows/a.vexor"},
                                      {"CRASH_PROBE_POSITION", "7.5"},
                                      {"CRASH_PROBE_KILL_AT", fmt::format("{}:{}", file, step)}});
            EXPECT_EQ(run.first_signal, SIGKILL);
            EXPECT_EQ(run.journal.size(), 1u) << "killed before it could restart";
            // Until the rename only the temporary sibling has the new content; from that step on
            // the real name shows it.
            const bool renamed = step >= static_cast<int>(Step::Rename);
            // The conversion to std::string makes this compare the text and not two pointers.
            const bool resume_killed = std::string(file) == ".crash-resume.json";
            // The resume file is written first, then the counter.
            const bool resume_new = !resume_killed || renamed;
            // A kill during the resume write means the counter write was never reached, so it
            // stays at 2 whatever the step. In the counter write it becomes 3 from the rename on.
            const bool count_new = !resume_killed && renamed;
            EXPECT_EQ(fs::exists(state / ".crash-resume.json"), resume_new);
            if (resume_new) {
                EXPECT_EQ(read_text_file(state / ".crash-resume.json"), new_resume);
            }
            EXPECT_EQ(read_text_file(state / ".crash-count"), count_new ? "3" : "2");

            // The next start sweeps what the killed writer left behind.
            run_probe(state, {"exit"}, {});
            // The same folder is used for this second run, so a leftover temporary file of either
            // write would be found here.
            for (const auto& e : fs::directory_iterator(state.path()))
                EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        }
    }
}

}  // namespace
}  // namespace tavrosen
