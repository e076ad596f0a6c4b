#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine/audio_engine.h"
#include "audio/backend/null_backend.h"

namespace tavrosen::test {

using audio::AudioEngine;
using audio::DeviceId;
using audio::DeviceInfo;
using audio::EngineConfig;
using audio::NullBackend;
using audio::NullDeviceSpec;
using audio::parse_null_devices;

enum class NullClock { Wall, Simulated };

// An engine over simulated devices, with the backend kept at hand for
// fault injection and the capture taps. On the simulated clock the devices
// call back as fast as the engine keeps up: each callback waits until the
// render thread has nothing left to do and every sounding cue's read-ahead
// is at least half full, so no machine load can starve it.
struct NullEngine {
    // Each device's capture keeps the last capture_seconds of what it played.
    explicit NullEngine(const std::string& devices = "Main Out", EngineConfig config = {},
                        NullClock clock = NullClock::Wall, double capture_seconds = 10.0);
    ~NullEngine();
    NullEngine(const NullEngine&) = delete;
    NullEngine& operator=(const NullEngine&) = delete;
    NullBackend* backend = nullptr;
    std::unique_ptr<AudioEngine> engine;

    // Simulated clock: called on the clock's thread after every callback has
    // settled, in simulated-time order. Set before the engine starts.
    std::function<void()> on_step;

    AudioEngine* operator->() const { return engine.get(); }
    // The listed record of an open device (by DeviceId) or a system device (by name).
    std::optional<DeviceInfo> info(const std::string& id_or_name) const;
    // Waits until the device's runtime state reads state.
    bool wait_state(const DeviceId& id, const std::string& state) const;
    // Simulated clock: waits until simulated time has moved on by ns; false
    // only when it stops moving for a minute of real time.
    bool wait_simulated_ns(std::int64_t ns) const;
    // The engine has done what the last callback asked for: the render
    // thread waits and every sounding cue's read-ahead is at least half full
    // (or holds the rest of its source). What the clock waits for.
    bool ready() const;

private:
    bool settled() const;
    std::atomic<AudioEngine*> live_{nullptr};
};

}  // namespace tavrosen::test
