// GO to sound on a real device: from a REST GO (a cue's play route of the
// real program, sent over its own loopback connection) to the first sample
// of the tone in the sink's monitor, on a private PulseAudio daemon's null
// sink. The reference, in the same run and on the same sink, is a minimal
// PortAudio stream of this program opened the same way the server opens
// its devices (256-frame buffers, the same suggested latency, a real-time
// callback), which starts a tone when told. The two are tried in turn, so
// what the monitor itself adds is the same for both. Reports p50, p99 and
// max over the GOs, the ratio of the server's to the bare stream's and the
// milliseconds added. Bar: added p50 and p99 each at most one block plus
// the limiter's look-ahead (10.5 ms); goal: within 1.25x of the bare stream.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pa_linux_alsa.h>
#include <poll.h>
#include <portaudio.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

#include "loopback_peers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kGos = 52;
constexpr double kRate = 48000.0;
constexpr double kOnsetLevel = 0.02;
const std::string kToken = "go-to-sound-token-0123456789abcdef";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sink's monitor, read as it arrives. A frame's time is where the
// earliest arrival puts the stream's line (a chunk can come late, never
// early); the monitor's own delay is the same for everything measured.
class Monitor {
public:
    Monitor(tavrosen::test::PulseServer& pulse, const std::string& sink) {
        fd_ = pulse.open_monitor(sink, 5, pid_);
        if (fd_ >= 0) reader_ = std::thread([this] { read_loop(); });
    }
    ~Monitor() {
        stop_.store(true);
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (reader_.joinable()) reader_.join();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (fd_ >= 0) ::close(fd_);
    }
    // The time of the first frame after since_ns louder than the onset
    // level, waiting up to timeout; nullopt when none came.
    std::optional<std::int64_t> onset_after(std::int64_t since_ns, std::chrono::milliseconds timeout) {
        const std::int64_t deadline = now_ns() + timeout.count() * 1000000;
        while (now_ns() < deadline) {
            {
                std::lock_guard lock(mutex_);
                const auto since_frame = static_cast<std::int64_t>(
                    std::max(0.0, static_cast<double>(since_ns - origin_ns_) * kRate / 1e9));
                for (std::int64_t f = std::max(since_frame, first_kept_); f < frames_; ++f) {
                    const std::size_t i = static_cast<std::size_t>(f - first_kept_) * 2;
                    if (std::fabs(kept_[i]) > kOnsetLevel || std::fabs(kept_[i + 1]) > kOnsetLevel)
                        return origin_ns_ + static_cast<std::int64_t>(static_cast<double>(f) * 1e9 / kRate);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // True once the monitor has been silent for the span before now.
    bool silent_for(std::chrono::milliseconds span) {
        std::lock_guard lock(mutex_);
        const auto n = static_cast<std::int64_t>(static_cast<double>(span.count()) * kRate / 1000.0);
        if (frames_ - first_kept_ < n) return false;
        for (std::int64_t f = frames_ - n; f < frames_; ++f) {
            const std::size_t i = static_cast<std::size_t>(f - first_kept_) * 2;
            if (std::fabs(kept_[i]) > kOnsetLevel || std::fabs(kept_[i + 1]) > kOnsetLevel) return false;
        }
        return true;
    }

private:
    void read_loop() {
        std::vector<char> pending;
        char chunk[4096];
        while (!stop_.load()) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            const std::int64_t arrived = now_ns();
            pending.insert(pending.end(), chunk, chunk + n);
            const std::size_t whole = pending.size() / (2 * sizeof(float));
            if (whole == 0) continue;
            std::lock_guard lock(mutex_);
            const std::size_t at = kept_.size();
            kept_.resize(at + whole * 2);
            std::memcpy(kept_.data() + at, pending.data(), whole * 2 * sizeof(float));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * 2 * sizeof(float)));
            frames_ += static_cast<std::int64_t>(whole);
            const auto line = arrived - static_cast<std::int64_t>(static_cast<double>(frames_) * 1e9 / kRate);
            origin_ns_ = origin_known_ ? std::min(origin_ns_, line) : line;
            origin_known_ = true;
            // Keep the last 20 s.
            const auto keep = static_cast<std::int64_t>(20 * kRate);
            if (frames_ - first_kept_ > 2 * keep) {
                const std::int64_t drop = frames_ - first_kept_ - keep;
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop * 2));
                first_kept_ += drop;
            }
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<float> kept_;
    std::int64_t first_kept_ = 0, frames_ = 0;
    std::int64_t origin_ns_ = 0;
    bool origin_known_ = false;
};

// The bare stream: the device opened as the server opens it, a tone from
// the first callback after it is told to start.
class BareStream {
public:
    bool open(const std::string& device_part, double latency_s) {
        if (Pa_Initialize() != paNoError) return false;
        initialized_ = true;
        PaDeviceIndex index = paNoDevice;
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info != nullptr && info->maxOutputChannels >= 2 && std::strstr(info->name, device_part.c_str())) {
                index = i;
                break;
            }
        }
        if (index == paNoDevice) return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        PaStreamParameters out{};
        out.device = index;
        out.channelCount = 2;
        out.sampleFormat = paFloat32;
        // What the server asks for on an ALSA plugin device.
        out.suggestedLatency = latency_s > 0.0 ? latency_s : std::max(info->defaultHighOutputLatency, 0.035);
        if (Pa_OpenStream(&stream_, nullptr, &out, kRate, 256, paClipOff, &BareStream::callback, this) != paNoError)
            return false;
        PaAlsa_EnableRealtimeScheduling(stream_, 1);
        return Pa_StartStream(stream_) == paNoError;
    }
    ~BareStream() {
        if (stream_ != nullptr) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
        }
        if (initialized_) Pa_Terminate();
    }
    void set_playing(bool on) { playing_.store(on); }

