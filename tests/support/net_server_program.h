#pragma once

// The real vexor-server binary on a free loopback port, met as a client
// meets it: the null audio backend, HOME and TMPDIR in a folder of the test,
// nothing taken from this process's state-dir, port, token or origin
// settings; and curl to talk to it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/common_child_process.h"

namespace tavrosen::test {

// The server under test is built as the tests are. A sanitizer's allocator
// holds freed blocks back from reuse (ASan keeps 256 MiB), so the server's
// memory is measured on the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Waits until the server on the port answers "/api/health" with 200; false
// when its process ended first or the timeout passed. The timeout only
// bounds a server that never comes up: a sanitizer build starting beside a
// whole suite on two cores has taken more than 30 s.
bool wait_until_serving(ChildProcess& server, std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::minutes(3));

class ServerProgram {
public:
    struct Options {
        std::filesystem::path home;
        std::string token;
        // On top of the defaults: a value sets, nullopt unsets.
        std::map<std::string, std::optional<std::string>> env = {};
        // A program that execs the server in place (prlimit and its options).
        std::vector<std::string> wrapper = {};
    };

    struct CurlReply {
        std::string body;
        int status = 0;  // 0 when curl printed none
    };

    // Starts the server and waits until "/api/health" answers (see
    // wait_until_serving).
    explicit ServerProgram(const Options& options);

    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    ChildProcess& process() { return *process_; }

    // curl -sS -g with the token: the body and the status.
    CurlReply curl(const std::vector<std::string>& args) const;

private:
    std::string token_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
    bool up_ = false;
};

}  // namespace tavrosen::test
