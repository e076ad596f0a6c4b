// Hostile clients against the real program: one row per way a client was
// seen to starve, flood or fool the server. Each row starts its own server
// (the null audio backend, a folder of its own) and attacks it from outside
// with Python sockets, python3-websockets, curl or raw HTTP, then checks
// what an operator's client and the log show.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/common_missing_tool.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "hostile-token-0123456789abcdef";
const test::Headers kAuth = {{"Authorization", "Bearer " + kToken}};
const std::string kScript = VEXOR_TEST_SCRIPTS_DIR "/hostile_clients.py";

// The server under attack, with its state folder (and so its log) known.
struct Target {
    explicit Target(std::vector<std::string> wrapper = {})
        : program({.home = home.path(),
                   .token = kToken,
                   .env = {{"TAVROSEN_STATE_DIR", (home / "state").string()}},
                   .wrapper = std::move(wrapper)}) {}

    fs::path log_file() const { return home / "state/logs/vexor-server.log"; }
    std::string log() const { return test::read_text_file(log_file()); }
    std::uintmax_t log_size() const {
        std::error_code ec;
        const auto size = fs::file_size(log_file(), ec);
        return ec ? 0 : size;
    }
    long rss_kib() {
        std::ifstream status(fmt::format("/proc/{}/status", program.process().pid()));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }
    std::uint16_t port() const { return program.port(); }
    std::string ws_url() const { return fmt::format("ws://127.0.0.1:{}/ws?access_token={}", port(), kToken); }

    test::TempDir home;
    test::ServerProgram program;
};

test::ChildSpec python(std::vector<std::string> args) {
    test::ChildSpec spec;
    spec.argv = {"/usr/bin/python3", kScript};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return spec;
}

// Authenticated requests on fresh connections while an attack runs: the
// statuses, one per request.
std::vector<int> authenticated_requests(Target& t, int count) {
    std::vector<int> statuses;
    for (int i = 0; i < count; ++i) {
        try {
            statuses.push_back(test::http_request(t.port(), "GET", "/api/whoami", kAuth).status);
        } catch (const std::exception&) {
            statuses.push_back(0);
        }
        std::this_thread::sleep_for(100ms);
    }
    return statuses;
}

// Idle connections held and reopened from these addresses while a second
// client's authenticated requests, a curl and a WebSocket client are served.
void hold_idle_connections_while_serving(Target& t, int per_address, const std::vector<std::string>& addresses) {
    std::vector<std::string> args = {"hold", std::to_string(t.port()), "12", std::to_string(per_address)};
    args.insert(args.end(), addresses.begin(), addresses.end());
    test::ChildProcess attacker(python(args));
    ASSERT_TRUE(test::wait_until([&] { return attacker.out().find("ready") != std::string::npos; }, 60s))
        << attacker.err();
    // Once the server has closed the first round, reopened ones are in play.
    ASSERT_TRUE(test::wait_until([&] { return attacker.out().find("reopened") != std::string::npos; }))
        << attacker.err();

    const std::vector<int> statuses = authenticated_requests(t, 30);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 30) << ::testing::PrintToString(statuses);
    const auto curl = t.program.curl({t.program.base_url() + "/api/whoami"});
    EXPECT_EQ(curl.status, 200) << curl.body;
    test::WsClient ws(t.port(), "/ws", kAuth);
    EXPECT_TRUE(ws.open()) << ws.handshake().status;

    ASSERT_TRUE(attacker.wait(60s));
    const json counts = json::parse(attacker.out().substr(attacker.out().find('{')));
    EXPECT_GT(counts.at("closed").get<int>(), 0) << counts.dump() << ": idle connections are closed";
}

// The answer to a request head that declares a body and sends none of it;
// it must come within 5 s, without the body.
test::HttpResponse answer_to_declared_body(Target& t, const std::string& method, const std::string& target,
                                           std::uint64_t length) {
    test::RawConnection conn(t.port());
    conn.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                          method, target, kToken, length));
    if (!conn.readable(5s)) {
        ADD_FAILURE() << "no answer without the body";
        return {};
    }
    auto res = conn.read_response();
    EXPECT_TRUE(conn.wait_closed(10s));
    return res;
}

