#include "audio/backend/null_backend.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/util.h"

namespace tavrosen::audio {
namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

constexpr int kInjectedOpenFailure = -100;
constexpr int kInjectedStartFailure = -101;
constexpr int kTooManyChannels = -102;

}  // namespace

bool parse_null_devices(std::string_view text, std::vector<NullDeviceSpec>& out, std::string& error) {
    out.clear();
    text = trim(text);
    if (text.empty()) {
        out.push_back(NullDeviceSpec{"Null Output", 2, 0.0, 1, 0, true});
        return true;
    }
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        std::string_view entry = trim(text.substr(0, semi));
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        if (entry.empty()) continue;
        NullDeviceSpec params;
        const std::size_t comma = entry.find(',');
        params.name = std::string(trim(entry.substr(0, comma)));
        if (params.name.empty()) {
            error = fmt::format("null device entry without a name: '{}'", entry);
            return false;
        }
        std::string_view rest = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find(',');
            const std::string_view item = trim(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
            if (item.empty()) continue;
            if (item == "default") {
                params.is_default = true;
                continue;
            }
            const std::size_t eq = item.find('=');
            const std::string_view key = trim(item.substr(0, eq));
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1));
            bool ok = false;
            if (key == "ch") ok = parse_number(value, params.channels) && params.channels > 0 && params.channels <= 64;
            else if (key == "ppm") ok = parse_number(value, params.skew_ppm) && std::abs(params.skew_ppm) < 100000.0;
            else if (key == "burst") ok = parse_number(value, params.burst) && params.burst > 0 && params.burst <= 64;
            else if (key == "period") ok = parse_number(value, params.period_frames) && params.period_frames <= 65536;
            if (!ok) {
                error = fmt::format("null device '{}': bad setting '{}'", params.name, item);
                return false;
            }
        }
        out.push_back(std::move(params));
    }
    if (out.empty()) {
        error = "null device list names no device";
        return false;
    }
    if (std::none_of(out.begin(), out.end(), [](const NullDeviceSpec& d) { return d.is_default; }))
        out.front().is_default = true;
    return true;
}

NullCapture::NullCapture(std::uint32_t channels, std::uint32_t sample_rate, double seconds)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      sample_rate_(sample_rate),
      capacity_(std::max<std::size_t>(1, static_cast<std::size_t>(seconds * sample_rate))),
      samples_(std::make_unique<std::atomic<float>[]>(capacity_ * channels_)) {}

std::vector<std::vector<float>> NullCapture::last_frames(std::size_t frames) const {
    const std::uint64_t end = frames_played();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({frames, end, capacity_}));
    std::vector<std::vector<float>> out(channels_, std::vector<float>(n));
    const std::uint64_t begin = end - n;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        const std::atomic<float>* lane = samples_.get() + static_cast<std::size_t>(c) * capacity_;
        for (std::size_t i = 0; i < n; ++i)
            out[c][i] = lane[(begin + i) % capacity_].load(std::memory_order_relaxed);
    }
    return out;
}

void NullCapture::arm_first_sound() { first_sound_ns_.store(-1, std::memory_order_release); }

// Device thread: no allocation, no locks.
void NullCapture::record(const float* interleaved, std::uint32_t stream_channels, std::uint32_t frames,
                         std::int64_t play_time_ns) {
    const std::uint64_t start = frames_played_.load(std::memory_order_relaxed);
    const std::uint32_t kept = std::min(stream_channels, channels_);
    std::uint64_t silent = 0;
    std::int64_t first_sound_frame = -1;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* frame = interleaved + static_cast<std::size_t>(f) * stream_channels;
        bool quiet = true;
        for (std::uint32_t c = 0; c < stream_channels; ++c) quiet = quiet && frame[c] == 0.0f;
        if (quiet) ++silent;
        else if (first_sound_frame < 0) first_sound_frame = f;
        const std::size_t slot = static_cast<std::size_t>((start + f) % capacity_);
        for (std::uint32_t c = 0; c < channels_; ++c)
            samples_[static_cast<std::size_t>(c) * capacity_ + slot].store(c < kept ? frame[c] : 0.0f,
                                                                          std::memory_order_relaxed);
    }
    if (first_sound_frame >= 0 && first_sound_ns_.load(std::memory_order_relaxed) < 0) {
        std::int64_t expected = -1;
        const std::int64_t when =
            play_time_ns + first_sound_frame * 1000000000LL / std::max<std::uint32_t>(sample_rate_, 1);
        first_sound_ns_.compare_exchange_strong(expected, when, std::memory_order_acq_rel);
    }
    silent_frames_.fetch_add(silent, std::memory_order_relaxed);
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    frames_played_.store(start + frames, std::memory_order_release);
}

