// The WebSocket side of the control server on loopback, measured in one run:
//  - "meters" to 1, 10 and 100 clients for 10 s with 50 cues playing: the
//    per-client rate (bar 30 ± 0.5 Hz), the p99 gap between two meters
//    frames (bar under 45 ms), the bytes each client receives and the
//    server's CPU. Reference: the same server with no client for the same
//    time ("cpu_over_idle_pct" is what the pushes add).
//  - the "ping" round trip, p50 and p99, with no other client and with 100
//    meters clients, against a python3-websockets echo server on the same
//    machine answering the same text ("p99_vs_echo": at most 1 meets the
//    bar), three times each: read the medians.
//  - GO to the first "cue_state" of the item it started, on a real project
//    state with a show of 10 items: from the GO's acknowledgement to that
//    push, p50, p99 and the worst of 100 GOs sent at random moments of the
//    push period. Reference: one push period
//    plus 5 ms ("p99_vs_bar": at most 1 meets the bar).
// The server is the control server's own WebSocket parts (the HTTP layer,
// the client registry, the "/ws" endpoint with its command frame and
// threads, the push loop), over a null-backend engine whose 50 looping cues
// a stub project lists. The benchmark starts its own echo server and ends it
// by its pid.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/backend/null_backend.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "net/http/http_server.h"
#include "net/http/json_reply.h"
#include "net/ws/project_push_source.h"
#include "net/ws/push_loop.h"
#include "net/ws/ws_client_registry.h"
#include "net/ws/ws_commands.h"
#include "net/ws/ws_endpoint.h"
#include "core/project_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tavrosen;

constexpr int kCues = 50;

// --- Media and the server under test ---

