#pragma once

// What the network benchmarks share: the control server in this process,
// their main, loopback sockets, the process's
// resident memory, an nginx of their own as the reference server, and wrk.
// nginx and wrk come from scripts/setup; nginx is started with its own
// configuration and folders and ended by its pid.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"

namespace bench {

namespace fs = std::filesystem;

inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// From another loopback address when one is given: the server takes at most
// 64 connections from one address.
inline int connect_to(std::uint16_t port, const char* local_address = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, local_address, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// nginx in the foreground with a configuration and folders of its own;
// `locations` goes into its one server block.
struct Nginx {
    Nginx(unsigned workers, const std::string& locations) {
        dir = fs::temp_directory_path() / fmt::format("vexor-bench-nginx-{}", ::getpid());
        fs::create_directories(dir / "logs");
        port = free_port();
        std::ofstream(dir / "nginx.conf") << fmt::format(R"(worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
{locations}
    }}
}}
)", fmt::arg("workers", workers), fmt::arg("dir", dir.string()), fmt::arg("port", port),
                                                         fmt::arg("locations", locations));
        pid = ::fork();
        if (pid == 0) {
            const std::string prefix = dir.string() + "/";
            const std::string conf = (dir / "nginx.conf").string();
            ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", "stderr", nullptr);
            ::_exit(127);
        }
        ok = pid > 0 && wait_for_port(port);
    }
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    fs::path dir;
    std::uint16_t port = 0;
    pid_t pid = -1;
    bool ok = false;
};

struct WrkResult {
    double requests_per_second = 0;  // 0 when any reply was not 2xx
    double p99_ms = 0;
};

inline double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000.0;
    if (unit == "s") return value * 1000.0;
    return value;
}

// wrk with these options (threads, connections, duration, headers or a
// script) against the URL, with its latency distribution.
inline WrkResult run_wrk(const std::string& options, const std::string& url) {
    const std::string cmd = fmt::format("wrk {} --latency {} 2>&1", options, url);
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    WrkResult result;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.requests_per_second = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) result.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) result.requests_per_second = 0;
    return result;
}

// A control server in this process on a free loopback port, over an
// engine on the null backend (see run_server_benchmarks).
struct ControlServerUnderTest {
    explicit ControlServerUnderTest(const char* token) {
        tavrosen::net::ControlServerConfig config;
        config.port = 0;
        config.access_token = token;
        server = std::make_unique<tavrosen::net::ControlServer>(engine, project, config);
        ok = server->start();
    }
    ~ControlServerUnderTest() { server->stop(); }
    ControlServerUnderTest(const ControlServerUnderTest&) = delete;
    ControlServerUnderTest& operator=(const ControlServerUnderTest&) = delete;
    std::uint16_t port() const { return server->listening_port(); }

    tavrosen::audio::AudioEngine engine;
    tavrosen::core::ProjectState project{engine};
    std::unique_ptr<tavrosen::net::ControlServer> server;
    bool ok = false;
};

inline int run_server_benchmarks(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The server is measured without a sound card behind it.
    ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
