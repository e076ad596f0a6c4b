// One cue's file blocked, against the real program: every row of
// tests/scripts/blocked_files.py starts a fresh server, blocks one cue's
// file (a FIFO in its place, or a FUSE folder whose opens and reads are
// held) and checks from outside that the other cues play on, that the
// show's requests are answered and that SIGTERM ends the server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/common_child_process.h"
#include "support/common_missing_tool.h"
#include "support/common_temp_dir.h"
#include "support/net_server_program.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "blocked-token-0123456789abcdef";

struct Row {
    const char* name;
    // Under `prlimit --nofile=1024:1024`: the descriptors of many cues.
    bool limited = false;
    // Leaves a thread of the server stuck in the kernel on a FUSE request
    // at exit: the leak checker's stop of every thread would wait for it
    // for good, so a sanitized server runs without it.
    bool stuck_at_exit = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"fifo-plain-item"},
    {"fifo-cue-sheet-segment"},
    {"fifo-playlist-entry"},
    {"fifo-midi-file"},
    {"fifo-idle-cue-reopen"},
    {"unreadable-after-load"},
    {"midi-in-point"},
    {"looping-descriptors", true},
    {"stalled-share", false, true},
};

// The script's exit code when the machine cannot mount FUSE.
constexpr int kNoFuse = 77;

class BlockedFiles : public ::testing::TestWithParam<Row> {};

TEST_P(BlockedFiles, OnlyItsOwnCueFeelsIt) {
    const Row& row = GetParam();
    if (row.limited && !fs::exists("/usr/bin/prlimit")) VEXOR_SKIP_MISSING_TOOL("prlimit is not installed");
    test::TempDir home;
    test::ServerProgram::Options options{.home = home.path(), .token = kToken};
    if (row.limited) options.wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
    if (row.stuck_at_exit) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    }
    test::ServerProgram server(options);
    ASSERT_TRUE(server.up());
    const fs::path work = home / "work";
    fs::create_directories(work);
    test::ChildSpec script;
    script.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/blocked_files.py",
                   std::to_string(server.port()), kToken, work.string(),
                   std::to_string(server.process().pid()), row.name};
    const test::ChildRun run = test::run_child(script, 600s);
    ASSERT_TRUE(run.exit) << row.name << " did not end: " << run.out << run.err;
    if (run.exit->exit_code() == kNoFuse) {
        VEXOR_SKIP_MISSING_TOOL("no FUSE on this machine (/dev/fuse, fuse3 and python3-fusepy): " + run.out);
        return;
    }
    const std::string& log = server.process().out();
    EXPECT_EQ(run.exit->exit_code(), 0) << run.out << run.err << "\nserver log tail:\n"
                                        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    if (!run.out.empty()) std::cout << run.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockedFiles, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

TEST(BlockedFilesTable, NamesEveryRowOfTheScript) {
    test::ChildSpec script;
    script.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/blocked_files.py", "--list"};
    const test::ChildRun run = test::run_child(script, 60s);
    ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
    std::string listed;
    for (const Row& row : kRows) listed += std::string(row.name) + "\n";
    EXPECT_EQ(run.out, listed);
}

}  // namespace
}  // namespace tavrosen::net
