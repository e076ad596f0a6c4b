// A show of 5,000 items, each its own file, run end to end by a client
// script (tests/scripts/big_show.py, curl for REST) against the real server
// on the null backend under an open-file limit of 1,024: the health route
// answers while and after the show loads, a show beyond the item limit is
// refused with its count, and a stop asked for during the migration of a
// cart of 100,000 slots ends the server within 2 s, its project file intact.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"
#include "support/common_missing_tool.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr int kItems = 5000;
const char* const kToken = "big-show-token-0123456789abcdef";

// The Release build only (tests/CMakeLists.txt): the budget's own tests and
// the blocked-files row of looping cues run its paths under the sanitizers.
TEST(BigShow, FiveThousandFilesUnderALimitOf1024Descriptors) {
    if (!fs::exists("/usr/bin/prlimit")) VEXOR_SKIP_MISSING_TOOL("prlimit (util-linux) is missing");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::TempDir root;
    const fs::path show = root.path() / "show", run = root.path() / "run";
    fs::create_directories(show / "media");
    fs::create_directories(run);
    fs::create_directories(root.path() / "tmp");
    const fs::path tone = show / "media" / "tone.wav";
    const test::ChildRun made = test::run_child(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=2", "-c:a", "pcm_s16le",
                  tone.string()}});
    ASSERT_TRUE(made.exit && made.exit->exit_code() == 0) << made.err;
    json items = json::array();
    for (int n = 0; n < kItems; ++n) {
        const std::string name = "item-" + std::to_string(n) + ".wav";
        fs::create_hard_link(tone, show / "media" / name);
        items.push_back({{"uuid", "i" + std::to_string(n)}, {"type", "audio"}, {"mediaPath", "media/" + name}});
    }
    const fs::path project = show / "big.vexor";
    test::write_text_file(project, json{{"name", "Big"}, {"items", items}}.dump());

    const std::string port = std::to_string(test::free_loopback_port());
    test::ChildProcess server({.argv = {"/usr/bin/prlimit", "--nofile=1024:1024", VEXOR_SERVER_EXE, "-p", port,
                                        "--pidfile", (run / "server.pid").string()},
                               // The null backend; the state (and the log) beside the pidfile.
                               .env = {{"TAVROSEN_AUDIO_BACKEND", "null"}, {"TAVROSEN_ACCESS_TOKEN", kToken},
                                       {"TAVROSEN_STATE_DIR", std::nullopt}, {"TAVROSEN_PORT", std::nullopt},
                                       {"HOME", root.path().string()}, {"TMPDIR", (root.path() / "tmp").string()},
                                       {"NO_COLOR", "1"}}});
    const fs::path log = run / "logs" / "vexor-server.log";
    // Said once the server listens: what stays is counted then.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_text_file(log).find("Open files: ") != std::string::npos; }, seconds(30)))
        << test::read_text_file(log);
    EXPECT_NE(test::read_text_file(log).find("Open files: this server may use 1024 descriptors; media files take up "
                                             "to "),
              std::string::npos);
    EXPECT_NE(test::read_text_file(log).find("its clients' 321 connections and 64 files it opens as it runs."),
              std::string::npos)
        << test::read_text_file(log).substr(0, 4000);

    const test::ChildRun client =
        test::run_child({.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/big_show.py", port,
                                  std::string(kToken), std::to_string(server.pid()), project.string()}},
                        seconds(300));
    if (!server.wait(seconds(1))) {
        server.send_signal(SIGTERM);
        server.wait(seconds(30));
    }
    ASSERT_TRUE(client.exit) << "the client script did not end";
    std::printf("%s", client.out.c_str());
    EXPECT_EQ(client.exit->exit_code(), 0) << client.out << client.err << test::read_text_file(log).substr(0, 4000);
}

}  // namespace
}  // namespace tavrosen
