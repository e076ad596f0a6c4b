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

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"

#include "loopback_peers.h"

namespace {

using namespace std::chrono_literals;
using bench::connect_to;
using bench::rss_kib;
using bench::WrkResult;

// The server under test and the requests built below share this constant, so a change here keeps
// both sides in agreement.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kWrkThreads = 2;
// wrk spreads this total over its threads, so each of the two drives 32 connections.
constexpr int kWrkConnections = 64;
constexpr const char* kWrkDuration = "5s";

struct Server : bench::ControlServerUnderTest {
    Server() : ControlServerUnderTest(kToken) {}
};

// Both servers get the same path and load options. The only difference is the Authorization
// header, left out for nginx because its fixed answer checks no token.
WrkResult run_wrk(std::uint16_t port, bool with_token) {
    std::string options = fmt::format("-t{} -c{} -d{}", kWrkThreads, kWrkConnections, kWrkDuration);
    if (with_token) options += fmt::format(" -H 'Authorization: Bearer {}'", kToken);
    return bench::run_wrk(options, fmt::format("http://127.0.0.1:{}/api/whoami", port));
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. It has to run before
// the idle test opens its 1000 sockets, as a soft limit of 1024 would leave little room.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void BM_WhoamiAgainstNginx(benchmark::State& state) {
    Server server;
    // hardware_concurrency may return 0, so the floor of 2 keeps at least one worker; with 8
    // hardware threads nginx gets 7.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
    bench::Nginx nginx(workers, R"(        location = /api/whoami {
            default_type application/json;
            return 200 '{"clientIp":"127.0.0.1","isLocal":true}';
        })");
    if (!server.ok || !nginx.ok) {
        state.SkipWithError("server or nginx did not start");
        return;
    }
    WrkResult ours, theirs;
    // The two loads run one after the other, so neither server competes with the other's wrk run.
    for (auto _ : state) {
        theirs = run_wrk(nginx.port, false);
        ours = run_wrk(server.port(), true);
    }
    // A zero rate on either side would make the ratio meaningless or divide by zero, so the run
    // ends as an error instead.
    if (ours.requests_per_second == 0 || theirs.requests_per_second == 0) {
        state.SkipWithError("wrk reported no successful requests");
        return;
    }
    state.counters["server_rps"] = ours.requests_per_second;
    state.counters["nginx_rps"] = theirs.requests_per_second;
    // Above 1 the control server answers more requests per second than nginx.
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
    // HTTP/1.1 connections persist by default, so with no Connection: close header each socket can
    // stay open after its reply.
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
            // A failed connect ends the ramp early; the figures then rest on the number of sockets
            // really opened, not on kConnections.
            if (fd < 0) break;
            fds.push_back(fd);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        char buf[4096];
        // Waits for reply data on each socket, so the sample below sees connections that have been
        // served and gone idle.
        for (int fd : fds) (void)::recv(fd, buf, sizeof buf, 0);
        std::this_thread::sleep_for(300ms);
        // Sampled while the sockets are still open; closing them first would let the server
        // release what is being measured.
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
                // The load, max and store are not one atomic step, which is enough because only
                // this thread writes peak until it is joined.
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
        // The status digits sit at offsets 9 to 11, after "HTTP/1.1 ", so a reply must be longer
        // than 12 bytes to be parsed; otherwise status stays 0.
        if (n > 12) status = std::atoi(std::string(buf + 9, 3).c_str());
        static const std::string chunk(65536, 'z');
        sent = 0;
        // The limit equals the declared Content-Length, 256 * 1048576 bytes. The loop ends sooner
        // once send fails on a closed connection, which MSG_NOSIGNAL reports as an error instead
        // of a SIGPIPE.
        while (sent < 268435456ull) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            // send may take only part of the chunk. Counting the accepted bytes keeps the total
            // right, and restarting at the chunk's beginning is harmless since every byte is the
            // same.
            sent += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        // Cleared before the join, since the sampler loops until it sees false.
        sampling = false;
        sampler.join();
    }
    state.counters["status"] = status;
    // Counts bytes the local socket accepted, which can exceed what the server read.
    state.counters["body_mib_sent_before_close"] = static_cast<double>(sent) / (1 << 20);
    // peak starts at before and only rises, so the growth is never negative.
    state.counters["rss_growth_kib"] = static_cast<double>(peak.load() - before);
}
BENCHMARK(BM_DeclaredHugeBodyWithoutToken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::run_server_benchmarks(argc, argv);
}