private:
    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<BareStream*>(user);
        auto* out = static_cast<float*>(output);
        const bool on = self->playing_.load(std::memory_order_relaxed);
        for (unsigned long f = 0; f < frames; ++f) {
            const float v = on ? 0.5f * static_cast<float>(std::sin(self->phase_)) : 0.0f;
            self->phase_ = on ? self->phase_ + 2.0 * M_PI * 1000.0 / kRate : M_PI / 2.0;
            out[2 * f] = out[2 * f + 1] = v;
        }
        return paContinue;
    }

    bool initialized_ = false;
    PaStream* stream_ = nullptr;
    std::atomic<bool> playing_{false};
    double phase_ = M_PI / 2.0;  // the tone starts at its peak: the onset is its first sample
};

// One HTTP request over a fresh loopback connection; the time just before
// it was sent through `sent`. The reply's body.
std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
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

json post(std::uint16_t port, const std::string& path, const json& body) {
    const std::string reply = http_request(port, "POST", path, body.dump());
    return json::parse(reply, nullptr, false);
}

// A stereo 1 kHz tone at half scale, from its peak on (the onset is its
// first sample).
fs::path write_tone(const fs::path& dir, double seconds) {
    const fs::path path = dir / "tone.wav";
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return {};
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.5f * static_cast<float>(std::cos(2.0 * M_PI * 1000.0 * i / kRate));
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return path;
}

struct Stats {
    double p50 = 0.0, p99 = 0.0, max = 0.0;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), v.back()};
}

