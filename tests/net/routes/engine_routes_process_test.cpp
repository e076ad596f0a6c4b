// The engine-facing routes of the real program, driven by real clients:
// curl, and a python3-websockets client that records the doc_patches; on
// PulseAudio null sinks, a tone played to the sink chosen through the API is
// recorded on that sink's monitor only.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/audio_jack_server.h"
#include "support/common_wait.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/core_show_media.h"
#include "support/common_missing_tool.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "process-token-0123456789abcdef";

// Prints every doc_patch of /ws as one line, until one with the op given.
constexpr const char* kRecorder = R"(
import asyncio, json, sys, websockets
async def main(url, token, last):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token}) as ws:
        while True:
            message = json.loads(await ws.recv())
            if message.get("type") != "doc_patch":
                continue
            print(json.dumps(message, sort_keys=True), flush=True)
            if message.get("op") == last:
                return
asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2], sys.argv[3]), 60))
)";

class ProgramRoutes : public ::testing::Test {
protected:
    // Starts the program; audio_env names its audio system.
    void start(std::map<std::string, std::optional<std::string>> audio_env) {
        port_ = test::free_loopback_port();
        test::ChildSpec spec;
        spec.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port_)};
        spec.env = {{"TMPDIR", dir_.path().string()},
                    {"TAVROSEN_STATE_DIR", (dir_ / "state").string()},
                    {"TAVROSEN_PORT", std::nullopt},
                    {"TAVROSEN_ACCESS_TOKEN", kToken},
                    {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                    {"NO_COLOR", "1"}};
        spec.env.merge(audio_env);
        server_ = std::make_unique<test::ChildProcess>(spec);
        ASSERT_TRUE(test::wait_until_serving(*server_, port_)) << server_->err();
    }
    void TearDown() override {
        if (!server_) return;
        server_->send_signal(SIGTERM);
        const auto exit = server_->wait(30s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exit_code(), 0) << server_->err();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // curl's output ("-w" text included); the test fails when curl does.
    std::string curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + kToken};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = test::run_child({argv});
        EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
        return run.out;
    }
    json get(const std::string& path) { return json::parse(curl({url(path)})); }
    json post(const std::string& path, const json& body) { return json::parse(curl({"-d", body.dump(), url(path)})); }

    json device_named(const std::string& name) {
        for (const json& d : get("/api/devices"))
            if (d.at("display_name") == name) return d;
        return nullptr;
    }
    // The same, read by the tests' own HTTP client, for waits that poll it:
    // a curl every few milliseconds loads the machine the server runs on.
    json polled_device(const std::string& name) {
        try {
            const test::HttpResponse listed =
                test::http_request(port_, "GET", "/api/devices", {{"Authorization", "Bearer " + kToken}});
            if (listed.status != 200) return nullptr;
            for (const json& d : json::parse(listed.body))
                if (d.at("display_name") == name) return d;
        } catch (const std::exception&) {
        }
        return nullptr;
    }

    test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(ProgramRoutes, CurlAndAWebSocketClientOnTheNullBackend) {
    start({{"TAVROSEN_AUDIO_BACKEND", "null"}, {"TAVROSEN_NULL_DEVICES", "Main Out;Stage,ch=8"}});
    const json devices = get("/api/devices");
    ASSERT_EQ(devices.size(), 2u) << devices.dump();
    EXPECT_EQ(devices[1].at("id"), "Stage");
    const std::string stage = post("/api/devices/open", {{"name", "stage"}, {"channels", 8}}).at("device_id");
    EXPECT_EQ(device_named("Stage").at("id"), stage);

    // Status line and headers of a refusal, as a client sees them.
    const std::string head = curl({"-i", "-d", R"({"channels":"two"})", url("/api/devices/open")});
    EXPECT_EQ(head.rfind("HTTP/1.1 400", 0), 0u) << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;

    const fs::path tone = test::make_wav(dir_.path(), "tone.wav", 1.0);
    const std::string cue = post("/api/cues", {{"file_path", tone.string()}}).at("id");
    // Fades: never negative, at most a day.
    EXPECT_EQ(post("/api/cues/" + cue + "/fade", {{"in_ms", -50}}).at("error"), "in_ms must not be negative");
    EXPECT_EQ(post("/api/cues/" + cue + "/fade", {{"in_ms", 300}, {"out_ms", -1}}).at("error"),
              "out_ms must not be negative");
    EXPECT_EQ(get("/api/cues/" + cue).at("fade_in_ms"), 0);
    const std::string longest = curl({"-d", R"({"in_ms":1e15,"out_ms":9223372036854775807})",
                                      url("/api/cues/" + cue + "/fade")});
    EXPECT_EQ(longest, R"({"ok":true})");
    EXPECT_EQ(get("/api/cues/" + cue).at("fade_in_ms"), 86400000);
    EXPECT_EQ(get("/api/cues/" + cue).at("fade_out_ms"), 86400000);
    EXPECT_EQ(post("/api/master/ceiling", {{"db", 1e30}}).at("error"), "db must be a finite number between -60 and 0");
    EXPECT_EQ(post("/api/master/ceiling", {{"db", -3}}), json({{"db", -3.0}, {"ok", true}}));

    // The recorder has joined once it sees the first limiter switch.
    test::ChildProcess recorder({{"/usr/bin/python3", "-c", kRecorder, "ws://127.0.0.1:" + std::to_string(port_) + "/ws",
                                  kToken, "master_gain_changed"}});
    ASSERT_TRUE(test::wait_until(
        [&] {
            post("/api/master/limiter", {{"enabled", true}});
            return recorder.out().find("limiter_changed") != std::string::npos;
        },
        30s))
        << recorder.err();
    EXPECT_EQ(post("/api/master/gain", {{"db", 1e39}}).at("error"), "db is out of range");
    EXPECT_EQ(post("/api/master/gain", {{"delta", -3}}), json({{"db", -3.0}, {"ok", true}}));
    const auto ended = recorder.wait(30s);
    ASSERT_TRUE(ended && ended->exit_code() == 0) << recorder.err();

    std::istringstream lines(recorder.out());
    std::vector<json> after_join;
    for (std::string line; std::getline(lines, line);) {
        const json patch = json::parse(line);
        if (patch.at("op") == "limiter_changed") {
            after_join.clear();
        } else {
            after_join.push_back(patch);
        }
    }
    EXPECT_EQ(after_join, std::vector<json>{json::parse(R"({"db":-3.0,"op":"master_gain_changed","type":"doc_patch"})")});
    EXPECT_EQ(get("/api/master/gain"), json({{"db", -3.0}}));
}

