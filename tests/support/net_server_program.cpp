/*
 * Runs the server binary as a child process on a free port and talks to it from outside. The
 * constructor builds the command and environment, starts the process and polls the health route; a
 * failed start leaves up() false and does not throw, so tests check it before using curl().
 */
#include "support/net_server_program.h"

#include <chrono>
#include <exception>

#include <gtest/gtest.h>

#include "support/net_test_client.h"

namespace tavrosen::test {

bool wait_until_serving(ChildProcess& server, std::uint16_t port, std::chrono::milliseconds timeout) {
    bool serving = false;
    wait_until(
        [&] {
            try {
                // http_request() throws while nothing listens on the port yet; that only means
                // another try.
                serving = http_request(port, "GET", "/api/health").status == 200;
            } catch (const std::exception&) {
            }
            // A zero wait just checks whether the process has ended, so a crashed server stops the
            // polling long before the timeout.
            return serving || server.wait(std::chrono::milliseconds(0)).has_value();
        },
        timeout);
    return serving;
}

ServerProgram::ServerProgram(const Options& options) : token_(options.token), port_(free_loopback_port()) {
    ChildSpec launch;
    launch.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port_)};
    launch.env = {{"HOME", options.home.string()},         {"TMPDIR", options.home.string()},
                {"TAVROSEN_STATE_DIR", std::nullopt},      {"TAVROSEN_PORT", std::nullopt},
                {"TAVROSEN_ACCESS_TOKEN", options.token},  {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                {"TAVROSEN_AUDIO_BACKEND", "null"},        {"NO_COLOR", "1"}};
    // Applied after the defaults, so an entry of the same name replaces the default.
    for (const auto& [name, value] : options.env) launch.env[name] = value;
    // The wrapper comes first and receives the server's path and options as its last arguments.
    launch.argv.insert(launch.argv.begin(), options.wrapper.begin(), options.wrapper.end());
    process_.emplace(launch);
    up_ = wait_until_serving(*process_, port_);
}

std::string ServerProgram::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

ServerProgram::CurlReply ServerProgram::curl(const std::vector<std::string>& args) const {
    ChildSpec launch;
    launch.argv = {"/usr/bin/curl", "-sS", "-g", "-H", "Authorization: Bearer " + token_, "-w", "\n%{http_code}"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const ChildRun run = run_child(launch);
    EXPECT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
    // The -w format adds a newline and the status after the body, so the last newline is the cut
    // even if the body has its own: "a\nb\n200" gives "a\nb" and 200.
    const std::size_t cut = run.out.rfind('\n');
    if (cut == std::string::npos) return {run.out, 0};
    CurlReply reply{run.out.substr(0, cut)};
    try {
        reply.status = std::stoi(run.out.substr(cut + 1));
    } catch (const std::exception&) {
    }
    return reply;
}

}  // namespace tavrosen::test