void BM_GoToSoundPulseAudio(benchmark::State& state) {
    if (!tavrosen::test::PulseServer::missing_reason().empty()) {
        state.SkipWithError("no PulseAudio");
        return;
    }
    tavrosen::test::TempDir dir;
    tavrosen::test::PulseServer pulse({"vexor_a"});
    if (!pulse.ok()) {
        state.SkipWithError(pulse.error().c_str());
        return;
    }
    const std::uint16_t port = tavrosen::test::free_loopback_port();
    tavrosen::test::ChildSpec spec;
    spec.argv = {VEXOR_SERVER_EXE, "--port", std::to_string(port)};
    spec.env = {{"TMPDIR", dir.path().string()},
                {"TAVROSEN_STATE_DIR", (dir / "state").string()},
                {"TAVROSEN_ACCESS_TOKEN", kToken},
                {"TAVROSEN_AUDIO_BACKEND", "portaudio"},
                {"NO_COLOR", "1"}};
    tavrosen::test::ChildProcess server(spec);
    json devices;
    for (int i = 0; i < 300 && !devices.is_array(); ++i) {
        std::this_thread::sleep_for(100ms);
        const std::string reply = http_request(port, "GET", "/api/devices", "");
        devices = json::parse(reply, nullptr, false);
    }
    if (!devices.is_array()) {
        state.SkipWithError("the server did not start");
        return;
    }
    // The device latency of the row (0: the server's default), for the server and the bare stream alike.
    const double latency_ms = static_cast<double>(state.range(0));
    if (latency_ms > 0.0) http_request(port, "PATCH", "/api/project/settings", json{{"deviceLatencyMs", latency_ms}}.dump());
    for (const json& d : devices)
        if (d.value("is_open", false)) post(port, "/api/devices/close", {{"id", d.at("id")}});
    const json opened = post(port, "/api/devices/open", {{"name", "vexor_a"}, {"channels", 2}});
    if (!opened.contains("device_id")) {
        state.SkipWithError("the server did not open vexor_a");
        return;
    }
    for (int channel = 0; channel < 2; ++channel)
        post(port, "/api/routing/master_to_device",
             {{"master_channel", channel}, {"device", opened.at("device_id")}, {"hw_channel", channel}});
    const fs::path tone = write_tone(dir.path(), 2.0);
    const json cue = post(port, "/api/cues", {{"file_path", tone.string()}});
    if (!cue.contains("id")) {
        state.SkipWithError("the cue did not load");
        return;
    }
    const std::string cue_path = "/api/cues/" + cue.at("id").get<std::string>();

    BareStream bare;
    if (!bare.open("vexor_a", latency_ms / 1000.0)) {
        state.SkipWithError("the bare PortAudio stream did not open");
        return;
    }
    Monitor monitor(pulse, "vexor_a");
    std::this_thread::sleep_for(3s);  // past the streams' first pauses

    std::vector<double> server_ms, bare_ms;
    for (auto _ : state) {
        for (int i = 0; i < kGos; ++i) {
            // Each GO comes at a random phase of the hosts' wake-ups.
            std::this_thread::sleep_for(std::chrono::microseconds(150000 + (i * 7919) % 20000));
            for (int w = 0; w < 100 && !monitor.silent_for(100ms); ++w) std::this_thread::sleep_for(10ms);
            std::int64_t sent = 0;
            http_request(port, "POST", cue_path + "/play", "{}", &sent);
            if (const auto onset = monitor.onset_after(sent, 2000ms)) server_ms.push_back(static_cast<double>(*onset - sent) / 1e6);
            std::this_thread::sleep_for(100ms);
            post(port, cue_path + "/stop", json::object());
            std::this_thread::sleep_for(150ms);
            for (int w = 0; w < 100 && !monitor.silent_for(100ms); ++w) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(std::chrono::microseconds((i * 3571) % 20000));
            const std::int64_t told = now_ns();
            bare.set_playing(true);
            if (const auto onset = monitor.onset_after(told, 2000ms)) bare_ms.push_back(static_cast<double>(*onset - told) / 1e6);
            std::this_thread::sleep_for(100ms);
            bare.set_playing(false);
        }
    }
    // What the clock master's ring held at the end, and its dropouts.
    const json listed = json::parse(http_request(port, "GET", "/api/devices", ""), nullptr, false);
    if (listed.is_array())
        for (const json& d : listed)
            if (d.value("is_open", false)) {
                state.counters["ring_frames"] = d.value("ring_occupancy_frames", 0);
                state.counters["underruns"] = d.value("underrun_count", 0);
                state.counters["xruns"] = d.value("xrun_count", 0);
                state.counters["device_latency_ms"] = d.value("device_latency_ms", 0.0);
            }
    server.send_signal(SIGTERM);
    server.wait(30s);
    if (server_ms.size() < kGos / 2 || bare_ms.size() < kGos / 2) {
        state.SkipWithError("too few onsets were heard");
        return;
    }
    const Stats s = stats(server_ms), b = stats(bare_ms);
    const std::pair<const char*, double> counters[] = {
        {"gos", static_cast<double>(server_ms.size())},
        {"server_p50_ms", s.p50}, {"server_p99_ms", s.p99}, {"server_max_ms", s.max},
        {"bare_p50_ms", b.p50}, {"bare_p99_ms", b.p99}, {"bare_max_ms", b.max},
        {"p50_ratio", s.p50 / b.p50}, {"p99_ratio", s.p99 / b.p99},
        {"added_p50_ms", s.p50 - b.p50}, {"added_p99_ms", s.p99 - b.p99},
    };
    for (const auto& [name, value] : counters) state.counters[name] = value;
    state.counters["within_bar"] = (s.p50 - b.p50 <= 10.5 && s.p99 - b.p99 <= 10.5) ? 1.0 : 0.0;
}

// Rows: the default device latency, then 20 and 10 ms.
BENCHMARK(BM_GoToSoundPulseAudio)->Arg(0)->Arg(20)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
