// GO to sound on a real device: from a REST GO (a cue's play route of the
// real program, sent over its own loopback connection) to the first sample
// of the tone where it is heard: in a private PulseAudio daemon's null sink's
// monitor, or at a JACK client on the outputs of a private JACK server
// (dummy driver, 256 frames a period). The reference, in the same run and
// on the same device, is a minimal PortAudio stream of this program opened
// the same way the server opens its devices (256-frame buffers, the same
// suggested latency, a real-time callback on ALSA), which starts a tone
// when told. The two are tried in turn, so what the listener itself adds is
// the same for both. Reports p50, p99 and max over the GOs, the ratio of the
// server's to the bare stream's and the milliseconds added. Bar: added p50
// and p99 each at most one block plus the limiter's look-ahead (10.5 ms);
// goal: within 1.25x of the bare stream.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <pa_linux_alsa.h>
#include <poll.h>
#include <portaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio_engine_pulse_server.h"
#include "support/audio_jack_server.h"
#include "support/common_temp_dir.h"

#include "device_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using bench::device::kRate;
using bench::device::now_ns;

constexpr int kGos = 52;
constexpr double kOnsetLevel = 0.02;

// What a listener heard, as it arrived. A frame's time is where the
// earliest arrival of the chunks around it, within window_s, puts the
// stream's line (a chunk can come late, never early); with no window, its
// own chunk's (a host that loses time after an xrun moves the line on).
// The listener's own delay is the same for everything measured.
class Heard {
public:
    explicit Heard(double window_s) : window_(static_cast<std::int64_t>(window_s * kRate)) {}

