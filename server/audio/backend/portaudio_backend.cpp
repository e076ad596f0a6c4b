#include "audio/backend/portaudio_backend.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/thread_priority.h"
#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {
namespace {

// What an ALSA plugin device's stream asks for at least.
constexpr double kPluginLatencySeconds = 0.035;

// PortAudio names an ALSA card's devices "<card>: <device> (hw:N,M)".
bool is_alsa_card(const char* name) { return name != nullptr && std::strstr(name, "(hw:") != nullptr; }

// ALSA reports every probe of a missing card on stderr; the server says
// what matters in its own log.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

// ALSA plugins (JACK, PulseAudio) also print straight to stderr while
// PortAudio probes them. For the length of a probe stderr points at
// /dev/null, under a guard of its own: log lines of other threads never wait
// for a probe (a warning written meanwhile still reaches the log file and the
// history, only its console copy is lost).
std::mutex& quiet_stderr_mutex() {
    static std::mutex m;
    return m;
}

// An ALSA plugin that talks to a sound server (PulseAudio's) carries every
// buffer between the stream and the server on a thread of its own, which it
// starts as the stream opens with the opener's scheduling. Started at normal
// priority, that thread starves on a busy machine and the stream's callbacks
// stop for hundreds of milliseconds, however high their own thread runs. So
// an ALSA stream is opened, and started, at the callbacks' real-time
// priority where the system allows it: the plugin's thread and PortAudio's
// callback thread both take it from the opener, which goes back to its own
// scheduling after.
class RealtimeForOpen {
public:
    explicit RealtimeForOpen(bool wanted) {
        if (!wanted || pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
        if (policy_ == SCHED_FIFO || policy_ == SCHED_RR) return;  // real-time already
        raised_ = util::make_calling_thread_realtime(util::kCallbackPriority, util::RealtimeChildren::Inherit)
                      .priority > 0;
    }
    ~RealtimeForOpen() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    RealtimeForOpen(const RealtimeForOpen&) = delete;
    RealtimeForOpen& operator=(const RealtimeForOpen&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

class QuietStderr {
public:
    QuietStderr() : lock_(quiet_stderr_mutex()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
        if (null_fd >= 0) ::close(null_fd);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    int saved_ = -1;
};

class PortAudioBackend;

// PortAudio's codes are negative from -10000 on: they never meet the named results.
BackendResult from_pa(PaError err) {
    return err == paNoError ? BackendResult::Ok : static_cast<BackendResult>(err);
}

class PortAudioStream final : public BackendStream {
public:
    PortAudioStream(PortAudioBackend& owner, BackendStreamConfig config, std::string name)
        : owner_(owner), config_(std::move(config)), name_(std::move(name)) {}
    ~PortAudioStream() override;

    BackendResult open(PaDeviceIndex index, const PaDeviceInfo& info);
    BackendResult start() override;
    BackendResult stop() override;
    bool is_running() const override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }
    std::string device_name() const override { return name_; }
    std::uint32_t host_period_frames() const override { return host_period_; }
    double output_latency_s() const override { return output_latency_; }

private:
    // Device callback: no allocation, no locks.
    static int on_data(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* user) {
        const realtime::RealtimeScope rt;
        auto* self = static_cast<PortAudioStream*>(user);
        if ((flags & paOutputUnderflow) != 0 && self->config_.xrun != nullptr) self->config_.xrun(self->config_.user);
        self->config_.data(self->config_.user, static_cast<float*>(output),
                           static_cast<std::uint32_t>(frames));
        return paContinue;
    }
    static void on_finished(void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (self->config_.notify != nullptr)
            self->config_.notify(self->config_.user, BackendNotification::Stopped);
    }

    PortAudioBackend& owner_;
    BackendStreamConfig config_;
    std::string name_;
    PaStream* stream_ = nullptr;
    bool alsa_ = false;  // an ALSA stream: opened and started at the callbacks' priority
    std::uint32_t host_period_ = 0;
    double output_latency_ = 0.0;
};

class PortAudioBackend final : public AudioBackend {
public:
    PortAudioBackend() {
        snd_lib_error_set_handler(&quiet_alsa_errors);
        std::lock_guard lock(mutex_);
        init_locked();
    }
    ~PortAudioBackend() override {
        std::lock_guard lock(mutex_);
        QuietStderr quiet;
        if (initialized_) Pa_Terminate();
    }

    std::string_view name() const override { return "portaudio"; }

    bool enumerate(std::vector<BackendDeviceInfo>& out, std::string& error) override {
        std::lock_guard lock(mutex_);
        // PortAudio builds its list once per initialisation; a rescan needs a
        // full restart, which open streams forbid, so they keep the last list.
        if (open_streams_ == 0) {
            if (initialized_) {
                QuietStderr quiet;
                Pa_Terminate();
            }
            initialized_ = false;
            init_locked();
        }
        if (!initialized_) {
            error = init_error_;
            return false;
        }
        out = ordered_;
        return true;
    }

    std::unique_ptr<BackendStream> open(const BackendStreamConfig& config, BackendResult& result) override {
        std::lock_guard lock(mutex_);
        if (!initialized_) {
            result = BackendResult::NotInitialized;
            return nullptr;
        }
        PaDeviceIndex index = paNoDevice;
        if (config.key.empty()) {
            index = Pa_GetDefaultOutputDevice();
        } else {
            for (const auto& [i, info] : indexed_) {
                if (info.key == config.key) {
                    index = i;
                    break;
                }
            }
        }
        const PaDeviceInfo* pa_info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
        if (pa_info == nullptr) {
            result = BackendResult::DeviceNotFound;
            return nullptr;
        }
        auto stream = std::make_unique<PortAudioStream>(*this, config, pa_info->name);
        result = stream->open(index, *pa_info);
        if (result != BackendResult::Ok) return nullptr;
        ++open_streams_;
        return stream;
    }

    std::string result_text(BackendResult result) const override {
        const int code = static_cast<int>(result);
        if (code <= 0 && code >= static_cast<int>(BackendResult::OpenFailed))
            return std::string(backend_result_text(result));
        return Pa_GetErrorText(static_cast<PaError>(code));
    }

    void stream_closed() {
        std::lock_guard lock(mutex_);
        if (open_streams_ > 0) --open_streams_;
    }

private:
    void init_locked() {
        PaError err = paNoError;
        {
            QuietStderr quiet;
            err = Pa_Initialize();
        }
        if (err != paNoError) {
            init_error_ = Pa_GetErrorText(err);
            initialized_ = false;
            indexed_.clear();
            ordered_.clear();
            return;
        }
        initialized_ = true;
        rebuild_list_locked();
    }

    void rebuild_list_locked() {
        indexed_.clear();
        ordered_.clear();
        const PaDeviceIndex count = Pa_GetDeviceCount();
        const PaDeviceIndex default_index = Pa_GetDefaultOutputDevice();
        std::map<std::string, int> seen;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
            if (d == nullptr || d->maxOutputChannels <= 0) continue;
            const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
            BackendDeviceInfo info;
            info.name = d->name != nullptr ? d->name : "";
            std::string key = fmt::format("{}:{}", api != nullptr ? api->name : "?", info.name);
            const int n = ++seen[key];
            if (n > 1) key += fmt::format(" #{}", n);
            info.key = std::move(key);
            info.channels = static_cast<std::uint32_t>(d->maxOutputChannels);
            info.sample_rate = static_cast<std::uint32_t>(std::lround(d->defaultSampleRate));
            info.is_default = i == default_index;
            indexed_.emplace_back(i, info);
            ordered_.push_back(std::move(info));
        }
    }

    std::mutex mutex_;
    bool initialized_ = false;
    std::string init_error_;
    std::size_t open_streams_ = 0;
    std::vector<std::pair<PaDeviceIndex, BackendDeviceInfo>> indexed_;
    std::vector<BackendDeviceInfo> ordered_;
};

BackendResult PortAudioStream::open(PaDeviceIndex index, const PaDeviceInfo& info) {
    PaStreamParameters out{};
    out.device = index;
    out.channelCount = static_cast<int>(config_.channels);
    out.sampleFormat = paFloat32;
    const PaHostApiInfo* host_api = Pa_GetHostApiInfo(info.hostApi);
    const bool alsa = host_api != nullptr && host_api->type == paALSA;
    // The low-latency default of the ALSA host (a few ms) underruns under
    // PulseAudio on a busy machine; 20 ms is still below a render block pair.
    // An ALSA device that is not a card of its own ("pulse", "default", a
    // dmix) is a plugin: with 20 ms a PulseAudio stream stops calling back
    // for about 2 s at a time on a busy machine, with PortAudio's high
    // default it keeps going.
    // A latency set for the device replaces these.
    out.suggestedLatency = config_.latency_s > 0.0 ? config_.latency_s
                           : alsa && !is_alsa_card(info.name)
                               ? std::max(info.defaultHighOutputLatency, kPluginLatencySeconds)
                               : std::max(info.defaultLowOutputLatency, 0.02);
    out.hostApiSpecificStreamInfo = nullptr;
    QuietStderr quiet;
    PaError err = paNoError;
    {
        RealtimeForOpen realtime(alsa);
        err = Pa_OpenStream(&stream_, nullptr, &out, static_cast<double>(config_.sample_rate), config_.period_frames,
                            paClipOff, &PortAudioStream::on_data, this);
    }
    if (err != paNoError) {
        stream_ = nullptr;
        return from_pa(err);
    }
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    alsa_ = alsa;
    host_period_ = config_.period_frames;
    if (const PaStreamInfo* si = Pa_GetStreamInfo(stream_); si != nullptr && si->outputLatency > 0) {
        output_latency_ = si->outputLatency;
        const double frames = si->outputLatency * static_cast<double>(config_.sample_rate);
        host_period_ = std::max<std::uint32_t>(host_period_,
                                               static_cast<std::uint32_t>(std::min(frames, 8192.0)));
    }
    return BackendResult::Ok;
}

PortAudioStream::~PortAudioStream() {
    if (stream_ != nullptr) {
        if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
        QuietStderr quiet;
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        owner_.stream_closed();
    }
}

BackendResult PortAudioStream::start() {
    if (stream_ == nullptr) return BackendResult::NotInitialized;
    PaError err = paNoError;
    {
        // PortAudio's own real-time request for ALSA's callback thread takes
        // the lowest real-time priority, level with the decode thread's:
        // the callback thread inherits the callbacks' priority instead (or
        // normal priority, where the system refuses).
        RealtimeForOpen realtime(alsa_);
        err = Pa_StartStream(stream_);
    }
    if (err != paNoError) return from_pa(err);
    // PortAudio has no start notification of its own.
    if (config_.notify != nullptr) config_.notify(config_.user, BackendNotification::Started);
    return BackendResult::Ok;
}

BackendResult PortAudioStream::stop() {
    if (stream_ == nullptr) return BackendResult::NotInitialized;
    if (Pa_IsStreamStopped(stream_) == 1) return BackendResult::Ok;
    // Abort, not stop: a stalled host would make a draining stop hang.
    return from_pa(Pa_AbortStream(stream_));
}

}  // namespace

std::unique_ptr<AudioBackend> make_portaudio_backend() { return std::make_unique<PortAudioBackend>(); }

}  // namespace tavrosen::audio
