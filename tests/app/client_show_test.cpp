// Shows run end to end against the real server binary by client scripts
// (tests/scripts/client_show*.py: curl for REST, python3-websockets for the
// doc_patches and commands, parecord on the monitor of a private PulseAudio
// sink for the sound): arm, GO, a ducking sting and stop all with a fade;
// and a show's hand-overs, its stop-all action, a second GO, loads over an
// open show and a loop cued to continue.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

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

json item(const std::string& uuid, const std::string& media, json extra = json::object()) {
    json out = {{"uuid", uuid}, {"type", "audio"}, {"mediaPath", "media/" + media}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// A private PulseAudio daemon, a show folder with its media, and the real
// server on the daemon's sink "vexor_a", driven by one client script.
class ClientShow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        pulse_ = std::make_unique<test::PulseServer>();
        ASSERT_TRUE(pulse_->ok()) << pulse_->error();
        fs::create_directories(show_ / "media");
        fs::create_directories(run_);
        fs::create_directories(root_.path() / "tmp");
    }

    void write_show(const std::string& file, json items) {
        test::write_text_file(show_ / file, json{{"name", file},
                                                 {"items", std::move(items)},
                                                 {"settings", {{"defaultOutputDevice", "vexor_a"}}}}
                                                .dump(2));
    }

    struct Client {
        std::string script;
        std::vector<std::string> extra;
    };

    // Starts the server, runs the scripts one after another with the port,
    // the token, the sink and their extra arguments, stops the server; each
    // script must exit 0. A script after the first opens its show over the
    // one the last left open, without a close, as a rehearsal goes on.
    void run_clients(const std::vector<Client>& clients) {
        const std::string port = std::to_string(test::free_loopback_port());
        test::ChildProcess server({.argv = {VEXOR_SERVER_EXE, "-p", port, "--pidfile", (run_ / "server.pid").string()},
                                   .env = {{"HOME", pulse_->home().string()},
                                           {"TMPDIR", (root_.path() / "tmp").string()},
                                           {"TAVROSEN_STATE_DIR", std::nullopt},
                                           {"TAVROSEN_PORT", std::nullopt},
                                           {"TAVROSEN_ACCESS_TOKEN", kToken},
                                           {"TAVROSEN_AUDIO_BACKEND", "portaudio"},
                                           {"NO_COLOR", "1"}}});
        const fs::path log = run_ / "logs" / "vexor-server.log";
        ASSERT_TRUE(test::wait_until(
            [&] { return test::read_text_file(log).find("Control server listening") != std::string::npos; }, 30s))
            << test::read_text_file(log);

        for (const Client& c : clients) {
            std::vector<std::string> argv = {"/usr/bin/python3", std::string(VEXOR_TEST_SCRIPTS_DIR) + "/" + c.script,
                                             port, kToken, "vexor_a"};
            argv.insert(argv.end(), c.extra.begin(), c.extra.end());
            const test::ChildRun client = test::run_child({.argv = argv}, 120s);
            ASSERT_TRUE(client.exit) << c.script << " did not end";
            std::printf("%s: %s", c.script.c_str(), client.out.c_str());
            const bool passed = client.exit->exit_code() == 0;
            EXPECT_TRUE(passed) << c.script << "\n" << client.out << client.err << test::read_text_file(log);
            // The shows after a failed one would start from a state nobody checked.
            if (!passed) break;
        }
        server.send_signal(SIGTERM);
        EXPECT_TRUE(server.wait(30s).has_value());
    }

    void run_client(const std::string& script, const std::vector<std::string>& extra) {
        run_clients({{script, extra}});
    }

    // A 300 Hz bed and a 1000 Hz sting that ducks it, in "show.vexor".
    void write_ducking_show() {
        // Its bed is longer than the hand-overs' one, beside it in the folder.
        make_tone(show_ / "media" / "long_bed.wav", 300.0, 30.0);
        make_tone(show_ / "media" / "sting.wav", 1000.0, 10.0);
        const json ducking = {{"mode", "duck-others"}, {"duckLevel", 0.25}, {"duckFadeIn", 0.1}, {"duckFadeOut", 0.5}};
        write_show("show.vexor", {item("bed", "long_bed.wav", {{"duckingBehavior", {{"mode", "none"}}}}),
                                  item("sting", "sting.wav", {{"duckingBehavior", ducking}})});
    }

    // "one.vexor" and "two.vexor" of client_show_handovers.py.
    void write_handover_shows() {
        const std::pair<const char*, double> tones[] = {{"bed", 300.0},     {"vo", 1000.0},   {"after", 600.0},
                                                        {"stopper", 1400.0}, {"check", 800.0}, {"a", 500.0},
                                                        {"b", 700.0},       {"c", 900.0}};
        for (const auto& [name, hz] : tones)
            make_tone(show_ / "media" / (std::string(name) + ".wav"), hz, std::string(name) == "vo" ? 2.0 : 20.0);
        make_tone(show_ / "media" / "loop.wav", 1200.0, 1.0);
        make_tone(show_ / "media" / "target.wav", 1600.0, 5.0);
        const json none = {{"mode", "none"}};
        const json next = {{"action", "next"}};
        write_show("one.vexor", {item("one1", "bed.wav", {{"endBehavior", next}}), item("one2", "check.wav")});
        const json duck = {{"mode", "duck-others"}, {"duckLevel", 0.25}, {"duckFadeIn", 0.1}, {"duckFadeOut", 1.0}};
        write_show("two.vexor",
                   {item("bed", "bed.wav", {{"duckingBehavior", none}}),
                    item("vo", "vo.wav", {{"duckingBehavior", duck}, {"endBehavior", next}}),
                    item("after", "after.wav", {{"fadeOutDuration", 3.0}}),
                    item("stopper", "stopper.wav",
                         {{"duckingBehavior", duck},
                          {"fadeOutDuration", 0.5},
                          {"customActions", {{{"timePoint", 1.0}, {"action", {{"type", "stop-all"}}}}}}}),
                    item("check", "check.wav", {{"duckingBehavior", none}}),
                    item("A", "a.wav", {{"endBehavior", next}, {"fadeOutDuration", 3.0}}),
                    item("B", "b.wav", {{"endBehavior", next}, {"fadeOutDuration", 3.0}}),
                    item("C", "c.wav"),
                    item("loop", "loop.wav",
                         {{"endBehavior", {{"action", "loop"}, {"targetUuid", "target"}}}, {"fadeOutDuration", 2.0}}),
                    item("target", "target.wav")});
    }

    std::unique_ptr<test::PulseServer> pulse_;
    test::TempDir root_;
    const fs::path show_ = root_.path() / "show";
    const fs::path run_ = root_.path() / "run";
};