    // The time of the first frame after since_ns louder than the onset
    // level, waiting up to timeout; nullopt when none came.
    std::optional<std::int64_t> onset_after(std::int64_t since_ns, std::chrono::milliseconds timeout) {
        const std::int64_t deadline = now_ns() + timeout.count() * 1000000;
        std::int64_t from = -1;
        while (now_ns() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (!chunks_.empty()) {
                    // The line of the latest chunks finds where to start; a
                    // frame found is timed by the chunks around it.
                    if (from < 0) {
                        const double after = static_cast<double>(since_ns - line_near(frames_)) * kRate / 1e9;
                        from = std::max(first_kept_, static_cast<std::int64_t>(std::max(0.0, after - 0.05 * kRate)));
                    }
                    for (std::int64_t f = std::max(from, first_kept_); f < frames_; ++f) {
                        const std::size_t i = static_cast<std::size_t>(f - first_kept_) * 2;
                        if (std::fabs(kept_[i]) > kOnsetLevel || std::fabs(kept_[i + 1]) > kOnsetLevel) {
                            const std::int64_t at = frame_ns(f);
                            if (at >= since_ns) return at;
                        }
                    }
                    from = frames_;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // True once the listener has heard silence for the span before now.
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

protected:
    // A chunk of interleaved stereo frames whose first frame was heard at
    // first_ns at the latest.
    void add(const float* samples, std::size_t frames, std::int64_t first_ns) {
        if (frames == 0) return;
        std::lock_guard lock(mutex_);
        chunks_.push_back({frames_, first_ns - static_cast<std::int64_t>(static_cast<double>(frames_) * 1e9 / kRate)});
        kept_.insert(kept_.end(), samples, samples + frames * 2);
        frames_ += static_cast<std::int64_t>(frames);
        // Keep the last 20 s.
        const auto keep = static_cast<std::int64_t>(20 * kRate);
        if (frames_ - first_kept_ > 2 * keep) {
            const std::int64_t drop = frames_ - first_kept_ - keep;
            kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop * 2));
            first_kept_ += drop;
            const auto old = std::find_if(chunks_.begin(), chunks_.end(),
                                          [&](const Chunk& c) { return c.first_frame >= first_kept_ - window_ - 8192; });
            chunks_.erase(chunks_.begin(), old);
        }
    }

private:
    struct Chunk {
        std::int64_t first_frame;
        std::int64_t line_ns;  // the time of frame 0 that this chunk's arrival says
    };
    std::int64_t line_near(std::int64_t frame) const {
        std::int64_t line = INT64_MAX;
        for (auto c = chunks_.rbegin(); c != chunks_.rend(); ++c) {
            if (c->first_frame > frame + window_) continue;
            line = std::min(line, c->line_ns);
            if (c->first_frame <= frame - window_) break;
        }
        return line == INT64_MAX ? chunks_.back().line_ns : line;
    }
    std::int64_t frame_ns(std::int64_t frame) const {
        return line_near(frame) + static_cast<std::int64_t>(static_cast<double>(frame) * 1e9 / kRate);
    }

    const std::int64_t window_;
    std::mutex mutex_;
    std::vector<float> kept_;
    std::vector<Chunk> chunks_;
    std::int64_t first_kept_ = 0, frames_ = 0;
};

// The sink's monitor, read as parecord hands it over.
class Monitor : public Heard {
public:
    Monitor(tavrosen::test::PulseServer& pulse, const std::string& sink) : Heard(3.0) {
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
            std::vector<float> frames(whole * 2);
            std::memcpy(frames.data(), pending.data(), whole * 2 * sizeof(float));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * 2 * sizeof(float)));
            // The last frame of what arrived had just been played.
            add(frames.data(), whole, arrived - static_cast<std::int64_t>(static_cast<double>(whole) * 1e9 / kRate));
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// A JACK client whose two inputs take every other client's outputs (the
// first port of each to the left, the second to the right): a frame is heard
// in the cycle the client that wrote it ran in, when the cycle began. Its
// process callback hands each cycle to a reader thread through a lock-free
// ring.
class JackListener : public Heard {
public:
    JackListener() : Heard(0.0) {
        client_ = jack_client_open("vexor-bench-listener", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        for (int c = 0; c < 2; ++c)
            in_[c] = jack_port_register(client_, c == 0 ? "in_1" : "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ring_ = jack_ringbuffer_create(1 << 22);
        jack_set_process_callback(client_, &JackListener::process, this);
        ok_ = in_[0] != nullptr && in_[1] != nullptr && ring_ != nullptr && jack_activate(client_) == 0;
        if (ok_) reader_ = std::thread([this] { read_loop(); });
    }
    ~JackListener() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (client_ != nullptr) jack_client_close(client_);
        if (ring_ != nullptr) jack_ringbuffer_free(ring_);
    }
    bool ok() const { return ok_; }
    // Connects the outputs of every other client but JACK's own: how many.
    int connect_outputs() {
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (ports == nullptr) return 0;
        std::map<std::string, int> per_client;
        int connected = 0;
        const std::string own = std::string(jack_get_client_name(client_)) + ":";
        for (const char** p = ports; *p != nullptr; ++p) {
            const std::string name = *p;
            if (name.rfind("system:", 0) == 0 || name.rfind(own, 0) == 0) continue;
            const int side = per_client[name.substr(0, name.find(':'))]++ % 2;
            if (jack_connect(client_, *p, jack_port_name(in_[side])) == 0) ++connected;
        }
        jack_free(ports);
        return connected;
    }

private:
    struct Cycle {
        std::int64_t began_ns;
        std::uint32_t frames;
    };
    static constexpr std::uint32_t kMaxFrames = 4096;

    static int process(jack_nframes_t frames, void* user) {
        auto* self = static_cast<JackListener*>(user);
        const Cycle cycle{now_ns(), std::min<std::uint32_t>(frames, kMaxFrames)};
        const std::size_t bytes = sizeof cycle + std::size_t{cycle.frames} * 2 * sizeof(float);
        if (jack_ringbuffer_write_space(self->ring_) < bytes) return 0;
        const auto* left = static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames));
        const auto* right = static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames));
        jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(&cycle), sizeof cycle);
        for (std::uint32_t f = 0; f < cycle.frames; ++f) {
            const float pair[2] = {left[f], right[f]};
            jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(pair), sizeof pair);
        }
        return 0;
    }
    void read_loop() {
        std::vector<float> frames(kMaxFrames * 2);
        while (!stop_.load()) {
            Cycle cycle{};
            if (jack_ringbuffer_read_space(ring_) < sizeof cycle) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&cycle), sizeof cycle);
            const std::size_t bytes = std::size_t{cycle.frames} * 2 * sizeof(float);
            // The writer puts a whole cycle in before the next read can see its header's successor.
            while (jack_ringbuffer_read_space(ring_) < bytes) std::this_thread::sleep_for(100us);
            jack_ringbuffer_read(ring_, reinterpret_cast<char*>(frames.data()), bytes);
            add(frames.data(), cycle.frames, cycle.began_ns);
        }
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_[2] = {nullptr, nullptr};
    jack_ringbuffer_t* ring_ = nullptr;
    bool ok_ = false;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// The bare stream: the device opened as the server opens it, a tone from
