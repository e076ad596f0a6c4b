// The file routes of the real program, driven by real clients: curl for a
// chunked upload whose client dies midway and is resumed, and ffmpeg
// playing a media file through its own range requests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "process-token-0123456789abcdef";

// curl's --data-binary form of a file.
std::string data_arg(const fs::path& file) {
    return std::string("@").append(file.string());
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = test::free_loopback_port();
        test::ChildSpec spec;
        // The media folder of a server without a project is "media" in its
        // working directory.
        spec.argv = {"/bin/sh", "-c",
                     std::string("cd '") + dir_.path().string() + "' && exec '" VEXOR_SERVER_EXE "' --port " + std::to_string(port_)};
        spec.env = {{"HOME", dir_.path().string()},
                    {"TMPDIR", dir_.path().string()},
                    {"TAVROSEN_STATE_DIR", (dir_ / "state").string()},
                    {"TAVROSEN_PORT", std::nullopt},
                    {"TAVROSEN_ACCESS_TOKEN", kToken},
                    {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                    {"TAVROSEN_AUDIO_BACKEND", "null"},
                    {"NO_COLOR", "1"}};
        server_ = std::make_unique<test::ChildProcess>(spec);
        ASSERT_TRUE(test::wait_until(
            [&] {
                try {
                    return test::http_request(port_, "GET", "/api/health").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s));
    }
    void TearDown() override {
        server_->send_signal(SIGTERM);
        const auto exit = server_->wait(30s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exit_code(), 0);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    fs::path media() const { return dir_ / "media"; }

    // curl's standard output; the test fails when curl does.
    std::string curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + kToken};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = test::run_child({argv});
        EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
        return run.out;
    }

    test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(ProgramTest, AChunkedUploadResumesAfterItsClientWasKilled) {
    std::string data(10u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    constexpr std::size_t kChunk = 4194304;
    for (std::size_t k = 0; k * kChunk < data.size(); ++k) {
        test::write_text_file(dir_ / ("chunk" + std::to_string(k)), data.substr(k * kChunk, kChunk));
    }
    const auto start = nlohmann::json::parse(
        curl({"-d", R"({"filename":"resumed.wav","size":10485760})", url("/api/upload/start")}));
    const std::string id = start.at("upload_id");
    const std::string chunk_url = url("/api/upload/" + id);
    curl({"-X", "PUT", "--data-binary", data_arg(dir_ / "chunk0"), chunk_url + "?offset=0"});

    // The second chunk trickles out; its client dies partway through.
    test::ChildSpec slow;
    slow.argv = {"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + kToken, "--limit-rate", "100k",
                 "-X", "PUT", "--data-binary", data_arg(dir_ / "chunk1"), chunk_url + "?offset=4194304"};
    {
        test::ChildProcess client(slow);
        std::this_thread::sleep_for(500ms);
        client.send_signal(SIGKILL);
        client.wait(10s);
    }

    // A new client learns where to go on from the refusal of offset 0.
    const auto probe = nlohmann::json::parse(curl({"-X", "PUT", "--data-binary", "", chunk_url + "?offset=0"}));
    EXPECT_EQ(probe.at("error"), "offset mismatch");
    std::size_t offset = probe.at("expected_offset").get<std::size_t>();
    EXPECT_EQ(offset, kChunk) << "the broken chunk left nothing";
    for (; offset < data.size(); offset += kChunk) {
        const auto reply = nlohmann::json::parse(
            curl({"-X", "PUT", "--data-binary", data_arg(dir_ / ("chunk" + std::to_string(offset / kChunk))),
                  chunk_url + "?offset=" + std::to_string(offset)}));
        EXPECT_EQ(reply.at("received"), std::min(offset + kChunk, data.size()));
    }
    const auto saved = nlohmann::json::parse(curl({"-X", "POST", chunk_url + "/finish"}));
    EXPECT_EQ(saved.at("saved")[0], (media() / "resumed.wav").string());
    EXPECT_EQ(test::read_text_file(media() / "resumed.wav"), data);
    for (const auto& entry : fs::directory_iterator(media())) {
        EXPECT_EQ(entry.path().extension(), ".wav") << "left behind: " << entry.path();
    }
}

TEST_F(ProgramTest, APlayerReadsAMediaFileThroughItsRangeRequests) {
    // Four minutes of stereo 48 kHz: longer than one 16 MiB piece.
    const fs::path wav = dir_ / "tone.wav";
    const auto made = test::run_child({{"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth",
                                        "240", "sine", "440", "vol", "0.5"}});
    ASSERT_TRUE(made.exit && made.exit->exit_code() == 0) << made.err;
    ASSERT_GT(fs::file_size(wav), 2u * 16777216u);
    const std::string media_url = url(std::string("/api/media?path=") + wav.string() + "&access_token=" + kToken);
    const auto md5 = [](std::vector<std::string> input) {
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin"};
        argv.insert(argv.end(), input.begin(), input.end());
        argv.insert(argv.end(), {"-f", "md5", "-"});
        const auto run = test::run_child({argv}, 120s);
        EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
        return run.out;
    };
    // The player follows each 16 MiB piece with a request for the next.
    EXPECT_EQ(md5({"-reconnect", "1", "-i", media_url}), md5({"-i", wav.string()}));
    // A seek near the end asks for the bytes from there on.
    EXPECT_EQ(md5({"-ss", "200", "-i", media_url}), md5({"-ss", "200", "-i", wav.string()}));
    // A browser's first request and a probe of the last bytes.
    const std::string head = curl({"-r", "0-", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", media_url});
    EXPECT_EQ(head, "206 16777216");
    const std::string tail = curl({"-r", "-44", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", media_url});
    EXPECT_EQ(tail, "206 44");
}

TEST_F(ProgramTest, WarnsAtStartWhenRunAsRoot) {
    ASSERT_TRUE(test::wait_until([&] { return server_->out().find("Booting") != std::string::npos; }, 10s));
    const bool warned = server_->err().find("Running as root: any client holding the access token can read and write "
                                            "every file on this machine.") != std::string::npos;
    EXPECT_EQ(warned, ::geteuid() == 0);
}

}  // namespace
}  // namespace tavrosen::net