// The Release build only: under the sanitizers the rehearsal below runs this
// script, on a server that has run another show first.
TEST_F(ClientShow, ArmGoDuckAndStopAllWithAFade) {
    write_ducking_show();
    run_client("client_show.py", {(show_ / "show.vexor").string()});
}

// An armed item started by hand, a show opened over another one and over
// itself, a voice-over ducking a bed through its hand-over, a stop-all action
// under a ducker, a second GO during a fade, and a loop with a fade-out cued
// to continue. The Release build only: under the sanitizers the rehearsal
// below runs this script, between two runs of the other one.
TEST_F(ClientShow, HandoversStopAllActionsAndASecondGo) {
    write_handover_shows();
    run_client("client_show_handovers.py", {(show_ / "one.vexor").string(), (show_ / "two.vexor").string()});
}

// A rehearsal: every show opened over the one left open, never closed in
// between. Each must start as it does on a fresh server: its own arm and
// selection, nothing of the last show playing, sounding or pushed. The
// ducking show comes back over the hand-overs' show, which shares its "bed".
TEST_F(ClientShow, EachShowOpenedOverTheOneLeftOpen) {
    write_ducking_show();
    write_handover_shows();
    const std::vector<std::string> ducking = {(show_ / "show.vexor").string()};
    run_clients({{"client_show.py", ducking},
                 {"client_show_handovers.py", {(show_ / "one.vexor").string(), (show_ / "two.vexor").string()}},
                 {"client_show.py", ducking}});
}

}  // namespace
}  // namespace tavrosen
