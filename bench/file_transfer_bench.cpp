// The file routes against the references on the same machine, on loopback,
// over one 1 GiB file held in the page cache:
//  - a chunked upload in 4 MiB chunks against dd bs=4M of the same file into
//    the same folder: the chunks against page-cache dd (ratio of
//    throughputs, bar 0.7), and the whole upload with its synced finish
//    against dd conv=fsync;
//  - a whole-file GET of /api/media against nginx serving the same file with
//    sendfile (ratio of times, bar 1.5), from the same client;
//  - random 64 KiB ranges with wrk at 8 connections, against nginx with one
//    worker (rate, bar 0.8; p99, bar 10 ms), with the resident memory of the
//    server's process sampled throughout (it must stay flat).
// The upload and the ranges repeat three times: read their medians.
// nginx, wrk and dd come from the system (scripts/setup).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"

#include "loopback_peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr std::uint64_t kChunkBytes = 4ull << 20;
constexpr int kGetRuns = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folder of the run: the 1 GiB source file and the media folder.
struct Workspace {
    Workspace() {
        dir = fs::temp_directory_path() / fmt::format("vexor-bench-transfer-{}", ::getpid());
        fs::create_directories(media());
        std::string block(kChunkBytes, '\0');
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(block.data() + i, &v, 8);
        }
        const int fd = ::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
            block[0] = static_cast<char>(written >> 22);  // no two blocks alike
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ok;
        }
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path source() const { return dir / "source.bin"; }
    fs::path media() const { return dir / "media"; }
    void clear_media() const {
        for (const auto& entry : fs::directory_iterator(media())) fs::remove(entry.path());
        ::sync();
    }

    fs::path dir;
    bool ok = true;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// The server with the workspace's media folder as its project's.
struct Server : bench::ControlServerUnderTest {
    Server() : ControlServerUnderTest(kToken) { project.set_media_root(workspace().media()); }
};

// One keep-alive connection with just enough HTTP for the benchmark.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(bench::connect_to(port)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send_text(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void send_file(int file, std::uint64_t offset, std::uint64_t length) {
        off_t at = static_cast<off_t>(offset);
        while (length > 0) {
            const ssize_t n = ::sendfile(fd_, file, &at, length);
            if (n <= 0) throw std::runtime_error("sendfile failed");
            length -= static_cast<std::uint64_t>(n);
        }
    }
    // The status and body of one reply; a body is kept only up to `keep`
    // bytes (the rest is read and dropped). Bytes past the reply (the next
    // pipelined reply, when both came in one read) wait for the next call.
    int read_reply(std::string& body, std::size_t keep = 1u << 20) {
        std::string head = std::move(pending_);
        pending_.clear();
        while (head.find("\r\n\r\n") == std::string::npos) fill(head);
        const std::size_t end = head.find("\r\n\r\n") + 4;
        const int status = std::atoi(head.c_str() + 9);
        std::uint64_t length = 0;
        const std::size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoull(head.substr(cl + 16));
        body = head.substr(end);
        if (body.size() > length) {
            pending_ = body.substr(length);
            body.resize(length);
        }
        std::uint64_t have = body.size();
        if (body.size() > keep) body.resize(keep);
        while (have < length) {
            const ssize_t n = ::recv(fd_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), length - have), 0);
            if (n <= 0) throw std::runtime_error("connection closed");
            if (body.size() < keep) body.append(buffer_.data(), std::min<std::size_t>(n, keep - body.size()));
            have += static_cast<std::uint64_t>(n);
        }
        return status;
    }

private:
    void fill(std::string& into) {
        const ssize_t n = ::recv(fd_, buffer_.data(), 4096, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        into.append(buffer_.data(), static_cast<std::size_t>(n));
    }

    int fd_;
    std::string pending_;
    std::vector<char> buffer_ = std::vector<char>(1u << 20);
};

double run_dd(const fs::path& to, bool fsync) {
    const std::string cmd = fmt::format("dd if='{}' of='{}' bs=4M {} status=none", workspace().source().string(),
                                        to.string(), fsync ? "conv=fsync" : "");
    const auto start = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double seconds = seconds_since(start);
    return rc == 0 ? seconds : 0.0;
}

struct UploadTimes {
    double chunks = 0;  // start and every chunk
    double total = 0;   // and the synced finish
    bool exact = false;
};