// Every line of the log is one entry: a time and a known label first.
void expect_one_entry_per_line(const std::string& log) {
    static const std::string_view kLabels[] = {"DBUG",  "INFO",        "OK",           "WARNING",
                                               "ERROR", "API REQUEST", "API RESPONSE", "PLAYBACK"};
    const auto is_entry = [](std::string_view line) {
        // "[YYYY-MM-DD hh:mm:ss] [LABEL] "
        if (line.size() < 24 || line[0] != '[' || line[20] != ']' || line.substr(21, 2) != " [") return false;
        const std::string_view rest = line.substr(23);
        return std::any_of(std::begin(kLabels), std::end(kLabels), [&](std::string_view label) {
            return rest.substr(0, label.size()) == label && rest.substr(label.size(), 2) == "] ";
        });
    };
    std::istringstream lines(log);
    std::string line;
    int bad = 0;
    while (std::getline(lines, line)) {
        if (!is_entry(line) && ++bad < 5) ADD_FAILURE() << "not an entry: " << line.substr(0, 200);
    }
    EXPECT_EQ(bad, 0);
}

struct HostileCase {
    const char* name;
    std::vector<std::string> wrapper;  // runs the server through it (prlimit)
    std::function<void(Target&)> attack_and_check;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<HostileCase>& hostile_cases() {
    static const std::vector<HostileCase> cases = {
        {"idle connections from the client's own address", {},
         [](Target& t) { hold_idle_connections_while_serving(t, 64, {"127.0.0.1"}); }},

        {"idle connections from 17 loopback addresses fill the server", {},
         [](Target& t) {
             std::vector<std::string> addresses;
             for (int i = 1; i <= 17; ++i) addresses.push_back(fmt::format("127.0.10.{}", i));
             hold_idle_connections_while_serving(t, 64, addresses);
         }},

        {"an idle connection without a token is closed within 2 s", {},
         [](Target& t) {
             test::RawConnection idle(t.port());
             EXPECT_TRUE(idle.wait_closed(3500ms)) << "closed by its short head deadline";
             // One that has shown the token keeps the ordinary keep-alive wait.
             test::RawConnection kept(t.port());
             kept.send(test::request_text("GET", "/api/whoami", kAuth, std::nullopt, false));
             EXPECT_EQ(kept.read_response().status, 200);
             EXPECT_FALSE(kept.wait_closed(3500ms));
             kept.send(test::request_text("GET", "/api/whoami", kAuth));
             EXPECT_EQ(kept.read_response().status, 200);
         }},

        {"72 parallel requests from one address", {},
         [](Target& t) {
             std::vector<std::unique_ptr<test::RawConnection>> conns;
             for (int i = 0; i < 72; ++i) conns.push_back(std::make_unique<test::RawConnection>(t.port()));
             // Kept alive: every connection stays open while the others come.
             for (auto& c : conns) c->send(test::request_text("GET", "/api/whoami", kAuth, std::nullopt, false));
             int ok = 0;
             for (auto& c : conns) {
                 try {
                     ok += c->read_response().status == 200;
                 } catch (const std::exception&) {
                 }
             }
             EXPECT_EQ(ok, 72);
         }},

        // An open-file limit of 600 leaves room for 150 connections.
        {"over the connection cap a client gets 503 and Retry-After", {"/usr/bin/prlimit", "--nofile=600:600", "--"},
         [](Target& t) {
             std::vector<std::unique_ptr<test::WsClient>> clients;
             for (int i = 0; i < 150; ++i) {
                 // Fifty from each address: under any cap per address.
                 const std::string from = fmt::format("127.0.4.{}", 1 + i / 50);
                 clients.push_back(std::make_unique<test::WsClient>(t.port(), "/ws", kAuth, from));
                 ASSERT_TRUE(clients.back()->open()) << "client " << i;
             }
             // A declared body is never read: the answer comes on the head.
             const auto res = answer_to_declared_body(t, "POST", "/api/project/items", 1048576);
             EXPECT_EQ(res.status, 503);
             EXPECT_EQ(res.header("Retry-After"), "1");
             EXPECT_EQ(res.body, R"({"error":"server busy"})");
             const auto curl = t.program.curl({t.program.base_url() + "/api/whoami"});
             EXPECT_EQ(curl.status, 503) << curl.body;
             clients.resize(140);
             EXPECT_TRUE(test::wait_until(
                 [&] {
                     try {
                         return test::http_request(t.port(), "GET", "/api/whoami", kAuth).status == 200;
                     } catch (const std::exception&) {
                         return false;
                     }
                 },
                 10s));
         }},

        {"a flood of 64 KiB WebSocket pings and messages", {},
         [](Target& t) {
             const auto log_before = t.log_size();
             const long rss_before = t.rss_kib();
             const auto pings = test::run_child(python({"wsflood", t.ws_url(), "6", "3000", "65000", "ping"}), 120s);
             ASSERT_TRUE(pings.exit && pings.exit->exit_code() == 0) << pings.err;
             const auto others =
                 test::run_child(python({"wsflood", t.ws_url(), "6", "2000", "65000", "flood"}), 120s);
             ASSERT_TRUE(others.exit && others.exit->exit_code() == 0) << others.err;
             const long sent = std::stol(pings.out) + std::stol(others.out);
             ASSERT_GT(sent, 200);
             const auto growth = t.log_size() - log_before;
             // Pings are debug lines; every other message is an excerpt.
             EXPECT_LT(growth, static_cast<std::uintmax_t>(std::stol(others.out)) * 1024 + 65536)
                 << sent << " messages";
             if (!test::kSanitizedBuild) {
                 EXPECT_LT(t.rss_kib() - rss_before, 96 * 1024) << "KiB";
             }
             const std::string log = t.log();
             EXPECT_NE(log.find("... (65028 bytes)"), std::string::npos) << "an excerpt names the message's length";
             expect_one_entry_per_line(log);
             std::istringstream lines(log);
             std::string line;
             std::size_t longest = 0;
             while (std::getline(lines, line)) longest = std::max(longest, line.size());
             EXPECT_LT(longest, 1024u);
         }},

        {"the log rotates while the server runs", {},
         [](Target& t) {
             const fs::path older = t.log_file().string() + ".1";
             for (int round = 0; round < 4 && !fs::exists(older); ++round) {
                 const auto flood =
                     test::run_child(python({"wsflood", t.ws_url(), "60", "8000", "1500", "flood"}), 180s);
                 ASSERT_TRUE(flood.exit && flood.exit->exit_code() == 0) << flood.err;
             }
             ASSERT_TRUE(fs::exists(older));
             int files = 0;
             for (const auto& entry : fs::directory_iterator(t.log_file().parent_path())) {
                 ++files;
                 struct stat st {};
                 ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                 EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
                 EXPECT_LE(st.st_size, 10485760 + 8192) << entry.path();
             }
             EXPECT_LE(files, 4);
             const auto after = test::run_child(python({"wssend", t.ws_url(), R"({"type":"after-rotation"})"}), 60s);
             ASSERT_TRUE(after.exit && after.exit->exit_code() == 0) << after.err;
             EXPECT_NE(t.log().find("after-rotation"), std::string::npos) << "the new file takes the lines";
         }},

        {"control characters from clients cannot forge log lines", {},
         [](Target& t) {
             const std::string forged = "[2020-01-01 00:00:00] [ERROR] FORGED";
             const auto item = t.program.curl(
                 {"--path-as-is", "-X", "POST",
                  t.program.base_url() +
                      "/api/project/items/x%0A%5B2020-01-01%2000:00:00%5D%20%5BERROR%5D%20FORGED/stop"});
             EXPECT_NE(item.status, 0);
             const auto load = t.program.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                               json({{"path", "/x\n" + forged + ".vexor"}}).dump(),
                                               t.program.base_url() + "/api/project/load"});
             EXPECT_NE(load.status, 0);
             const auto ws = test::run_child(
                 python({"wssend", t.ws_url(), json({{"type", "x\r\n" + forged + "\x1b[2K"}}).dump(),
                         "{\"type\":\"ping\"}\n" + forged}),
                 60s);
             ASSERT_TRUE(ws.exit && ws.exit->exit_code() == 0) << ws.err;
             const std::string log = t.log();
             EXPECT_NE(log.find("FORGED"), std::string::npos) << "the requests were logged";
             EXPECT_EQ(log.find("\n" + forged), std::string::npos);
             expect_one_entry_per_line(log);
         }},