struct NullBackend::Device {
    NullDeviceSpec params;
    bool listed = true;
    int fail_open = 0;
    int fail_start = 0;
    std::shared_ptr<NullCapture> capture;
    std::vector<Stream*> streams;
};

class NullBackend::Stream final : public BackendStream {
public:
    Stream(NullBackend& owner, std::shared_ptr<Device> device, const BackendStreamConfig& config)
        : owner_(owner),
          device_(std::move(device)),
          config_(config),
          period_(device_->params.period_frames != 0 ? device_->params.period_frames
                                                   : std::max<std::uint32_t>(config.period_frames, 1)),
          burst_(std::max<std::uint32_t>(device_->params.burst, 1)),
          skew_ppm_(device_->params.skew_ppm),
          buffer_(static_cast<std::size_t>(period_) * std::max<std::uint32_t>(config.channels, 1)) {}

    ~Stream() override {
        {
            std::lock_guard lock(owner_.mutex_);
            auto& list = device_->streams;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        halt();
    }

    int start() override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (device_->fail_start > 0) {
                --device_->fail_start;
                return kInjectedStartFailure;
            }
        }
        launch();
        notify(BackendNotification::Started);
        return kBackendOk;
    }
    int stop() override {
        halt();
        return kBackendOk;
    }
    bool is_running() const override { return running_.load(std::memory_order_acquire); }
    std::string device_name() const override { return device_->params.name; }
    std::uint32_t host_period_frames() const override { return period_ * burst_; }

    // Fault side (backend mutex held).
    void set_stalled(bool on) { stalled_.store(on, std::memory_order_release); }
    void set_interrupted(bool on) { interrupted_.store(on, std::memory_order_release); }
    void halt() {
        std::lock_guard lock(control_);
        quit_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
        running_.store(false, std::memory_order_release);
    }
    void launch() {
        std::lock_guard lock(control_);
        if (thread_.joinable()) {
            quit_.store(true, std::memory_order_release);
            thread_.join();
        }
        quit_.store(false, std::memory_order_release);
        running_.store(true, std::memory_order_release);
        thread_ = std::thread([this] { run(); });
    }
    void notify(BackendNotification event) {
        if (config_.notify != nullptr) config_.notify(config_.user, event);
    }

private:
    // Device thread: paces the callbacks; allocation-free after start.
    void run() {
        util::install_thread_signal_stack();
        const double rate = static_cast<double>(std::max<std::uint32_t>(config_.sample_rate, 1));
        const double period_ns = static_cast<double>(period_) * 1e9 / (rate * (1.0 + skew_ppm_ * 1e-6));
        std::int64_t t0 = monotonic_ns();
        std::uint64_t k = 0;
        auto deadline = [&](std::uint64_t n) {
            return t0 + static_cast<std::int64_t>(std::llround(static_cast<long double>(n) * period_ns));
        };
        const auto max_lag_ns = static_cast<std::int64_t>(std::max(100e6, 8.0 * period_ns * burst_));
        while (!quit_.load(std::memory_order_acquire)) {
            if (stalled_.load(std::memory_order_acquire) || interrupted_.load(std::memory_order_acquire)) {
                sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(period_ns));
                t0 = monotonic_ns();
                k = 0;
                continue;
            }
            for (std::uint32_t b = 0; b < burst_; ++b) {
                config_.data(config_.user, buffer_.data(), period_);
                device_->capture->record(buffer_.data(), config_.channels, period_, deadline(k + b));
            }
            k += burst_;
            const std::int64_t next = deadline(k);
            const std::int64_t now = monotonic_ns();
            if (now - next > max_lag_ns) {
                // Far behind (a loaded machine): start a new timeline instead of a catch-up burst.
                t0 = now;
                k = 0;
                continue;
            }
            sleep_until_ns(next);
        }
    }

    NullBackend& owner_;
    std::shared_ptr<Device> device_;
    BackendStreamConfig config_;
    std::uint32_t period_;
    std::uint32_t burst_;
    double skew_ppm_;
    std::vector<float> buffer_;
    std::mutex control_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> interrupted_{false};
};

