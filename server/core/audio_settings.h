#pragma once

#include <nlohmann/json.hpp>

#include "audio/engine/output_device.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// Pushes a document's audio settings into the engine, in this order: the
// limiter ceiling of the output target's levels, the limiter switch (off for
// "disableLimiter"), the meter ballistics, then true-peak metering for meter
// mode "dBTP" and loudness metering for "LUFS". Settings that are no object
// read as empty; a mistyped "outputTarget", "meterBallistics" or
// "disableLimiter" raises the library's type error before anything changed.
// Then the device latency (below).
void apply_audio_settings(audio::AudioEngine& engine, const nlohmann::json& settings);

// The device latency of the settings: "deviceLatencyMs", a number of ms for
// every device (absent, null or 0: the backend's default), and
// "deviceLatencyMsByDevice", an object from a device name (or any part of
// it, in any letter case) to its own figure. Figures of another type are
// passed over here; a patch refuses them (valid_device_latency).
audio::DeviceLatencySettings device_latency_from_settings(const nlohmann::json& settings);
// A patch's value for "deviceLatencyMs" (by_device false) or
// "deviceLatencyMsByDevice": null, 0, or figures from 1 to 1000 ms.
bool valid_device_latency(const nlohmann::json& value, bool by_device);

}  // namespace tavrosen::core
