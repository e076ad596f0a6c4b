#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrosen::audio {

// One playback device as the audio system lists it.
struct BackendDeviceInfo {
    std::string key;   // system identity: opening selects by it, and two opens of one key are one device
    std::string name;  // display name
    std::uint32_t channels = 0;     // most output channels
    std::uint32_t sample_rate = 0;  // native rate in Hz
    bool is_default = false;
};

// What the audio system tells about a running stream, from any thread.
enum class BackendNotification : std::uint8_t {
    Started,
    Stopped,
    Rerouted,
    InterruptionBegan,
    InterruptionEnded,
};

// Called by the stream on the system's audio thread; out holds frames
// interleaved frames of the stream's channel count and must be filled.
using BackendDataCallback = void (*)(void* user, float* out, std::uint32_t frames);
using BackendNotificationCallback = void (*)(void* user, BackendNotification event);
// Called on the system's audio thread, before the data callback, when the
// system says its own buffer ran empty since the last callback (an xrun).
using BackendXrunCallback = void (*)(void* user);
// Called on the system's audio thread, just before the data callback, when
// the system tells when the first frame of that callback will be heard: on
// the backend's clock (clock_now_ns), in nanoseconds.
using BackendHeardCallback = void (*)(void* user, std::int64_t heard_ns);

struct BackendStreamConfig {
    std::string key;  // empty: the system's default output
    std::uint32_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint32_t period_frames = 256;
    // The device latency to ask the system for, in seconds; 0: the backend's
    // own choice, the lowest that keeps a busy machine free of underruns.
    double latency_s = 0.0;
    BackendDataCallback data = nullptr;
    BackendNotificationCallback notify = nullptr;
    BackendXrunCallback xrun = nullptr;
    BackendHeardCallback heard = nullptr;
    void* user = nullptr;
};

// Result of a backend operation. The named values are common to every
// backend; a backend may also carry a code of its own system (any other
// value), which its result_text explains.
enum class BackendResult : int {
    Ok = 0,
    Error = -1,
    DeviceNotFound = -2,
    InvalidArgs = -3,
    NotInitialized = -4,
    StartFailed = -5,
    OpenFailed = -6,
};

// One open output stream. Destroying it closes the system stream and
// returns only after any running callback has ended.
class BackendStream {
public:
    virtual ~BackendStream() = default;
    virtual BackendResult start() = 0;
    // Aborts playback; returns after the callback has ended.
    virtual BackendResult stop() = 0;
    // The system's view: the stream is started and delivering callbacks.
    // Called by the render thread for every device each wake-up: must not
    // block or allocate.
    virtual bool is_running() const = 0;
    // Device name reported by the system for the open stream.
    virtual std::string device_name() const = 0;
    // Frames the host takes per wake-up (several callbacks back to back
    // count together); at least the requested period.
    virtual std::uint32_t host_period_frames() const = 0;
    // The output latency the system reports for the open stream, in
    // seconds (0 when it reports none).
    virtual double output_latency_s() const { return 0.0; }
};

// The audio system under the engine: lists devices and opens streams.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual std::string_view name() const = 0;
    // A fresh system query; false (with error set) when the system refused it.
    virtual bool enumerate(std::vector<BackendDeviceInfo>& out, std::string& error) = 0;
    // Opens a stream on the device of config.key (empty: the default), not started.
    virtual std::unique_ptr<BackendStream> open(const BackendStreamConfig& config, BackendResult& result) = 0;
    virtual std::string result_text(BackendResult result) const = 0;
    // The time its device clocks run by, in ns: the monotonic clock unless
    // the backend simulates device time. Any thread, render included: never
    // blocks or allocates.
    virtual std::int64_t clock_now_ns() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Backend chosen by TAVROSEN_AUDIO_BACKEND: "portaudio" (also when unset or
// empty) or "null" (devices from TAVROSEN_NULL_DEVICES). Any other value
// yields null with error set: there is no silent fallback.
std::unique_ptr<AudioBackend> make_audio_backend_from_environment(std::string& error);

// Text for the codes above.
std::string_view backend_result_text(BackendResult result);

}  // namespace tavrosen::audio
