// The control server inside the real program: started by main on its port,
// answering with the process's own token and instance token, stopped cleanly
// by a signal, and holding up against clients that try to exhaust it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_test_client.h"
#include "support/common_missing_tool.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "process-token-0123456789abcdef";
const std::string kBearer = "Authorization: Bearer " + kToken + "\r\n";

tavrosen::test::ChildSpec server_spec(const tavrosen::test::TempDir& home, unsigned short port,
                                      std::vector<std::string> args = {}) {
    tavrosen::test::ChildSpec spec;
    spec.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"HOME", home.path().string()},
                {"TMPDIR", home.path().string()},
                {"TAVROSEN_STATE_DIR", std::nullopt},
                {"TAVROSEN_PORT", std::nullopt},
                {"TAVROSEN_ACCESS_TOKEN", kToken},
                {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                {"TAVROSEN_AUDIO_BACKEND", "null"},
                {"NO_COLOR", "1"}};
    return spec;
}

bool wait_for_health(unsigned short port) {
    return tavrosen::test::wait_until(
        [&] {
            try {
                return test::http_request(port, "GET", "/api/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s);
}

TEST(ControlServerInProgram, ServesUntilASignalAndStopsCleanly) {
    tavrosen::test::TempDir home;
    const std::string instance = "fedcba9876543210fedcba9876543210";
    const unsigned short port = tavrosen::test::free_loopback_port();
    tavrosen::test::ChildProcess server(
        server_spec(home, port, {"--instance-token", instance, "--pidfile", (home / "run/server.pid").string()}));

    std::optional<test::HttpResponse> health;
    ASSERT_TRUE(tavrosen::test::wait_until(
        [&] {
            try {
                health = test::http_request(port, "GET", "/api/health");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    EXPECT_EQ(health->status, 200);
    EXPECT_NE(health->body.find("\"instanceToken\":\"" + instance + "\""), std::string::npos);
    EXPECT_EQ(test::http_request(port, "GET", "/api/whoami", {{"Authorization", "Bearer " + kToken}}).status, 200);
    EXPECT_EQ(test::http_request(port, "GET", "/api/whoami", {{"Authorization", "Bearer wrong-token-0123456789"}}).status,
              401);

    server.send_signal(SIGTERM);
    const auto exit = server.wait(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code(), 0);
    const std::string out = server.out();
    EXPECT_NE(out.find(fmt::format("Control server listening on 127.0.0.1:{}", port)), std::string::npos) << out;
    EXPECT_NE(out.find("Control server stopped."), std::string::npos) << out;
    // The token is never in a log line.
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_EQ(server.err().find(kToken), std::string::npos);
}

// The real program on a free port, optionally started through a wrapper
// (prlimit) that execs it in place.
struct Program {
    explicit Program(std::vector<std::string> wrapper = {}) : port(tavrosen::test::free_loopback_port()) {
        auto spec = server_spec(home, port);
        // One malloc arena: otherwise each thread's first allocation maps a
        // 64 MiB arena of its own, and threads that first allocate while the
        // address space is measured (later on a loaded machine) read as growth.
        spec.env["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1";
        spec.argv.insert(spec.argv.begin(), wrapper.begin(), wrapper.end());
        child = std::make_unique<tavrosen::test::ChildProcess>(spec);
        up = wait_for_health(port);
    }

    // A "Vm..." figure of /proc/<pid>/status, in KiB.
    long status_kib(const std::string& key) const {
        std::ifstream status(fmt::format("/proc/{}/status", child->pid()));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        }
        return -1;
    }

    std::size_t open_descriptors() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child->pid()), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }

    tavrosen::test::TempDir home;
    unsigned short port;
    std::unique_ptr<tavrosen::test::ChildProcess> child;
    bool up = false;
};

// Health and whoami take no body: a declared 64 MiB is refused on the head,
// and memory stays flat however many clients declare it. (Each used to
// reserve the declared length: 200 such clients cost 13 GB of address space.)
TEST(ControlServerInProgram, BodylessRoutesRefuseDeclaredBodiesOnTheHeadWithMemoryFlat) {
    Program program;
    ASSERT_TRUE(program.up);
    auto declare_64_mib = [&](int subnet, int count, std::vector<std::unique_ptr<test::RawConnection>>& open) {
        for (int i = 0; i < count; ++i) {
            // Fifty per address: the server caps connections per peer.
            auto conn = std::make_unique<test::RawConnection>(program.port,
                                                              fmt::format("127.0.{}.{}", subnet, 1 + i / 50));
            const bool health = i % 2 == 0;
            conn->send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: 67108864\r\n\r\na",
                                   health ? "/api/health" : "/api/whoami", health ? "" : kBearer));
            const auto res = conn->read_response();
            EXPECT_EQ(res.status, 413) << i;
            EXPECT_EQ(res.body, R"({"error":"payload too large"})") << i;
            open.push_back(std::move(conn));
        }
    };
    std::vector<std::unique_ptr<test::RawConnection>> warm_up, clients;
    declare_64_mib(3, 20, warm_up);
    const long rss_before = program.status_kib("VmRSS");
    const long size_before = program.status_kib("VmSize");
    declare_64_mib(5, 200, clients);
    // Measured while all 200 are still connected.
    const long rss_growth = program.status_kib("VmRSS") - rss_before;
    const long size_growth = program.status_kib("VmSize") - size_before;
    EXPECT_LT(rss_growth, 32 * 1024) << "KiB";
    EXPECT_LT(size_growth, 256 * 1024) << "KiB";
}

// A body that trickles in (1 KiB every 4 s) is cut once it falls behind the
// body's pace, with a 408, before it could complete; a read no longer
// restarts the timer.
TEST(ControlServerInProgram, TrickledBodyIsCutAtItsDeadline) {
    Program program;
    ASSERT_TRUE(program.up);
    test::RawConnection conn(program.port);
    conn.send("GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer + "Content-Length: 4096\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string piece(1024, 'x');
    bool answered_early = false;
    for (int sent = 0; sent < 4 && !answered_early; ++sent) {
        try {
            conn.send(piece);
        } catch (const std::runtime_error&) {
            break;
        }
        answered_early = sent < 3 && conn.readable(4s);
    }
    const auto res = conn.read_response();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 408);
    EXPECT_EQ(res.body, R"({"error":"request body too slow"})");
    EXPECT_TRUE(answered_early);
    EXPECT_LT(elapsed, 12s) << "the whole body would have arrived at 12 s";
    EXPECT_TRUE(conn.wait_closed(10s));
    // The next client is served as ever.
    EXPECT_EQ(test::http_request(program.port, "GET", "/api/health").status, 200);
}

// With an open-file limit of 600 the server takes at most 150 connections
// (the rest stays for media files), 37 of them kept for clients with the
// token; local clients have no cap per address. Over the cap a new
// connection is answered 503 and closed, until connections go.
TEST(ControlServerInProgram, ConnectionCapsAnswerNewConnectionsBusyUntilPlacesFree) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) VEXOR_SKIP_MISSING_TOOL("prlimit is not installed");
    Program program({"/usr/bin/prlimit", "--nofile=600:600", "--"});
    ASSERT_TRUE(program.up);
    const std::size_t descriptors_idle = program.open_descriptors();
    const test::Headers auth = {{"Authorization", "Bearer " + kToken}};
    std::vector<std::unique_ptr<test::WsClient>> clients;
    auto connect_from = [&](const std::string& address, int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<test::WsClient>(program.port, "/ws", auth, address));
            ASSERT_TRUE(clients.back()->open()) << address << " #" << i;
        }
    };
    auto health_from = [&](const std::string& address) {
        test::RawConnection conn(program.port, address);
        conn.send(test::request_text("GET", "/api/health"));
        return conn.read_response().status;
    };

    connect_from("127.0.4.1", 100);
    EXPECT_EQ(health_from("127.0.4.1"), 200) << "no cap per local address";
    connect_from("127.0.4.2", 50);  // 150 open
    EXPECT_EQ(health_from("127.0.4.3"), 503) << "over the total cap";
    EXPECT_LE(program.open_descriptors(), descriptors_idle + 150 + 2) << "descriptors stay free for media";

    // Ten of the first go: general places, which a health check may take.
    clients.erase(clients.begin(), clients.begin() + 10);
    EXPECT_TRUE(tavrosen::test::wait_until(
        [&] {
            try {
                return health_from("127.0.4.3") == 200;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        10s));
}

// Request framing as RFC 9112 has it: a Transfer-Encoding that does not end
// in "chunked" (whose body was read as the next request: smuggling), a
// malformed chunked body, a missing or repeated Host: each gets its error
// and a close, and nothing after it is answered.
TEST(ControlServerInProgram, BadFramingGetsAnErrorAndAClose) {
    Program program;
    ASSERT_TRUE(program.up);
    const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto with_coding = [&](const std::string& coding, const char* version = "1.1") {
        return fmt::format("POST /api/health HTTP/{}\r\nHost: 127.0.0.1\r\nTransfer-Encoding: {}\r\n\r\n", version,
                           coding) +
               smuggled;
    };
    auto chunked_body = [&](const std::string& body) {
        return "GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer + "Transfer-Encoding: chunked\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"gzip", with_coding("gzip"), 400},
        {"xchunked", with_coding("xchunked"), 400},
        {"chunked, identity", with_coding("chunked, identity"), 400},
        {"chunked twice", with_coding("chunked, chunked"), 400},
        {"empty coding list", with_coding(","), 400},
        {"chunked on HTTP/1.0", with_coding("chunked", "1.0"), 400},
        {"an unknown coding before chunked", with_coding("gzip, chunked"), 501},
        {"chunk size not hex", chunked_body("zz\r\nab\r\n0\r\n\r\n" + smuggled), 400},
        {"negative chunk size", chunked_body("-1\r\nab\r\n0\r\n\r\n" + smuggled), 400},
        {"chunk size with junk", chunked_body("1x\r\na\r\n0\r\n\r\n" + smuggled), 400},
        {"chunk size over 64 bits", chunked_body("10000000000000000\r\na\r\n0\r\n\r\n" + smuggled), 400},
        {"empty chunk size", chunked_body("\r\na\r\n0\r\n\r\n" + smuggled), 400},
        {"chunk longer than its size", chunked_body("1\r\nabc\r\n0\r\n\r\n" + smuggled), 400},
        {"HTTP/1.1 without Host", "GET /api/health HTTP/1.1\r\n\r\n" + smuggled, 400},
        {"two Host fields", "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, 400},
    };
    for (const Case& c : cases) {
        test::RawConnection conn(program.port);
        conn.send(c.request);
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.request.find("HTTP/1.0") == std::string::npos) {
            EXPECT_EQ(res.header("Connection"), "close") << c.name;
        }
        EXPECT_TRUE(conn.wait_closed(10s)) << c.name;
        EXPECT_EQ(conn.pending(), "") << c.name << ": something after the refusal was answered";
    }

    // A well-formed chunked body and an HTTP/1.0 request without Host pass.
    test::RawConnection chunked(program.port);
    chunked.send(chunked_body("2\r\n{}\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.read_response().status, 200);
    test::RawConnection old(program.port);
    old.send("GET /api/health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_response().status, 200);
}

}  // namespace
}  // namespace tavrosen::net
