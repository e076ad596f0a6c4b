// One short show run end to end against the real server binary by a client
// script (tests/scripts/client_show.py: curl for REST, python3-websockets for
// the doc_patches, parecord on the monitor of a private PulseAudio sink for
// the sound): arm, GO, a ducking sting, stop all with a fade.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "client-show-token-0123456789abcdef";

// A stereo sine of 0.5 amplitude.
void make_tone(const fs::path& file, double hz, double seconds) {
    const test::ChildRun made = test::run_child(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "aevalsrc=0.5*sin(2*PI*" + std::to_string(hz) + "*t)|0.5*sin(2*PI*" + std::to_string(hz) +
                      "*t):s=48000:d=" + std::to_string(seconds),
                  "-c:a", "pcm_s16le", file.string()}});
    ASSERT_TRUE(made.exit && made.exit->exit_code() == 0) << made.err;
}

TEST(ClientShow, ArmGoDuckAndStopAllWithAFade) {
    if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) GTEST_SKIP() << why;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    test::TempDir root;
    const fs::path show = root.path() / "show";
    const fs::path run = root.path() / "run";
    fs::create_directories(show / "media");
    fs::create_directories(run);
    fs::create_directories(root.path() / "tmp");
    make_tone(show / "media" / "bed.wav", 300.0, 30.0);
    make_tone(show / "media" / "sting.wav", 1000.0, 10.0);
    const json ducking = {{"mode", "duck-others"}, {"duckLevel", 0.25}, {"duckFadeIn", 0.1}, {"duckFadeOut", 0.5}};
    test::write_text_file(
        show / "show.vexor",
        json{{"name", "Client show"},
             {"items",
              {{{"uuid", "bed"}, {"type", "audio"}, {"mediaPath", "media/bed.wav"}, {"duckingBehavior", {{"mode", "none"}}}},
               {{"uuid", "sting"}, {"type", "audio"}, {"mediaPath", "media/sting.wav"}, {"duckingBehavior", ducking}}}},
             {"settings", {{"defaultOutputDevice", "vexor_a"}}}}
            .dump(2));
    const std::string port = std::to_string(test::free_loopback_port());
    test::ChildProcess server({.argv = {VEXOR_SERVER_EXE, "-p", port, "--pidfile", (run / "server.pid").string()},
                               .env = {{"HOME", pulse.home().string()},
                                       {"TMPDIR", (root.path() / "tmp").string()},
                                       {"TAVROSEN_STATE_DIR", std::nullopt},
                                       {"TAVROSEN_PORT", std::nullopt},
                                       {"TAVROSEN_ACCESS_TOKEN", kToken},
                                       {"TAVROSEN_AUDIO_BACKEND", "portaudio"},
                                       {"NO_COLOR", "1"}}});
    const fs::path log = run / "logs" / "vexor-server.log";
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_text_file(log).find("Control server listening") != std::string::npos; }, 30s))
        << test::read_text_file(log);

    const test::ChildRun client = test::run_child(
        {.argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/client_show.py", port, kToken, "vexor_a",
                   (show / "show.vexor").string()}},
        120s);
    server.send_signal(SIGTERM);
    EXPECT_TRUE(server.wait(30s).has_value());
    ASSERT_TRUE(client.exit) << "the client script did not end";
    std::printf("%s", client.out.c_str());
    EXPECT_EQ(client.exit->exit_code(), 0) << client.out << client.err << test::read_text_file(log);
}

}  // namespace
}  // namespace tavrosen