        {"a document body over 64 MiB is refused on its head", {},
         [](Target& t) {
             const auto res = answer_to_declared_body(t, "PUT", "/api/project/document", (64u << 20) + 1);
             EXPECT_EQ(res.status, 413);
             EXPECT_EQ(res.body, R"({"error":"payload too large"})");
         }},

        // An export holds the media folder while uploads queue behind it:
        // fs/list and a save are answered before the export ends.
        {"uploads waiting behind an export", {},
         [](Target& t) {
             const fs::path show = t.home / "show";
             fs::create_directories(show / "media");
             {
                 // Noise in blocks wider than deflate's window, so the
                 // export deflates it for seconds even on a fast machine.
                 std::ofstream big(show / "media/big.raw", std::ios::binary);
                 std::string block;
                 std::uint32_t noise = 12345;
                 for (int i = 0; i < 1 << 16; ++i) {
                     noise = noise * 1664525u + 1013904223u;
                     block += static_cast<char>((noise >> 24) & 0x7f);
                 }
                 for (int i = 0; i < 384; ++i) big << block;
             }
             test::write_text_file(show / "show.vexor", test::show_document({}).dump());
             ASSERT_EQ(test::http_request(t.port(), "POST", "/api/project/load", kAuth,
                                          json({{"path", (show / "show.vexor").string()}}).dump())
                           .status,
                       200);
             auto exported = std::async(std::launch::async, [&] {
                 return test::http_request(t.port(), "POST", "/api/project/export", kAuth,
                                           json({{"folderPath", show.string()},
                                                 {"outputPath", (t.home / "out.vexorpack").string()}})
                                               .dump());
             });
             // The export holds the media folder once it packs.
             ASSERT_TRUE(
                 test::wait_until([&] { return t.log().find("Project archive: packing") != std::string::npos; }))
                 << t.log();
             std::vector<std::unique_ptr<test::RawConnection>> uploads;
             const std::string part =
                 "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.wav\"\r\n\r\n"
                 "RIFF\r\n--XyZ--\r\n";
             for (int i = 0; i < 80; ++i) {
                 // Forty from each address: under any cap per address.
                 const char* from = i < 40 ? "127.0.5.1" : "127.0.5.2";
                 uploads.push_back(std::make_unique<test::RawConnection>(t.port(), from));
                 test::Headers headers = kAuth;
                 headers.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
                 uploads.back()->send(test::request_text("POST", "/api/upload", headers, part));
             }
             // More than the transfer pool holds: once it is full of uploads
             // waiting behind the export, the ones left over are refused.
             ASSERT_TRUE(test::wait_until([&] {
                 return std::any_of(uploads.begin(), uploads.end(), [](const auto& u) { return u->readable(0ms); });
             }));
             const auto list = test::http_request(t.port(), "GET", "/api/fs/list?path=" + show.string(), kAuth);
             const auto save = test::http_request(t.port(), "POST", "/api/project/save", kAuth, "{}");
             EXPECT_EQ(exported.wait_for(0s), std::future_status::timeout) << "the export was still running";
             EXPECT_EQ(list.status, 200) << list.body;
             EXPECT_EQ(save.status, 200) << save.body;
             EXPECT_EQ(exported.get().status, 200);
         }},