// One chunked upload of the source file over one keep-alive connection,
// the chunk bodies sent with sendfile. A pipelined client sends the next
// chunk before the reply to the last one has come (replies are tiny, so
// this cannot stall), which shows what the server does when the client
// is not waiting on every round trip.
UploadTimes upload_once(std::uint16_t port, bool pipelined) {
    Workspace& w = workspace();
    UploadTimes times;
    Client client(port);
    const int source = ::open(w.source().c_str(), O_RDONLY | O_CLOEXEC);
    const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
    const auto start = Clock::now();
    const std::string start_body = fmt::format(R"({{"filename":"upload.bin","size":{}}})", kFileBytes);
    client.send_text(fmt::format("POST /api/upload/start HTTP/1.1\r\nHost: b\r\n{}Content-Length: {}\r\n\r\n{}", auth,
                                 start_body.size(), start_body));
    std::string reply;
    bool all_ok = client.read_reply(reply) == 200;
    const std::size_t id_at = reply.find("\"upload_id\":\"") + 13;
    const std::string id = reply.substr(id_at, 64);
    int unanswered = 0;
    for (std::uint64_t offset = 0; offset < kFileBytes && all_ok; offset += kChunkBytes) {
        client.send_text(fmt::format("PUT /api/upload/{}?offset={} HTTP/1.1\r\nHost: b\r\n{}Content-Length: {}\r\n\r\n",
                                     id, offset, auth, kChunkBytes));
        client.send_file(source, offset, kChunkBytes);
        if (++unanswered > (pipelined ? 1 : 0)) {
            all_ok = client.read_reply(reply) == 200;
            --unanswered;
        }
    }
    for (; unanswered > 0 && all_ok; --unanswered) all_ok = client.read_reply(reply) == 200;
    times.chunks = seconds_since(start);
    client.send_text(fmt::format("POST /api/upload/{}/finish HTTP/1.1\r\nHost: b\r\n{}Content-Length: 0\r\n\r\n", id, auth));
    all_ok = all_ok && client.read_reply(reply) == 200;
    times.total = seconds_since(start);
    ::close(source);
    times.exact = all_ok && fs::file_size(w.media() / "upload.bin") == kFileBytes &&
                  std::system(fmt::format("cmp -s '{}' '{}'", w.source().string(), (w.media() / "upload.bin").string())
                                  .c_str()) == 0;
    w.clear_media();
    return times;
}

double best(double a, double b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

// The shared machine's page cache makes single runs noisy: after a
// discarded warm-up, dd and the upload alternate; each repetition is one
// such round, and the median of three is the figure.
void BM_ChunkedUploadAgainstDd(benchmark::State& state) {
    Workspace& w = workspace();
    Server server;
    if (!w.ok || !server.ok) {
        state.SkipWithError("workspace or server failed");
        return;
    }
    constexpr int kRounds = 1;
    double dd_cache = 0, dd_fsync = 0, chunks = 0, total = 0, finish = 0, pipelined = 0;
    bool exact = true;
    for (auto _ : state) {
        w.clear_media();
        run_dd(w.media() / "warm-up.bin", false);
        for (int round = 0; round < kRounds; ++round) {
            w.clear_media();
            const double cache = run_dd(w.media() / "dd.bin", false);
            w.clear_media();
            const double synced = run_dd(w.media() / "dd.bin", true);
            w.clear_media();
            const UploadTimes ours = upload_once(server.port(), false);
            const UploadTimes ahead = upload_once(server.port(), true);
            exact = exact && ours.exact && ahead.exact && cache > 0 && synced > 0;
            pipelined = best(pipelined, ahead.chunks);
            dd_cache = best(dd_cache, cache);
            dd_fsync = best(dd_fsync, synced);
            chunks = best(chunks, ours.chunks);
            total = best(total, ours.total);
            finish = best(finish, ours.total - ours.chunks);
        }
    }
    if (!exact) {
        state.SkipWithError("an upload or a dd run failed");
        return;
    }
    state.counters["dd_cache_s"] = dd_cache;
    state.counters["upload_chunks_s"] = chunks;
    state.counters["throughput_vs_dd_cache"] = dd_cache / chunks;  // bar: at least 0.7
    state.counters["dd_fsync_s"] = dd_fsync;
    state.counters["upload_with_synced_finish_s"] = total;
    state.counters["synced_finish_s"] = finish;  // what the chunks left to the disk
    state.counters["throughput_vs_dd_fsync"] = dd_fsync / total;
    state.counters["upload_mib_per_s"] = static_cast<double>(kFileBytes >> 20) / chunks;
    state.counters["pipelined_chunks_s"] = pipelined;
    state.counters["pipelined_vs_dd_cache"] = dd_cache / pipelined;
}
BENCHMARK(BM_ChunkedUploadAgainstDd)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)->UseRealTime();

// The best of several whole-file GETs on one connection, in seconds.
double best_get(std::uint16_t port, const std::string& request, bool& complete) {
    Client client(port);
    double best = 0;
    complete = client.ok();
    for (int i = 0; i < kGetRuns && complete; ++i) {
        const auto start = Clock::now();
        client.send_text(request);
        std::string body;
        complete = client.read_reply(body, 0) == 200;
        const double seconds = seconds_since(start);
        if (best == 0 || seconds < best) best = seconds;
    }
    return best;
}

