// The hostile table against the real program: every row of
// tests/scripts/hostile_paths.py attacks a fresh server from outside
// (http.client and raw sockets, python3-websockets, archives built by
// Python) and checks the answer, what is left on disk, and that the server
// still answers. The start-up sweep, which needs a killed server, is driven
// from here.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "hostile-token-0123456789abcdef";

// The name does double duty: it is the argument that selects the row in the script and, with '-'
// replaced, the name of the test.
struct Row {
    const char* name;
    bool measures_memory = false;  // meaningless under a sanitizer's allocator
};

// Without this GoogleTest would print a Row as raw bytes. It is found through the argument's
// namespace, so it has to stay in the same one as Row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Must match the script's --list output in names and order; the last test of this file compares
// them. A new row goes into both at the same position.
const Row kRows[] = {
    {"deep-theme-patch"},
    {"deep-settings-patch"},
    {"deep-item-patch"},
    {"deep-item-add"},
    {"deep-websocket-message"},
    {"theme-that-saves-opens-again"},
    {"groups-nested-past-the-limit"},
    {"nul-in-save-path"},
    {"save-path-of-another-type"},
    {"nul-in-export-output"},
    {"nul-in-media-path"},
    {"nul-in-mkdir-path"},
    {"nul-in-every-file-route"},
    {"mistyped-members-are-named"},
    {"nul-in-item-media-path"},
    {"nul-in-archive-entry"},
    {"overlapping-archive-entries"},
    {"archive-project-over-the-cap"},
    {"largest-document-memory", true},
    {"largest-archive-memory", true},
    {"link-at-a-staged-upload"},
    {"export-while-uploads-come-and-go"},
    {"concurrent-selections"},
    {"failed-import-keeps-no-parents"},
    {"import-destinations-the-client-got-wrong"},
    {"names-that-are-not-utf8"},
};

class HostileProgram : public ::testing::TestWithParam<Row> {};

// Each row gets its own home folder and server, so nothing carries over between rows. The folder
// is declared before the server and therefore outlives it.
TEST_P(HostileProgram, HoldsFromOutside) {
    const Row& row = GetParam();
    if (row.measures_memory && test::kSanitizedBuild) GTEST_SKIP() << "peak memory is measured on the plain build";
    test::TempDir home;
    test::ServerProgram server({.home = home.path(), .token = kToken});
    ASSERT_TRUE(server.up());
    const fs::path work = home / "work";
    fs::create_directories(work);
    test::ChildSpec script;
    // The script reads its arguments by position: port, token, work folder, server process id,
    // then the row to run.
    script.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/hostile_paths.py",
                   std::to_string(server.port()), kToken, work.string(),
                   std::to_string(server.process().pid()), row.name};
    const test::ChildRun run = test::run_child(script, 600s);
    // The exit status is empty when the script did not end within its time, so this has to come
    // before the dereference below.
    ASSERT_TRUE(run.exit) << row.name << " did not end: " << run.out << run.err;
    // Shows the last 4000 characters of the server log. The size is compared first, because
    // subtracting from a shorter log would wrap.
    EXPECT_EQ(run.exit->exit_code(), 0) << run.out << run.err << "\nserver log tail:\n"
                                        << server.process().out().substr(
                                               server.process().out().size() > 4000
                                                   ? server.process().out().size() - 4000
                                                   : 0);
    if (!run.out.empty()) std::cout << run.out;
}

// GoogleTest allows only letters, digits and underscores in parameter names, so "deep-theme-patch"
// runs as "deep_theme_patch". Names must stay distinct after the change.
INSTANTIATE_TEST_SUITE_P(Rows, HostileProgram, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

// An import killed while it extracts, and one whose archive is still
// arriving: the next start removes what both left, and only that.
TEST(HostileProgramRestart, AKilledImportLeavesNothingAfterTheNextStart) {
    test::TempDir home;
    const fs::path work = home / "work";
    fs::create_directories(work);
    // A decoy whose name resembles a staging folder; it has to survive the restart, which shows
    // that the sweep does not go by the ".import-" and ".part" pieces alone.
    test::write_text_file(work / ".other.import-0123.part/keep.txt", "not a staging name of an import");
    json left;
    {
        // The inner scope ends the first server object before a second one starts on the same
        // home.
        test::ServerProgram server({.home = home.path(), .token = kToken});
        ASSERT_TRUE(server.up());
        test::ChildSpec script;
        script.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/hostile_paths.py",
                       std::to_string(server.port()), kToken, work.string(), std::to_string(server.process().pid()),
                       "kill-mid-import"};
        const test::ChildRun run = test::run_child(script, 300s);
        ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.out << run.err;
        // The script brings about the end of the server; what is left on disk is looked at only
        // once that process is gone.
        ASSERT_TRUE(server.process().wait(30s));
        // The whole standard output must be one JSON document, so the script may print nothing
        // else for this row.
        left = json::parse(run.out);
    }
    // With empty lists the loops below would check nothing and pass. A missing key reads as null,
    // which counts as empty and fails here too.
    ASSERT_FALSE(left["staging"].empty());
    ASSERT_FALSE(left["staged"].empty());
    // Seeing the paths before the restart proves that it is the second start that removes them.
    for (const auto& path : left["staging"]) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
    for (const auto& path : left["staged"]) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;

    test::ServerProgram again({.home = home.path(), .token = kToken});
    ASSERT_TRUE(again.up());
    // Checked as soon as up() holds, so the sweep must be finished by the time the server counts
    // as started.
    for (const auto& path : left["staging"]) EXPECT_FALSE(fs::exists(path.get<std::string>())) << path;
    for (const auto& path : left["staged"]) EXPECT_FALSE(fs::exists(path.get<std::string>())) << path;
    EXPECT_FALSE(fs::exists(work / "killed"));
    EXPECT_TRUE(fs::exists(work / ".other.import-0123.part/keep.txt"));
    // Matches a fixed piece of the log message; rewording it in the server means changing it here.
    EXPECT_NE(again.process().out().find("left by an interrupted import"), std::string::npos) << again.process().out();
}

TEST(HostileProgramTable, NamesEveryRowOfTheScript) {
    test::ChildSpec script;
    script.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/hostile_paths.py", "--list"};
    const test::ChildRun run = test::run_child(script, 60s);
    ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
    std::vector<std::string> listed;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    std::vector<std::string> here;
    for (const Row& row : kRows) here.emplace_back(row.name);
    // Comparing the vectors also catches a wrong order or a duplicate. "kill-mid-import" is not in
    // kRows, so the script must leave it out of its list.
    EXPECT_EQ(listed, here);
}

}  // namespace
}  // namespace tavrosen::net