        // Analysis reads of long files run while an item is edited: the
        // edit is answered before the first read, of the longest file, is.
        // That read takes four times the others, so the edit beats it by a
        // wide margin even while a busy machine is slow to take all forty in.
        // The Release build only (tests/CMakeLists.txt): the other rows take
        // the same routes under the sanitizers.
        {"an item edit while 40 waveform reads run", {},
         [](Target& t) {
             const fs::path show = t.home / "show";
             fs::create_directories(show);
             const fs::path media = test::make_wav(show, "long.wav", 120.0, 1);
             const fs::path longest = test::make_wav(show, "longest.wav", 480.0, 1);
             test::write_text_file(show / "show.vexor",
                                   test::show_document({test::audio_item("a", media.string())}).dump());
             ASSERT_EQ(test::http_request(t.port(), "POST", "/api/project/load", kAuth,
                                          json({{"path", (show / "show.vexor").string()}}).dump())
                           .status,
                       200);
             // The item's load is over, so the edit meets the analyses alone.
             ASSERT_TRUE(test::wait_until([&] {
                 const auto progress = test::http_request(t.port(), "GET", "/api/project/progress", kAuth);
                 return progress.status == 200 && json::parse(progress.body).value("ready", false);
             }));
             std::vector<std::unique_ptr<test::RawConnection>> reads;
             const auto sent = std::chrono::steady_clock::now();
             const auto since_sent = [&sent] {
                 return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
                     .count();
             };
             for (int i = 0; i < 40; ++i) {
                 reads.push_back(std::make_unique<test::RawConnection>(t.port()));
                 // Windows that differ, so no two reads are the same request.
                 reads.back()->send(test::request_text(
                     "GET",
                     fmt::format("/api/waveform_path?path={}&buckets={}", (i == 0 ? longest : media).string(), 500 + i),
                     kAuth));
             }
             // The server has read the longest one, which then waits or
             // runs beside the others. (Waiting for all forty to be read took
             // seconds at times while the whole suite ran: long enough for
             // that read to be answered before the edit was even sent.)
             ASSERT_TRUE(test::wait_until([&] {
                 const auto queues = test::loopback_queues(t.port());
                 const auto it = queues.find(reads.front()->local_port());
                 return it != queues.end() && it->second.unacknowledged == 0 && it->second.unread == 0;
             }));
             const auto taken_ms = since_sent();
             test::Headers headers = kAuth;
             headers.emplace_back("Content-Type", "application/json");
             const auto patch =
                 test::http_request(t.port(), "PATCH", "/api/project/items/a", headers, R"({"name":"edited"})");
             EXPECT_EQ(patch.status, 200) << patch.body;
             EXPECT_FALSE(reads.front()->readable(0ms))
                 << "the edit waited for an analysis: the longest read was taken in after " << taken_ms
                 << " ms, the edit answered after " << since_sent() << " ms\n"
                 << t.log();
             std::vector<int> statuses;
             for (auto& r : reads) statuses.push_back(r->read_response().status);
             EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 40) << ::testing::PrintToString(statuses);
         }},
    };
    return cases;
}

class HostileClient : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileClient, IsHeldOffWhileOperatorsAreServed) {
    const HostileCase& c = GetParam();
    if (!c.wrapper.empty() && !fs::exists(c.wrapper.front())) VEXOR_SKIP_MISSING_TOOL(c.wrapper.front() + " is missing");
    Target target(c.wrapper);
    ASSERT_TRUE(target.program.up());
    c.attack_and_check(target);
    // The server is still there for its operators.
    EXPECT_EQ(test::http_request(target.port(), "GET", "/api/whoami", kAuth).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClient, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace tavrosen::net