unsigned nginx_workers() {
    return std::max(2u, std::thread::hardware_concurrency()) - 1;
}

std::string nginx_files_location() {
    return fmt::format("        location /files/ {{ alias {}/; sendfile on; }}", workspace().dir.string());
}

// Samples the process's resident memory until stopped.
class RssSampler {
public:
    RssSampler() : before_(bench::rss_kib()), peak_(before_), thread_([this] {
        while (running_.load()) {
            peak_ = std::max(peak_.load(), bench::rss_kib());
            std::this_thread::sleep_for(20ms);
        }
    }) {}
    ~RssSampler() { stop(); }
    long stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return peak_.load() - before_;
    }

private:
    std::atomic<bool> running_{true};
    long before_;
    std::atomic<long> peak_;
    std::thread thread_;
};

// The file, our server and nginx over the same folder; false (the run
// skipped) when one of them failed.
bool ready(benchmark::State& state, const Server& server, const bench::Nginx& nginx) {
    if (workspace().ok && server.ok && nginx.ok) return true;
    state.SkipWithError("workspace, server or nginx failed");
    return false;
}

void BM_WholeFileGetAgainstNginx(benchmark::State& state) {
    Workspace& w = workspace();
    Server server;
    bench::Nginx nginx(nginx_workers(), nginx_files_location());
    if (!ready(state, server, nginx)) return;
    double ours = 0, theirs = 0;
    bool ours_ok = false, theirs_ok = false;
    long rss_growth = 0;
    for (auto _ : state) {
        theirs = best_get(nginx.port, "GET /files/source.bin HTTP/1.1\r\nHost: b\r\n\r\n", theirs_ok);
        RssSampler sampler;
        ours = best_get(server.port(),
                        fmt::format("GET /api/media?path={} HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {}\r\n\r\n",
                                    w.source().string(), kToken),
                        ours_ok);
        rss_growth = sampler.stop();
    }
    if (!ours_ok || !theirs_ok) {
        state.SkipWithError("a GET failed");
        return;
    }
    state.counters["server_s"] = ours;
    state.counters["nginx_s"] = theirs;
    state.counters["time_vs_nginx"] = ours / theirs;  // bar: at most 1.5
    state.counters["server_gib_per_s"] = 1.0 / ours;
    state.counters["server_rss_growth_kib"] = static_cast<double>(rss_growth);
}
BENCHMARK(BM_WholeFileGetAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string range_script(const std::string& path, const std::string& auth) {
    const fs::path script = workspace().dir / fmt::format("ranges-{}.lua", auth.empty() ? "nginx" : "server");
    std::ofstream(script) << fmt::format(R"(math.randomseed(12345)
local size = {}
request = function()
  local start = math.random(0, size - 65536)
  local headers = {{}}
  headers["Range"] = "bytes=" .. start .. "-" .. (start + 65535)
  {}
  return wrk.format("GET", "{}", headers)
end
)", kFileBytes, auth.empty() ? "" : fmt::format(R"(headers["Authorization"] = "{}")", auth), path);
    return script.string();
}

// nginx with one worker, as a show machine's one static server would run.
void BM_RandomRangesWithWrk(benchmark::State& state) {
    Workspace& w = workspace();
    Server server;
    bench::Nginx nginx(1, nginx_files_location());
    if (!ready(state, server, nginx)) return;
    const std::string options = "-t2 -c8 -d5s";
    bench::WrkResult ours, theirs;
    long rss_growth = 0;
    for (auto _ : state) {
        theirs = bench::run_wrk(options + " -s " + range_script("/files/source.bin", ""),
                                fmt::format("http://127.0.0.1:{}", nginx.port));
        RssSampler sampler;
        ours = bench::run_wrk(options + " -s " +
                                  range_script("/api/media?path=" + w.source().string(), fmt::format("Bearer {}", kToken)),
                              fmt::format("http://127.0.0.1:{}", server.port()));
        rss_growth = sampler.stop();
    }
    if (ours.requests_per_second == 0 || theirs.requests_per_second == 0) {
        state.SkipWithError("wrk reported failed requests");
        return;
    }
    state.counters["server_p99_ms"] = ours.p99_ms;  // bar: under 10
    state.counters["nginx_p99_ms"] = theirs.p99_ms;
    state.counters["server_rps"] = ours.requests_per_second;
    state.counters["nginx_rps"] = theirs.requests_per_second;
    state.counters["rps_vs_nginx"] = ours.requests_per_second / theirs.requests_per_second;
    state.counters["server_rss_growth_kib"] = static_cast<double>(rss_growth);
}
BENCHMARK(BM_RandomRangesWithWrk)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::run_server_benchmarks(argc, argv);
}