TEST_F(ProgramRoutes, AToneReachesOnlyTheSinkChosenThroughTheApi) {
    if (const std::string why = test::PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    // HOME and PULSE_SERVER of this process lead the program to the private daemon.
    start({{"TAVROSEN_AUDIO_BACKEND", "portaudio"}});

    ASSERT_FALSE(device_named("vexor_a").is_null()) << get("/api/devices").dump();
    ASSERT_FALSE(device_named("vexor_b").is_null());
    // Only the chosen sink stays open, so it plays unresampled as the clock master.
    for (const json& d : get("/api/devices")) {
        if (d.at("is_open") == true) {
            EXPECT_EQ(post("/api/devices/close", {{"id", d.at("id")}}), json({{"ok", true}}));
        }
    }
    const std::string sink = post("/api/devices/open", {{"name", "VEXOR_B"}, {"channels", 2}}).at("device_id");
    for (int channel = 0; channel < 2; ++channel) {
        post("/api/routing/master_to_device", {{"master_channel", channel}, {"device", sink}, {"hw_channel", channel}});
    }
    ASSERT_TRUE(test::wait_until([&] { return polled_device("vexor_b").value("runtime_state", "") == "running"; }));

    const fs::path tone = test::make_wav(dir_.path(), "tone.wav", 8.0, 2, 1000.0);
    const std::string cue = post("/api/cues", {{"file_path", tone.string()}, {"display_name", "Tone"}}).at("id");
    EXPECT_EQ(post("/api/cues/" + cue + "/play", json::object()), json({{"ok", true}}));
    const std::vector<float> recorded = pulse.record_monitor("vexor_b", 1.5);
    const std::vector<float> other = pulse.record_monitor("vexor_a", 0.5);
    EXPECT_EQ(get("/api/cues/" + cue).at("transport"), 1);

    ASSERT_GT(recorded.size(), 2u * 24000u);
    const std::vector<float> tail(recorded.end() - 2 * 24000, recorded.end());
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 0, 48000.0, 500.0, 1500.0), 1000.0, 2.0);
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 1, 48000.0, 1500.0, 2500.0), 2000.0, 2.0);
    EXPECT_GT(test::channel_peak(tail, 2, 0), 0.3);
    EXPECT_LT(test::channel_peak(other, 2, 0), 1e-4);

    EXPECT_EQ(post("/api/devices/close", {{"id", sink}}), json({{"ok", true}}));
    EXPECT_EQ(device_named("vexor_b").at("is_open"), false);
}