// the first callback after it is told to start.
class BareStream {
public:
    bool open(PaHostApiTypeId host, const std::string& device_part, double latency_s) {
        if (Pa_Initialize() != paNoError) return false;
        initialized_ = true;
        PaDeviceIndex index = paNoDevice;
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            const PaHostApiInfo* api = info != nullptr ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
            if (api != nullptr && api->type == host && info->maxOutputChannels >= 2 &&
                std::strstr(info->name, device_part.c_str())) {
                index = i;
                break;
            }
        }
        if (index == paNoDevice) return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        const bool alsa = host == paALSA;
        PaStreamParameters out{};
        out.device = index;
        out.channelCount = 2;
        out.sampleFormat = paFloat32;
        // What the server asks for on an ALSA plugin device, and elsewhere.
        out.suggestedLatency = latency_s > 0.0 ? latency_s
                               : alsa          ? std::max(info->defaultHighOutputLatency, 0.035)
                                               : std::max(info->defaultLowOutputLatency, 0.02);
        if (Pa_OpenStream(&stream_, nullptr, &out, kRate, 256, paClipOff, &BareStream::callback, this) != paNoError)
            return false;
        // JACK's callback runs on JACK's own thread.
        if (alsa) PaAlsa_EnableRealtimeScheduling(stream_, 1);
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

// The program's tone cue on its open device: the path of its routes, empty
// when it did not load.
std::string load_tone_cue(bench::device::Program& program, const fs::path& dir) {
    const fs::path tone = bench::device::write_tone(dir / "tone.wav", 2.0, 1000.0);
    const json cue = bench::device::post(program.port(), "/api/cues", {{"file_path", tone.string()}});
    return cue.contains("id") ? "/api/cues/" + cue.at("id").get<std::string>() : std::string();
}

// kGos GOs of the server's cue and of the bare stream in turn, each from
// silence at a random phase of the host's wake-ups, and the row's figures.
void measure_row(benchmark::State& state, bench::device::Program& program, const std::string& cue_path,
                 BareStream& bare, Heard& heard) {
    const std::uint16_t port = program.port();
    std::vector<double> server_ms, bare_ms;
    for (auto _ : state) {
        for (int i = 0; i < kGos; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(150000 + (i * 7919) % 20000));
            for (int w = 0; w < 100 && !heard.silent_for(100ms); ++w) std::this_thread::sleep_for(10ms);
            std::int64_t sent = 0;
            bench::device::http_request(port, "POST", cue_path + "/play", "{}", &sent);
            if (const auto onset = heard.onset_after(sent, 2000ms)) server_ms.push_back(static_cast<double>(*onset - sent) / 1e6);
            std::this_thread::sleep_for(100ms);
            bench::device::post(port, cue_path + "/stop", json::object());
            std::this_thread::sleep_for(150ms);
            for (int w = 0; w < 100 && !heard.silent_for(100ms); ++w) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(std::chrono::microseconds((i * 3571) % 20000));
            const std::int64_t told = now_ns();
            bare.set_playing(true);
            if (const auto onset = heard.onset_after(told, 2000ms)) bare_ms.push_back(static_cast<double>(*onset - told) / 1e6);
            std::this_thread::sleep_for(100ms);
            bare.set_playing(false);
        }
    }
    // What the clock master's ring held at the end, and its dropouts.
    for (const json& d : program.open_devices()) {
        state.counters["ring_frames"] = d.value("ring_occupancy_frames", 0);
        state.counters["underruns"] = d.value("underrun_count", 0);
        state.counters["xruns"] = d.value("xrun_count", 0);
        state.counters["device_latency_ms"] = d.value("device_latency_ms", 0.0);
    }
    if (server_ms.size() < kGos / 2 || bare_ms.size() < kGos / 2) {
        state.SkipWithError("too few onsets were heard");
        return;
    }
    const bench::device::Stats s = bench::device::stats(server_ms), b = bench::device::stats(bare_ms);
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

using bench::device::require;

// The program with the device open as its clock master, at the row's device
// latency (0: the default), and the tone cue loaded: the cue's route path,
// empty when the row was skipped.
std::string prepare(benchmark::State& state, bench::device::Program& program, const fs::path& dir,
                    const std::string& device, double latency_ms) {
    if (!require(state, program.up(), "the server did not start")) return {};
    program.close_open_devices();
    if (latency_ms > 0.0)
        bench::device::request_json(program.port(), "PATCH", "/api/project/settings", {{"deviceLatencyMs", latency_ms}});
    if (!require(state, !program.open_device(device).empty(), "the server did not open " + device)) return {};
    const std::string cue_path = load_tone_cue(program, dir);
    require(state, !cue_path.empty(), "the cue did not load");
    return cue_path;
}

void BM_GoToSoundPulseAudio(benchmark::State& state) {
    if (!require(state, tavrosen::test::PulseServer::missing_reason().empty(), "no PulseAudio")) return;
    tavrosen::test::TempDir dir;
    tavrosen::test::PulseServer pulse({"vexor_a"});
    if (!require(state, pulse.ok(), pulse.error())) return;
    bench::device::Program program(dir);
    // The device latency of the row (0: the server's default), for the server and the bare stream alike.
    const double latency_ms = static_cast<double>(state.range(0));
    const std::string cue_path = prepare(state, program, dir.path(), "vexor_a", latency_ms);
    if (cue_path.empty()) return;
    BareStream bare;
    if (!require(state, bare.open(paALSA, "vexor_a", latency_ms / 1000.0), "the bare PortAudio stream did not open"))
        return;
    Monitor monitor(pulse, "vexor_a");
    std::this_thread::sleep_for(3s);  // past the streams' first pauses
    measure_row(state, program, cue_path, bare, monitor);
}

// On JACK the server opens "system" and the bare stream opens it too, each
// a client of its own; the listener takes both.
void BM_GoToSoundJack(benchmark::State& state) {
    const std::string missing = tavrosen::test::JackServer::missing_reason();
    if (!require(state, missing.empty(), missing)) return;
    tavrosen::test::TempDir dir;
    tavrosen::test::JackServer jack(256, true);
    if (!require(state, jack.ok(), jack.error())) return;
    bench::device::Program program(dir);
    const std::string cue_path = prepare(state, program, dir.path(), "system", 0.0);
    if (cue_path.empty()) return;
    BareStream bare;
    if (!require(state, bare.open(paJACK, "system", 0.0), "the bare PortAudio stream did not open")) return;
    JackListener listener;
    if (!require(state, listener.ok() && listener.connect_outputs() >= 4,
                 "the JACK listener did not connect to both clients"))
        return;
    std::this_thread::sleep_for(1s);
    measure_row(state, program, cue_path, bare, listener);
}

// Rows: the default device latency, then 20 and 10 ms; then JACK.
BENCHMARK(BM_GoToSoundPulseAudio)->Arg(0)->Arg(20)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoToSoundJack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
