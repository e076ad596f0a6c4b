// The transport routes as a client meets them, measured in one run:
//  - GET "/api/state/summary" of a 200-item show with 16 cues playing,
//    against nginx serving a fixed JSON file of the same size, with the same
//    wrk threads, connections, duration and headers: requests per second
//    ("rps_ratio", bar at least 0.25) and p99 latency (bar under 10 ms at 32
//    connections);
//  - POST "/api/transport/go" on that show, its reply time while wrk's 32
//    connections poll the summary, against the same GOs on the idle server
//    ("p99_ratio_to_idle", bar at most 1.5 and under 10 ms);
//  - POST "/api/transport/go" over a keep-alive loopback connection to the
//    first non-silent frame the device plays (null backend, timer-paced
//    device, capture tap), p99 over 100 GOs in render blocks (256 frames at
//    48 kHz). References on the same engine in the same run: ProjectState::go()
//    called in process, and the engine alone (a primed cue's play()). Bar:
//    p99 at most 2 blocks plus the device ring's target fill, as for go().
// wrk and nginx come from scripts/setup; nginx runs with a configuration and
// folders of its own and is ended by its pid.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/client_document.h"
#include "core/project_state.h"
#include "net/control_server.h"

#include "loopback_peers.h"
#include "null_stage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrosen;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kShowItems = 200;
constexpr int kPlaying = 16;
constexpr int kGoItems = 100;
constexpr int kGoSamples = 100;

