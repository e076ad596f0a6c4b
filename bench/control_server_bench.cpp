// The control server against nginx on loopback, measured in the same run
// with the same wrk connections and threads:
//  - GET /api/whoami with the token check, against nginx answering a fixed
//    JSON body from its configuration: requests per second and p99 latency;
//  - resident memory of 1000 idle keep-alive connections (from 20 loopback
//    addresses, under the per-address cap);
//  - resident memory growth while an unauthenticated client streams a body
//    it declared as 256 MiB.
// wrk and nginx come from scripts/setup; the benchmark starts its own nginx
// with its own configuration and temporary folders and ends it by its pid.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kWrkThreads = 2;
constexpr int kWrkConnections = 64;
constexpr const char* kWrkDuration = "5s";

std::uint16_t free_port() {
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

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// From another loopback address when one is given: the server takes at most
// 64 connections from one address.
int connect_to(std::uint16_t port, const char* local_address = nullptr) {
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

bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

struct Server {
    Server() {
        tavrosen::net::ControlServerConfig config;
        config.port = 0;
        config.access_token = kToken;
        server = std::make_unique<tavrosen::net::ControlServer>(engine, project, config);
        ok = server->start();
    }
    ~Server() { server->stop(); }
    std::uint16_t port() const { return server->listening_port(); }

    tavrosen::audio::AudioEngine engine;
    tavrosen::core::ProjectState project{engine};
    std::unique_ptr<tavrosen::net::ControlServer> server;
    bool ok = false;
};

// nginx in the foreground with a configuration and folders of its own.
struct Nginx {
    explicit Nginx(unsigned workers) {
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
        location = /api/whoami {{
            default_type application/json;
            return 200 '{{"clientIp":"127.0.0.1","isLocal":true}}';
        }}
    }}
}}
)", fmt::arg("workers", workers), fmt::arg("dir", dir.string()), fmt::arg("port", port));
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
    fs::path dir;
    std::uint16_t port = 0;
    pid_t pid = -1;
    bool ok = false;
};

struct WrkResult {
    double requests_per_second = 0;
    double p99_ms = 0;
};

double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000.0;
    if (unit == "s") return value * 1000.0;
    return value;
}

WrkResult run_wrk(std::uint16_t port, bool with_token) {
    std::string cmd = fmt::format("wrk -t{} -c{} -d{} --latency ", kWrkThreads, kWrkConnections, kWrkDuration);
    if (with_token) cmd += fmt::format("-H 'Authorization: Bearer {}' ", kToken);
    cmd += fmt::format("http://127.0.0.1:{}/api/whoami 2>&1", port);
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

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void BM_WhoamiAgainstNginx(benchmark::State& state) {
    Server server;
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
    Nginx nginx(workers);
    if (!server.ok || !nginx.ok) {
        state.SkipWithError("server or nginx did not start");
        return;
    }
    WrkResult ours, theirs;
    for (auto _ : state) {
        theirs = run_wrk(nginx.port, false);
        ours = run_wrk(server.port(), true);
    }
    if (ours.requests_per_second == 0 || theirs.requests_per_second == 0) {
        state.SkipWithError("wrk reported no successful requests");
        return;
    }
    state.counters["server_rps"] = ours.requests_per_second;
    state.counters["nginx_rps"] = theirs.requests_per_second;
    state.counters["rps_ratio"] = ours.requests_per_second / theirs.requests_per_second;
    state.counters["server_p99_ms"] = ours.p99_ms;
    state.counters["nginx_p99_ms"] = theirs.p99_ms;
}
BENCHMARK(BM_WhoamiAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleKeepAliveConnections(benchmark::State& state) {
    raise_descriptor_limit();
    Server server;
    if (!server.ok) {
        state.SkipWithError("server did not start");
        return;
    }
    constexpr int kConnections = 1000;
    const std::string request = fmt::format(
        "GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", kToken);
    long before = 0, after = 0;
    int open = 0;
    for (auto _ : state) {
        std::vector<int> fds;
        before = rss_kib();
        for (int i = 0; i < kConnections; ++i) {
            const std::string from = fmt::format("127.0.9.{}", 1 + i / 50);
            int fd = connect_to(server.port(), from.c_str());
            if (fd < 0) break;
            fds.push_back(fd);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        char buf[4096];
        for (int fd : fds) (void)::recv(fd, buf, sizeof buf, 0);
        std::this_thread::sleep_for(300ms);
        after = rss_kib();
        open = static_cast<int>(fds.size());
        for (int fd : fds) ::close(fd);
    }
    state.counters["connections"] = open;
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    state.counters["kib_per_connection"] = open > 0 ? static_cast<double>(after - before) / open : 0.0;
}
BENCHMARK(BM_IdleKeepAliveConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeclaredHugeBodyWithoutToken(benchmark::State& state) {
    Server server;
    if (!server.ok) {
        state.SkipWithError("server did not start");
        return;
    }
    long before = 0;
    std::atomic<long> peak{0};
    std::uint64_t sent = 0;
    int status = 0;
    for (auto _ : state) {
        before = rss_kib();
        peak = before;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling.load()) {
                peak = std::max(peak.load(), rss_kib());
                std::this_thread::sleep_for(5ms);
            }
        });
        int fd = connect_to(server.port());
        const std::string head =
            "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 268435456\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // The refusal comes on the head alone; the client then streams on
        // regardless, as a hostile one would.
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        if (n > 12) status = std::atoi(std::string(buf + 9, 3).c_str());
        static const std::string chunk(65536, 'z');
        sent = 0;
        while (sent < 268435456ull) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        sampling = false;
        sampler.join();
    }
    state.counters["status"] = status;
    state.counters["body_mib_sent_before_close"] = static_cast<double>(sent) / (1 << 20);
    state.counters["rss_growth_kib"] = static_cast<double>(peak.load() - before);
}
BENCHMARK(BM_DeclaredHugeBodyWithoutToken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The server is measured without a sound card behind it.
    ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
