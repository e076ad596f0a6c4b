#pragma once

#include <optional>
#include <string_view>

namespace tavrosen::audio {

// Meter time constants in milliseconds.
struct MeterBallistics {
    float attack_ms = 1.0f;
    float release_ms = 300.0f;
    float rms_window_ms = 300.0f;
};

// "vu", "ppm-i", "ppm-ii", "instant" or "digital-ppm" (matched exactly,
// case-sensitive); any other name gives no value.
std::optional<MeterBallistics> meter_ballistics_from_preset(std::string_view name);

}  // namespace tavrosen::audio
