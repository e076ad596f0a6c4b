// The descriptors kept from the media files, met from outside: the real
// server on the null backend under an open-file limit of 1,024, 250
// WebSocket clients (python3-websockets) and a play-all group of 1,000 items,
// each its own file, played until the media files take all they may; then a
// save, a new client and a log line still find a descriptor
// (tests/scripts/descriptor_reserve.py, curl for REST).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_missing_tool.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"
#include "support/core_show_media.h"
#include "support/net_server_program.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr int kItems = 1000;

// The Release build only (tests/CMakeLists.txt): the budget's own tests and
// the blocked-files row of looping cues run its paths under the sanitizers.
TEST(DescriptorReserve, ASaveANewClientAndALogLineFindADescriptorWhileMediaTakeTheirAll) {
    if (!fs::exists("/usr/bin/prlimit")) VEXOR_SKIP_MISSING_TOOL("prlimit (util-linux) is missing");
    test::TempDir home;
    const fs::path show = home / "show";
    fs::create_directories(show / "media");
    // Long enough to play on while the checks run.
    const fs::path tone = test::make_wav(show / "media", "tone.wav", 60.0);
    json children = json::array();
    for (int n = 0; n < kItems; ++n) {
        const std::string name = test::numbered("item-", n, ".wav");
        fs::create_hard_link(tone, show / "media" / name);
        children.push_back(test::audio_item(test::numbered("i", n), "media/" + name));
    }
    json group = {{"uuid", "all"}, {"type", "group"}, {"startBehavior", {{"action", "play-all"}}}};
    group["children"] = std::move(children);
    const fs::path project = show / "wall.vexor";
    test::write_text_file(project, test::show_document({group}, {{"name", "Wall"}}).dump());

    const std::string token = "descriptor-token-0123456789abcdef";
    const fs::path state = home / "state";
    test::ServerProgram program({.home = home.path(),
                                 .token = token,
                                 .env = {{"TAVROSEN_STATE_DIR", state.string()}},
                                 .wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024"}});
    ASSERT_TRUE(program.up());
    const fs::path log = state / "logs" / "vexor-server.log";
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_text_file(log).find("Open files: ") != std::string::npos; }, seconds(30)));
    const test::ChildRun client = test::run_child(
        {.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/descriptor_reserve.py",
                  std::to_string(program.port()), token, std::to_string(program.process().pid()), project.string(),
                  log.string()}},
        seconds(400));
    ASSERT_TRUE(client.exit) << "the client script did not end";
    std::printf("%s", client.out.c_str());
    const std::string text = test::read_text_file(log);
    const std::size_t budget = text.find("Open files: ");
    EXPECT_EQ(client.exit->exit_code(), 0)
        << client.out << client.err << (budget != std::string::npos ? text.substr(budget, 300) : std::string());

    // The server still ends on its signal.
    program.process().send_signal(SIGTERM);
    const auto exit = program.process().wait(seconds(30));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit_code(), 0);
}

}  // namespace
}  // namespace tavrosen