// Reads a sound file as interleaved floats (empty when it does not open).
std::vector<float> read_sound(const fs::path& file, int& channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    channels = info.channels;
    return samples;
}

// On a JACK server (its dummy driver, 256 frames a period) the program opens
// the device "system", runs it as the clock master and plays a tone that a
// JACK client records from the program's ports, with no underrun of its
// own while JACK keeps its deadlines.
TEST_F(ProgramRoutes, AToneReachesAJackServersOutputs) {
    if (!test::JackServer::missing_reason().empty() || ::access("/usr/bin/jack_rec", X_OK) != 0)
        VEXOR_SKIP_MISSING_TOOL("jackd2 (jackd, jack_lsp, jack_rec) is not installed");
    test::JackServer jack;
    ASSERT_TRUE(jack.ok()) << jack.error();
    start({{"TAVROSEN_AUDIO_BACKEND", "portaudio"}});

    for (const json& d : get("/api/devices"))
        if (d.at("is_open") == true) post("/api/devices/close", {{"id", d.at("id")}});
    const json opened = post("/api/devices/open", {{"name", "system"}, {"channels", 2}});
    ASSERT_TRUE(opened.contains("device_id")) << opened.dump() << get("/api/devices").dump();
    const std::string device = opened.at("device_id");
    for (int channel = 0; channel < 2; ++channel)
        post("/api/routing/master_to_device", {{"master_channel", channel}, {"device", device}, {"hw_channel", channel}});
    ASSERT_TRUE(test::wait_until([&] { return polled_device("system").value("runtime_state", "") == "running"; }))
        << get("/api/devices").dump();
    // Settled once it has been the clock master for half a second of its own
    // callbacks (94 periods), however long a loaded machine takes to get there.
    std::uint64_t master_from = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const json d = polled_device("system");
            if (d.is_null() || d.value("is_clock_master", false) != true) return false;
            const auto calls = d.at("callback_entry_count").get<std::uint64_t>();
            if (master_from == 0) master_from = calls;
            return calls >= master_from + 94;
        },
        60s))
        << get("/api/devices").dump();
    const json settled = device_named("system");
    EXPECT_EQ(settled.at("is_clock_master"), true);

    // The program's own output ports, as JACK lists them.
    const std::vector<std::string> ports = jack.client_ports();
    ASSERT_EQ(ports.size(), 2u) << get("/api/devices").dump();
    const fs::path tone = test::make_wav(dir_.path(), "tone.wav", 8.0, 2, 1000.0);
    const std::string cue = post("/api/cues", {{"file_path", tone.string()}}).at("id");
    EXPECT_EQ(post("/api/cues/" + cue + "/play", json::object()), json({{"ok", true}}));
    const fs::path take = dir_ / "take.wav";
    const auto rec = test::run_child({{"/usr/bin/jack_rec", "-f", take.string(), "-d", "2", ports[0], ports[1]}}, 30s);
    ASSERT_TRUE(rec.exit) << rec.err;
    int channels = 0;
    const std::vector<float> recorded = read_sound(take, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_GT(recorded.size(), 2u * 48000u);
    const std::vector<float> tail(recorded.end() - 2 * 24000, recorded.end());
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 0, 48000.0, 500.0, 1500.0), 1000.0, 2.0);
    EXPECT_GT(test::channel_peak(tail, 2, 0), 0.3);
    const json after = device_named("system");
    // Judged by the device's counters, not a clock: while JACK kept its own
    // deadlines no callback found the ring short, but for one with which
    // the clock master's ring may learn a margin on a busy machine.
    const auto underruns = after.at("underrun_count").get<std::uint64_t>() - settled.at("underrun_count").get<std::uint64_t>();
    const auto xruns = after.at("xrun_count").get<std::uint64_t>() - settled.at("xrun_count").get<std::uint64_t>();
    EXPECT_LE(underruns, xruns + 1) << after.dump();
    EXPECT_GT(after.at("callback_entry_count").get<std::uint64_t>(),
              settled.at("callback_entry_count").get<std::uint64_t>());
    server_->send_signal(SIGTERM);
    ASSERT_TRUE(server_->wait(30s));
    server_.reset();
}

}  // namespace
}  // namespace tavrosen::net
