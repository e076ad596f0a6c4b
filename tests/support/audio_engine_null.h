#pragma once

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

// An engine over simulated devices, with the backend kept at hand for
// fault injection and the capture taps.
struct NullEngine {
    explicit NullEngine(const std::string& devices = "Main Out", EngineConfig config = {});
    ~NullEngine();
    NullBackend* backend = nullptr;
    std::unique_ptr<AudioEngine> engine;

    AudioEngine* operator->() const { return engine.get(); }
    // The listed record of an open device (by DeviceId) or a system device (by name).
    std::optional<DeviceInfo> info(const std::string& id_or_name) const;
    // Waits until the device's runtime state reads state.
    bool wait_state(const DeviceId& id, const std::string& state) const;
};

}  // namespace tavrosen::test
