// The control server inside the real program: started by main on its port,
// answering with the process's own token and instance token, stopped cleanly
// by a signal.

#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;

TEST(ControlServerInProgram, ServesUntilASignalAndStopsCleanly) {
    tavrosen::test::TempDir home;
    const std::string token = "process-token-0123456789abcdef";
    const std::string instance = "fedcba9876543210fedcba9876543210";
    const unsigned short port = tavrosen::test::free_loopback_port();
    tavrosen::test::ChildSpec params;
    params.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port), "--instance-token", instance, "--pidfile",
                 (home / "run/server.pid").string()};
    params.env = {{"HOME", home.path().string()},
                {"TMPDIR", home.path().string()},
                {"TAVROSEN_STATE_DIR", std::nullopt},
                {"TAVROSEN_PORT", std::nullopt},
                {"TAVROSEN_ACCESS_TOKEN", token},
                {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                {"TAVROSEN_AUDIO_BACKEND", "null"},
                {"NO_COLOR", "1"}};
    tavrosen::test::ChildProcess server(params);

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
    EXPECT_EQ(test::http_request(port, "GET", "/api/whoami", {{"Authorization", "Bearer " + token}}).status, 200);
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
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(server.err().find(token), std::string::npos);
}

}  // namespace
}  // namespace tavrosen::net