fs::path bench_dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / fmt::format("vexor-websocket-bench-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

fs::path tone_file() {
    static const fs::path file = [] {
        const fs::path f = bench_dir() / "tone.wav";
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs="
                                "0.2*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=20\" -c:a pcm_s16le '" +
                                f.string() + "'";
        if (std::system(cmd.c_str()) != 0) return fs::path{};
        return f;
    }();
    return file;
}

// The project as the push loop sees it: the engine cues, nothing else.
struct CueList : net::PushSource {
    std::vector<audio::CueId> cues;
    std::vector<audio::CueId> project_cues() const override { return cues; }
    audio::CueId preview_cue() const override { return {}; }
    std::vector<audio::MixerChannelId> mixer_channels() const override { return {}; }
    std::optional<std::string> cue_item(const audio::CueId&) const override { return std::nullopt; }
    std::optional<std::uint64_t> item_trigger_seq(const std::string&) const override { return std::nullopt; }
    net::OperatorState operator_state() const override { return {}; }
};

std::unique_ptr<audio::AudioEngine> make_engine() {
    std::vector<audio::NullDeviceSpec> devices;
    std::string error;
    audio::parse_null_devices("Bench Out", devices, error);
    return std::make_unique<audio::AudioEngine>(audio::EngineConfig{},
                                                std::make_unique<audio::NullBackend>(std::move(devices), 1.0));
}

// The control server's WebSocket parts over an engine and a project: the
// HTTP layer, the client registry, the "/ws" endpoint and the push loop.
struct WsParts {
    WsParts(audio::AudioEngine& engine, core::ProjectState& project, const net::PushSource& source,
            unsigned io_threads)
        : endpoint(clients, net::make_ws_commands(engine, project), label, 4, 64),
          loop(engine, source, clients, 30, net::Housekeeping{}) {
        net::HttpServerOptions options;
        options.io_threads = io_threads;
        options.websocket_max_message = 65536;
        http = std::make_unique<net::HttpServer>(options, net::Router{}, net::HttpHooks{});
        http->set_websocket_route("/ws", endpoint.handlers());
        if (!http->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
        http->start();
        loop.start();
    }
    ~WsParts() {
        loop.stop();
        http->stop();
        endpoint.stop_threads();
        clients.clear();
    }

    net::WsClientRegistry clients;
    const std::string label = "127.0.0.1:0";
    net::WsEndpoint endpoint;
    net::PushLoop loop;
    std::unique_ptr<net::HttpServer> http;
};

struct Server {
    Server() {
        engine->start();
        for (int i = 0; i < kCues; ++i) {
            const auto cue = engine->load_cue(tone_file());
            if (cue.empty()) throw std::runtime_error("cannot load the bench tone");
            engine->find_cue(cue)->set_loop(true, 0.0);
            engine->play(cue);
            source.cues.push_back(cue);
        }
        ws = std::make_unique<WsParts>(*engine, project, source, std::max(2u, std::thread::hardware_concurrency()) - 1);
    }

    std::uint16_t port() const { return ws->http->port(); }

    std::unique_ptr<audio::AudioEngine> engine = make_engine();
    core::ProjectState project{*engine};
    CueList source;
    std::unique_ptr<WsParts> ws;
};

// --- A plain WebSocket client ---

// From another loopback address when one is given: the server takes at most
// 64 connections from one address.
int connect_ws(std::uint16_t port, const char* local_address = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, local_address, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = fmt::format(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("handshake");
        head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
    return fd;
}

void send_text(int fd, std::string_view text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Frames out of the bytes received so far.
struct FrameBuffer {
    std::string bytes;
    std::size_t start = 0;

    // The next whole frame's opcode and payload; false when incomplete.
    bool next(int& opcode, std::string_view& payload) {
        const std::size_t avail = bytes.size() - start;
        if (avail < 2) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + start);
        std::uint64_t n = p[1] & 0x7f;
        std::size_t head = 2;
        if (n == 126) {
            if (avail < 4) return false;
            n = (std::uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (n == 127) {
            if (avail < 10) return false;
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
            head = 10;
        }
        if (avail < head + n) return false;
        opcode = p[0] & 0x0f;
        payload = std::string_view(bytes.data() + start + head, n);
        start += head + n;
        return true;
    }
    void compact() {
        if (start > 0) {
            bytes.erase(0, start);
            start = 0;
        }
    }
};

bool is_meters(std::string_view payload) {
    return payload.rfind(R"({"items":)", 0) == 0;
}

// N clients read by one epoll thread, which stamps every meters frame.
class MetersClients {
public:
    MetersClients(std::uint16_t port, int n) : stats_(n) {
        epoll_ = ::epoll_create1(0);
        for (int i = 0; i < n; ++i) {
            const std::string local = fmt::format("127.0.1.{}", 1 + i / 50);
            const int fd = connect_ws(port, local.c_str());
            fds_.push_back(fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        }
        reader_ = std::thread([this] { read_loop(); });
    }
    ~MetersClients() {
        stop_ = true;
        reader_.join();
        for (int fd : fds_) ::close(fd);
        ::close(epoll_);
    }

    // Stamps only between start and stop.
    void start_window() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : stats_) s = {};
        window_ = true;
        reader_cpu_start_ = reader_cpu();
    }
    void stop_window() {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = false;
        reader_cpu_used_ = reader_cpu() - reader_cpu_start_;
    }
    bool all_receiving() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::all_of(received_any_.begin(), received_any_.end(), [](bool b) { return b; }) &&
               received_any_.size() == fds_.size();
    }

    struct Stats {
        std::vector<Clock::time_point> meters;
        std::uint64_t bytes = 0;
    };
    std::vector<Stats> stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }
    double reader_cpu_seconds() const { return reader_cpu_used_; }

private:
    double reader_cpu() const {
        clockid_t id;
        pthread_getcpuclockid(const_cast<std::thread&>(reader_).native_handle(), &id);
        timespec ts{};
        clock_gettime(id, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

    void read_loop() {
        std::vector<FrameBuffer> buffers(fds_.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_any_.assign(fds_.size(), false);
        }
        epoll_event events[64];
        char chunk[65536];
        while (!stop_.load()) {
            const int n = ::epoll_wait(epoll_, events, 64, 50);
            for (int e = 0; e < n; ++e) {
                const std::uint32_t i = events[e].data.u32;
                const ssize_t got = ::recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (got <= 0) continue;
                const auto now = Clock::now();
                FrameBuffer& b = buffers[i];
                b.bytes.append(chunk, static_cast<std::size_t>(got));
                int opcode = 0;
                std::string_view payload;
                std::lock_guard<std::mutex> lock(mutex_);
                received_any_[i] = true;
                if (window_) stats_[i].bytes += static_cast<std::uint64_t>(got);
                while (b.next(opcode, payload)) {
                    if (window_ && opcode == 1 && is_meters(payload)) stats_[i].meters.push_back(now);
                }
                b.compact();
            }
        }
    }

    int epoll_ = -1;
    std::vector<int> fds_;
    std::mutex mutex_;
    std::vector<Stats> stats_;
    std::vector<bool> received_any_;
    bool window_ = false;
    double reader_cpu_start_ = 0.0;
    double reader_cpu_used_ = 0.0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

std::unique_ptr<Server>& server_slot() {
    static std::unique_ptr<Server> s;
    return s;
}

// Made on first use, ended by main before the statics go.
Server& server() {
    auto& s = server_slot();
    if (!s) s = std::make_unique<Server>();
    return *s;
}

// Server CPU (as a share of one core) over a window with no client.
double idle_cpu_pct() {
    static const double pct = [] {
        server();
        std::this_thread::sleep_for(1s);
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(5s);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        return 100.0 * (process_cpu_seconds() - cpu0) / wall;
    }();
    return pct;
}

void BM_MetersToClients(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the tone");
        return;
    }
    const double idle = idle_cpu_pct();
    for (auto _ : state) {
        MetersClients clients(server().port(), n);
        const auto ready_by = Clock::now() + 10s;
        while (!clients.all_receiving() && Clock::now() < ready_by) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        clients.start_window();
        std::this_thread::sleep_for(10s);
        clients.stop_window();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = process_cpu_seconds() - cpu0 - clients.reader_cpu_seconds();

        double min_rate = 1e9, max_rate = 0.0, bytes = 0.0, frames = 0.0;
        std::vector<double> gaps_ms;
        for (const auto& s : clients.stats()) {
            if (s.meters.size() < 2) {
                min_rate = 0.0;
                continue;
            }
            const double span = std::chrono::duration<double>(s.meters.back() - s.meters.front()).count();
            const double rate = static_cast<double>(s.meters.size() - 1) / span;
            min_rate = std::min(min_rate, rate);
            max_rate = std::max(max_rate, rate);
            for (std::size_t i = 1; i < s.meters.size(); ++i) {
                gaps_ms.push_back(std::chrono::duration<double, std::milli>(s.meters[i] - s.meters[i - 1]).count());
            }
            bytes += static_cast<double>(s.bytes);
            frames += static_cast<double>(s.meters.size());
        }
        state.counters["clients"] = n;
        state.counters["min_rate_hz"] = min_rate;
        state.counters["max_rate_hz"] = max_rate;
        state.counters["p99_gap_ms"] = percentile(gaps_ms, 0.99);
        state.counters["max_gap_ms"] = gaps_ms.empty() ? 0.0 : *std::max_element(gaps_ms.begin(), gaps_ms.end());
        state.counters["bytes_per_client_s"] = bytes / n / wall;
        state.counters["bytes_per_frame"] = frames > 0 ? bytes / frames : 0.0;
        state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
        state.counters["idle_cpu_pct"] = idle;
        state.counters["cpu_over_idle_pct"] = 100.0 * cpu / wall - idle;
    }
}
BENCHMARK(BM_MetersToClients)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- Ping round trips ---

struct RoundTrips {
    double p50_us = 0.0;
    double p99_us = 0.0;
};

// A client connection with what it has received but not yet parsed.
struct Connection {
    int fd = -1;
    FrameBuffer frames;
};

// Sends the text and waits for the answer, skipping pushes, count times;
// appends each round trip in microseconds.
void round_trips(Connection& c, std::string_view text, std::string_view answer, int count, std::vector<double>& us) {
    const int fd = c.fd;
    FrameBuffer& b = c.frames;
    char chunk[65536];
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        send_text(fd, text);
        bool answered = false;
        while (!answered) {
            int opcode = 0;
            std::string_view payload;
            while (!answered && b.next(opcode, payload)) answered = opcode == 1 && payload == answer;
            b.compact();
            if (answered) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no answer");
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) throw std::runtime_error("connection ended");
            b.bytes.append(chunk, static_cast<std::size_t>(got));
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

constexpr const char* kEchoServer = R"PY(
import asyncio, sys
import websockets

async def echo(ws):
    async for message in ws:
        await ws.send(message)

async def main(port):
    async with websockets.serve(echo, "127.0.0.1", port, compression=None, ping_interval=None):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main(int(sys.argv[1])))
)PY";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The python3-websockets echo server, started once per run.
class EchoServer {
public:
    EchoServer() : port_(free_port()) {
        const fs::path script = bench_dir() / "echo.py";
        std::ofstream(script) << kEchoServer;
        const std::string port_text = std::to_string(port_);
        const std::string script_text = script.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script_text.c_str()),
                        const_cast<char*>(port_text.c_str()), nullptr};
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~EchoServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A connection once it answers; -1 when it never did.
    int connect() const {
        for (int attempt = 0; pid_ > 0 && attempt < 100; ++attempt) {
            try {
                return connect_ws(port_);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return -1;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Ours and the echo's in alternating rounds, so that both meet the same
// load of the machine.
void BM_PingRoundTrip(benchmark::State& state) {
    const int push_clients = static_cast<int>(state.range(0));
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the tone");
        return;
    }
    static EchoServer echo_server;
    for (auto _ : state) {
        Connection echo{echo_server.connect(), {}};
        if (echo.fd < 0) {
            state.SkipWithError("the python3-websockets echo server did not answer");
            return;
        }
        std::unique_ptr<MetersClients> others;
        if (push_clients > 0) {
            others = std::make_unique<MetersClients>(server().port(), push_clients);
            std::this_thread::sleep_for(1s);
        }
        Connection ours{connect_ws(server().port()), {}};
        std::vector<double> ours_us, echo_us, warm_up;
        round_trips(ours, R"({"type":"ping"})", R"({"type":"pong"})", 100, warm_up);
        round_trips(echo, R"({"type":"ping"})", R"({"type":"ping"})", 100, warm_up);
        for (int round = 0; round < 10; ++round) {
            round_trips(ours, R"({"type":"ping"})", R"({"type":"pong"})", 300, ours_us);
            round_trips(echo, R"({"type":"ping"})", R"({"type":"ping"})", 300, echo_us);
        }
        ::close(ours.fd);
        ::close(echo.fd);
        state.counters["push_clients"] = push_clients;
        state.counters["p50_us"] = percentile(ours_us, 0.50);
        state.counters["p99_us"] = percentile(ours_us, 0.99);
        state.counters["echo_p50_us"] = percentile(echo_us, 0.50);
        state.counters["echo_p99_us"] = percentile(echo_us, 0.99);
        state.counters["p99_vs_echo"] = percentile(ours_us, 0.99) / percentile(echo_us, 0.99);
    }
}
BENCHMARK(BM_PingRoundTrip)->Arg(0)->Arg(100)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// --- GO to its first cue_state ---

constexpr int kShowItems = 10;
constexpr int kGos = 100;

// The WebSocket parts over a real project state whose pushes come from it.
struct ShowServer {
    ShowServer() {
        engine->start();
        nlohmann::json document = {{"items", nlohmann::json::array()}};
        for (int i = 0; i < kShowItems; ++i) {
            document["items"].push_back(
                {{"type", "audio"}, {"uuid", fmt::format("item{}", i)}, {"mediaPath", tone_file().string()}});
        }
        if (!project.load_from_json(document)) throw std::runtime_error("the show was refused");
        const auto ready_by = Clock::now() + 30s;
        for (int i = 0; i < kShowItems; ++i) {
            while (!project.item_ready_to_play(fmt::format("item{}", i))) {
                if (Clock::now() > ready_by) throw std::runtime_error("the show did not load");
                std::this_thread::sleep_for(10ms);
            }
        }
        ws = std::make_unique<WsParts>(*engine, project, source, 2);
    }

    std::unique_ptr<audio::AudioEngine> engine = make_engine();
    core::ProjectState project{*engine};
    net::ProjectPushSource source{project};
    std::unique_ptr<WsParts> ws;
};

// Reads frames until done says so; each frame with the time it was read.
template <typename Done>
void read_until(Connection& c, Done done) {
    char chunk[65536];
    for (;;) {
        int opcode = 0;
        std::string_view payload;
        while (c.frames.next(opcode, payload)) {
            if (opcode == 1 && done(payload, Clock::now())) {
                c.frames.compact();
                return;
            }
        }
        c.frames.compact();
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no answer");
        const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) throw std::runtime_error("connection ended");
        c.frames.bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

void BM_GoAckToCueState(benchmark::State& state) {
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the tone");
        return;
    }
    std::unique_ptr<ShowServer> show;
    try {
        show = std::make_unique<ShowServer>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double bar_ms = std::chrono::duration<double, std::milli>(show->ws->loop.period()).count() + 5.0;
    for (auto _ : state) {
        Connection c{connect_ws(show->ws->http->port()), {}};
        std::vector<double> after_ack_ms, after_go_ms;
        // An operator's GO falls anywhere between two ticks: each comes at a
        // random moment after the push that announced the one before.
        std::mt19937 random(19);
        std::uniform_int_distribution<std::int64_t> phase_us(0, show->ws->loop.period().count() / 1000);
        for (int i = 0; i < kGos; ++i) {
            const std::string uuid = fmt::format("item{}", i % kShowItems);
            const std::string arm_ack = fmt::format(R"({{"command_id":"arm{}","ok":true,"type":"command_ack"}})", i);
            send_text(c.fd, fmt::format(R"({{"type":"set_next_item","item_uuid":"{}","command_id":"arm{}"}})", uuid, i));
            read_until(c, [&](std::string_view payload, Clock::time_point) { return payload == arm_ack; });

            std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
            const std::string go_ack = fmt::format(R"({{"command_id":"go{}","ok":true,"type":"command_ack"}})", i);
            std::optional<Clock::time_point> acked, announced;
            const auto sent = Clock::now();
            send_text(c.fd, fmt::format(R"({{"type":"go","command_id":"go{}"}})", i));
            read_until(c, [&](std::string_view payload, Clock::time_point at) {
                if (payload == go_ack) {
                    acked = at;
                } else if (!announced && payload.find(R"("type":"cue_state")") != std::string_view::npos) {
                    const auto message = nlohmann::json::parse(payload);
                    if (message.value("item_uuid", std::string()) == uuid && message.value("transport", 0) != 0)
                        announced = at;
                }
                return acked && announced;
            });
            after_ack_ms.push_back(std::chrono::duration<double, std::milli>(*announced - *acked).count());
            after_go_ms.push_back(std::chrono::duration<double, std::milli>(*announced - sent).count());
        }
        ::close(c.fd);
        state.counters["gos"] = kGos;
        state.counters["p50_ms"] = percentile(after_ack_ms, 0.50);
        state.counters["p99_ms"] = percentile(after_ack_ms, 0.99);
        state.counters["max_ms"] = *std::max_element(after_ack_ms.begin(), after_ack_ms.end());
        state.counters["from_go_p99_ms"] = percentile(after_go_ms, 0.99);
        state.counters["bar_ms"] = bar_ms;
        state.counters["p99_vs_bar"] = percentile(after_ack_ms, 0.99) / bar_ms;
    }
}
BENCHMARK(BM_GoAckToCueState)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server_slot().reset();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