// A private folder for the media, removed at the end.
struct Folder {
    Folder() {
        path = fs::temp_directory_path() / fmt::format("vexor-bench-transport-{}", ::getpid());
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The control server over a stage's engine and a show of its own.
struct ShowServer {
    explicit ShowServer(bench::Stage& stage) : project(stage.engine()) {
        net::ControlServerConfig config;
        config.bind_address = "127.0.0.1";
        config.port = 0;
        config.access_token = kToken;
        server = std::make_unique<net::ControlServer>(stage.engine(), project, config);
        ok = server->start();
    }
    ~ShowServer() { server->stop(); }
    ShowServer(const ShowServer&) = delete;
    ShowServer& operator=(const ShowServer&) = delete;

    // Adopts items that play side by side and waits until they all can play.
    bool load(const std::vector<std::pair<std::string, fs::path>>& items) {
        json document = core::default_empty_document();
        for (const auto& [uuid, media] : items)
            document["items"].push_back({{"type", "audio"},
                                         {"uuid", uuid},
                                         {"mediaPath", media.string()},
                                         {"duckingBehavior", {{"mode", "none"}}}});
        if (!project.load_from_json(document)) return false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (const auto& item : items) {
            while (!project.item_ready_to_play(item.first)) {
                if (std::chrono::steady_clock::now() > give_up) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return true;
    }
    std::uint16_t port() const { return server->listening_port(); }

    core::ProjectState project;
    std::unique_ptr<net::ControlServer> server;
    bool ok = false;
};

std::string item_uuid(int i) { return fmt::format("item{:03}", i); }

// One request on a keep-alive connection; the reply's status and body, or
// nothing when the connection failed.
struct HttpReply {
    int status = 0;
    std::string body;
};
std::optional<HttpReply> exchange(int fd, const std::string& method, const std::string& path) {
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n\r\n", method, path,
        kToken);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string in;
    char buf[16384];
    for (;;) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto length_at = in.find("Content-Length: ");
            const std::size_t length = length_at < head_end ? std::stoul(in.substr(length_at + 16)) : 0;
            if (in.size() >= head_end + 4 + length) {
                HttpReply reply;
                reply.status = std::stoi(in.substr(9, 3));
                reply.body = in.substr(head_end + 4, length);
                return reply;
            }
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// The 200-item show with its first 16 items playing (60 s tones; the rest
// are 1 s), and the summary it answers; nothing when it did not come up.
struct PlayingShow {
    Folder folder;
    bench::Stage stage;
    ShowServer show{stage};
    std::optional<HttpReply> summary;

    bool start() {
        const fs::path short_tone = bench::write_tone(folder.path, 1);
        fs::rename(short_tone, folder.path / "short.wav");
        const fs::path long_tone = bench::write_tone(folder.path, 60);
        std::vector<std::pair<std::string, fs::path>> items;
        for (int i = 0; i < kShowItems; ++i)
            items.emplace_back(item_uuid(i), i < kPlaying ? long_tone : folder.path / "short.wav");
        if (!show.ok || !show.load(items)) return false;
        for (int i = 0; i < kPlaying; ++i) show.project.play_item(item_uuid(i), -1.0, {}, 0.0);
        const int fd = bench::connect_to(show.port());
        if (fd < 0) return false;
        summary = exchange(fd, "GET", "/api/state/summary");
        ::close(fd);
        return summary && summary->status == 200 && json::parse(summary->body)["playing"].size() == kPlaying;
    }
};

void BM_StateSummaryAgainstNginx(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    PlayingShow playing;
    if (!playing.start()) {
        state.SkipWithError("the show did not start or its summary did not list the cues playing");
        return;
    }
    Folder& folder = playing.folder;
    ShowServer& show = playing.show;
    const std::optional<HttpReply>& summary = playing.summary;
    std::ofstream(folder.path / "summary.json", std::ios::binary) << summary->body;
    // What the project's summary itself costs, without HTTP.
    const std::int64_t calls_from = bench::monotonic_ns();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(show.project.state_summary());
    const double call_us = static_cast<double>(bench::monotonic_ns() - calls_from) / 1000.0 / 1000.0;
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
    bench::Nginx nginx(workers, fmt::format(R"(        location = /api/state/summary {{
            default_type application/json;
            alias {};
        }})",
                                            (folder.path / "summary.json").string()));
    if (!nginx.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string options = fmt::format("-t2 -c32 -d5s -H 'Authorization: Bearer {}'", kToken);
    bench::WrkResult ours, theirs;
    for (auto _ : state) {
        theirs = bench::run_wrk(options, fmt::format("http://127.0.0.1:{}/api/state/summary", nginx.port));
        ours = bench::run_wrk(options, fmt::format("http://127.0.0.1:{}/api/state/summary", show.port()));
    }
    if (ours.requests_per_second == 0 || theirs.requests_per_second == 0) {
        state.SkipWithError("wrk reported no successful requests");
        return;
    }
    state.counters["summary_call_us"] = call_us;
    state.counters["body_bytes"] = static_cast<double>(summary->body.size());
    state.counters["server_rps"] = ours.requests_per_second;
    state.counters["nginx_rps"] = theirs.requests_per_second;
    state.counters["rps_ratio"] = ours.requests_per_second / theirs.requests_per_second;
    state.counters["server_p99_ms"] = ours.p99_ms;
    state.counters["nginx_p99_ms"] = theirs.p99_ms;
    state.counters["within_bar"] =
        ours.requests_per_second / theirs.requests_per_second >= 0.25 && ours.p99_ms < 10.0 ? 1.0 : 0.0;
}
BENCHMARK(BM_StateSummaryAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The reply time of each of the GOs, in milliseconds: each arms a 1 s item
// of the show, is posted on one keep-alive connection, and the item is
// stopped again so that the show stays at the cues it has playing.
std::vector<double> go_reply_times(ShowServer& show, int fd, int samples, int& refused) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const std::string uuid = item_uuid(kPlaying + i % (kShowItems - kPlaying));
        show.project.set_next_item_override(uuid, true);
        const std::int64_t t0 = bench::monotonic_ns();
        const std::optional<HttpReply> reply = exchange(fd, "POST", "/api/transport/go");
        const std::int64_t t1 = bench::monotonic_ns();
        if (!reply || reply->status != 200) ++refused;
        else times.push_back(static_cast<double>(t1 - t0) / 1e6);
        show.project.stop_item(uuid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return times;
}

void BM_GoReplyWhileSummaryPolled(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    constexpr int kSamples = 300;
    PlayingShow playing;
    const int fd = playing.start() ? bench::connect_to(playing.show.port()) : -1;
    if (fd < 0) {
        state.SkipWithError("the show did not start or its summary did not list the cues playing");
        return;
    }
    ShowServer& show = playing.show;
    const std::string options = fmt::format("-t2 -c32 -d6s -H 'Authorization: Bearer {}'", kToken);
    std::vector<double> idle, polled;
    bench::WrkResult pollers;
    int refused = 0;
    for (auto _ : state) {
        idle = go_reply_times(show, fd, kSamples, refused);
        std::thread wrk([&] {
            pollers = bench::run_wrk(options, fmt::format("http://127.0.0.1:{}/api/state/summary", show.port()));
        });
        // wrk's connections up and polling before the first GO.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        polled = go_reply_times(show, fd, kSamples, refused);
        wrk.join();
    }
    ::close(fd);
    if (refused > 0 || idle.size() < kSamples / 2 || polled.size() < kSamples / 2 ||
        pollers.requests_per_second == 0) {
        state.SkipWithError("GOs were refused or wrk reported no successful requests");
        return;
    }
    const bench::Percentiles i = bench::percentiles(idle);
    const bench::Percentiles p = bench::percentiles(polled);
    state.counters["idle_p50_ms"] = i.p50;
    state.counters["idle_p99_ms"] = i.p99;
    state.counters["polled_p50_ms"] = p.p50;
    state.counters["polled_p99_ms"] = p.p99;
    state.counters["p99_ratio_to_idle"] = p.p99 / i.p99;
    state.counters["poller_rps"] = pollers.requests_per_second;
    state.counters["within_bar"] = p.p99 <= 1.5 * i.p99 && p.p99 <= 10.0 ? 1.0 : 0.0;
}
BENCHMARK(BM_GoReplyWhileSummaryPolled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GoRouteToFirstSound(benchmark::State& state) {
    Logger::set_min_level(LogLevel::Warn);
    Folder folder;
    const fs::path tone = bench::write_tone(folder.path, 1);
    std::vector<std::pair<std::string, fs::path>> items;
    for (int i = 0; i < kGoItems; ++i) items.emplace_back(item_uuid(i), tone);

    bench::Stage stage;
    ShowServer show(stage);
    const int fd = show.ok && show.load(items) ? bench::connect_to(show.port()) : -1;
    if (fd < 0) {
        state.SkipWithError("the server or its show did not start");
        return;
    }
    std::vector<double> route, in_process, engine;
    int refused = 0;
    for (auto _ : state) {
        for (int i = 0; i < kGoSamples; ++i) {
            const std::string uuid = item_uuid((i * 7) % kGoItems);
            // Over HTTP.
            show.project.set_next_item_override(uuid, true);
            if (!stage.quiet()) break;
            std::optional<HttpReply> reply;
            const double blocks = stage.time_to_sound([&] { reply = exchange(fd, "POST", "/api/transport/go"); });
            if (!reply || reply->status != 200) ++refused;
            else if (blocks >= 0.0) route.push_back(blocks);

            // The same GO called in process.
            show.project.set_next_item_override(uuid, true);
            if (!stage.quiet()) break;
            const double go_blocks = stage.time_to_sound([&] { (void)show.project.go(); });
            if (go_blocks >= 0.0) in_process.push_back(go_blocks);

            // The engine alone: the item's cue, primed, started.
            const auto cue = stage.engine().find_cue(*show.project.item_to_cue_id(uuid));
            if (!stage.quiet() || !cue) break;
            cue->prime(2.0, 0.0);
            const double engine_blocks = stage.time_to_sound([&] { cue->play(); });
            if (engine_blocks >= 0.0) engine.push_back(engine_blocks);
        }
    }
    ::close(fd);
    stage.quiet();
    if (refused > 0 || route.size() < kGoSamples / 2 || in_process.size() < kGoSamples / 2 ||
        engine.size() < kGoSamples / 2) {
        state.SkipWithError("GOs were refused or too few starts were heard");
        return;
    }
    const bench::Percentiles r = bench::percentiles(route);
    const bench::Percentiles g = bench::percentiles(in_process);
    const bench::Percentiles e = bench::percentiles(engine);
    const double ring = bench::ring_blocks();
    state.counters["p50_blocks"] = r.p50;
    state.counters["p99_blocks"] = r.p99;
    state.counters["go_p99_blocks"] = g.p99;
    state.counters["engine_p99_blocks"] = e.p99;
    state.counters["p99_ratio_to_go"] = r.p99 / g.p99;
    state.counters["p99_ratio_to_engine"] = r.p99 / e.p99;
    state.counters["ring_blocks"] = ring;
    state.counters["bar_blocks"] = 2.0 + ring;
    state.counters["within_bar"] = r.p99 <= 2.0 + ring ? 1.0 : 0.0;
}
BENCHMARK(BM_GoRouteToFirstSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_server_benchmarks(argc, argv); }
