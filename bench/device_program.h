#pragma once

// What the real-device benchmarks share: the real program started as a
// child on PortAudio, driven over its REST routes on loopback, and the
// sound files they play. The caller's environment (a private PulseAudio
// daemon's or JACK server's) is the child's.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

#include "loopback_peers.h"

namespace bench::device {

inline constexpr double kRate = 48000.0;
inline const std::string kToken = "device-bench-token-0123456789abcdef";

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One HTTP request over a fresh loopback connection; the time just before
// it was sent through `sent`. The reply's body.
inline std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body, std::int64_t* sent = nullptr) {
    const int fd = bench::connect_to(port);
    if (fd < 0) return {};
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                kToken + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (sent != nullptr) *sent = now_ns();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return {};
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

inline nlohmann::json request_json(std::uint16_t port, const std::string& method, const std::string& path,
                                   const nlohmann::json& body) {
    return nlohmann::json::parse(http_request(port, method, path, body.dump()), nullptr, false);
}
inline nlohmann::json post(std::uint16_t port, const std::string& path, const nlohmann::json& body) {
    return request_json(port, "POST", path, body);
}
// GET routes take no body at all.
inline nlohmann::json get(std::uint16_t port, const std::string& path) {
    return nlohmann::json::parse(http_request(port, "GET", path, ""), nullptr, false);
}

// A stereo tone at half scale from its peak on (the onset is its first
// sample), as a float WAV.
inline std::filesystem::path write_tone(const std::filesystem::path& file, double seconds, double hz) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return {};
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.5f * static_cast<float>(std::cos(2.0 * M_PI * hz * i / kRate));
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return file;
}

// The real program on PortAudio, its state under dir.
class Program {
public:
    explicit Program(const tavrosen::test::TempDir& dir) : port_(tavrosen::test::free_loopback_port()) {
        tavrosen::test::ChildSpec launch;
        launch.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port_)};
        launch.env = {{"TMPDIR", dir.path().string()},
                      {"TAVROSEN_STATE_DIR", (dir / "state").string()},
                      {"TAVROSEN_ACCESS_TOKEN", kToken},
                      {"TAVROSEN_AUDIO_BACKEND", "portaudio"},
                      {"NO_COLOR", "1"}};
        child_ = std::make_unique<tavrosen::test::ChildProcess>(launch);
        nlohmann::json devices;
        for (int i = 0; i < 300 && !devices.is_array(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            devices = get(port_, "/api/devices");
        }
        up_ = devices.is_array();
    }
    ~Program() {
        child_->send_signal(SIGTERM);
        child_->wait(std::chrono::seconds(30));
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }

    // Opens the device (any part of its name) with two master channels from
    // first_master on routed to it: its id, empty when it did not open.
    std::string open_device(const std::string& name, int first_master = 0) {
        const nlohmann::json opened = post(port_, "/api/devices/open", {{"name", name}, {"channels", 2}});
        if (!opened.contains("device_id")) return {};
        for (int channel = 0; channel < 2; ++channel)
            post(port_, "/api/routing/master_to_device",
                 {{"master_channel", first_master + channel}, {"device", opened.at("device_id")}, {"hw_channel", channel}});
        return opened.at("device_id").get<std::string>();
    }
    // Closes what the program opened by itself (its default device, or the
    // one a project names), so only the benchmark's devices play.
    void close_open_devices() {
        for (const nlohmann::json& d : open_devices()) post(port_, "/api/devices/close", {{"id", d.at("id")}});
    }
    // The open devices as GET /api/devices lists them.
    std::vector<nlohmann::json> open_devices() {
        std::vector<nlohmann::json> out;
        const nlohmann::json listed = get(port_, "/api/devices");
        if (listed.is_array())
            for (const nlohmann::json& d : listed)
                if (d.value("is_open", false)) out.push_back(d);
        return out;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<tavrosen::test::ChildProcess> child_;
    bool up_ = false;
};

// Skips the row, saying why, unless ok; ok.
inline bool require(benchmark::State& state, bool ok, const std::string& why) {
    if (!ok) state.SkipWithError(why.c_str());
    return ok;
}

struct Stats {
    double p50 = 0.0, p99 = 0.0, max = 0.0;
};
inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), v.back()};
}

}  // namespace bench::device