NullBackend::NullBackend(std::vector<NullDeviceSpec> devices, double capture_seconds)
    : capture_seconds_(capture_seconds) {
    for (auto& params : devices) add(std::move(params));
}

NullBackend::~NullBackend() = default;

void NullBackend::add(NullDeviceSpec params) {
    auto device = std::make_shared<Device>();
    device->capture = std::make_shared<NullCapture>(params.channels, 48000, capture_seconds_);
    device->params = std::move(params);
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

std::shared_ptr<NullBackend::Device> NullBackend::find_locked(std::string_view name) const {
    for (const auto& d : devices_)
        if (d->params.name == name) return d;
    return nullptr;
}

bool NullBackend::enumerate(std::vector<BackendDeviceInfo>& out, std::string&) {
    std::lock_guard lock(mutex_);
    out.clear();
    for (const auto& d : devices_) {
        if (!d->listed) continue;
        out.push_back(BackendDeviceInfo{d->params.name, d->params.name, d->params.channels, 48000, d->params.is_default});
    }
    return true;
}

std::unique_ptr<BackendStream> NullBackend::open(const BackendStreamConfig& config, int& result) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Device> device;
    for (const auto& d : devices_) {
        if (!d->listed) continue;
        if (config.key.empty() ? d->params.is_default : d->params.name == config.key) {
            device = d;
            break;
        }
    }
    if (device == nullptr || config.data == nullptr) {
        result = device == nullptr ? kBackendDeviceNotFound : kBackendInvalidArgs;
        return nullptr;
    }
    if (device->fail_open > 0) {
        --device->fail_open;
        result = kInjectedOpenFailure;
        return nullptr;
    }
    if (config.channels == 0 || config.channels > device->params.channels) {
        result = kTooManyChannels;
        return nullptr;
    }
    if (device->capture->sample_rate() != config.sample_rate)
        device->capture = std::make_shared<NullCapture>(device->params.channels, config.sample_rate, capture_seconds_);
    auto stream = std::make_unique<Stream>(*this, device, config);
    device->streams.push_back(stream.get());
    result = kBackendOk;
    return stream;
}

std::string NullBackend::result_text(int result) const {
    switch (result) {
        case kInjectedOpenFailure: return "null device: open failure injected";
        case kInjectedStartFailure: return "null device: start failure injected";
        case kTooManyChannels: return "null device: channel count not supported";
        default: return std::string(backend_result_text(result));
    }
}

template <typename F>
bool NullBackend::with_streams(std::string_view name, F&& f) {
    std::lock_guard lock(mutex_);
    auto device = find_locked(name);
    if (device == nullptr) return false;
    f(*device);
    return true;
}

bool NullBackend::stall(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->set_stalled(true); });
}
bool NullBackend::resume(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->set_stalled(false); });
}
bool NullBackend::drop(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->halt(); });
}
bool NullBackend::disconnect(std::string_view name) {
    return with_streams(name, [](Device& d) {
        d.listed = false;
        for (Stream* s : d.streams) {
            const bool was_running = s->is_running();
            s->halt();
            if (was_running) s->notify(BackendNotification::Stopped);
        }
    });
}
bool NullBackend::reconnect(std::string_view name, bool restart_stream) {
    return with_streams(name, [restart_stream](Device& d) {
        d.listed = true;
        if (!restart_stream) return;
        for (Stream* s : d.streams) {
            if (s->is_running()) continue;
            s->launch();
            s->notify(BackendNotification::Started);
        }
    });
}
bool NullBackend::reroute(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) s->notify(BackendNotification::Rerouted);
    });
}
bool NullBackend::begin_interruption(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) {
            s->set_interrupted(true);
            s->notify(BackendNotification::InterruptionBegan);
        }
    });
}
bool NullBackend::end_interruption(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) {
            s->set_interrupted(false);
            s->notify(BackendNotification::InterruptionEnded);
        }
    });
}
bool NullBackend::fail_next_open(std::string_view name, int count) {
    return with_streams(name, [count](Device& d) { d.fail_open += count; });
}
bool NullBackend::fail_next_start(std::string_view name, int count) {
    return with_streams(name, [count](Device& d) { d.fail_start += count; });
}
bool NullBackend::remove(std::string_view name) {
    return with_streams(name, [](Device& d) { d.listed = false; });
}

std::shared_ptr<NullCapture> NullBackend::capture(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto device = find_locked(name);
    return device != nullptr ? device->capture : nullptr;
}

}  // namespace tavrosen::audio
