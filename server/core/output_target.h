#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "audio/dsp/meter_ballistics.h"

namespace tavrosen::core {

// Meter colour bands, limiter ceiling and loudness target of one delivery
// standard. Levels in dB of the meter unit.
struct OutputTargetLevels {
    float blue_below;
    float green_min;
    float green_max;
    float yellow_min;
    float yellow_max;  // red above
    float ceiling_db;
    float loudness_target_lufs;
    const char* meter_unit;  // "LUFS" or "dBFS"
    const char* waveform_color;
};

// The five presets: "ebu-r128", "streaming", "radio", "netflix", "live".
extern const std::unordered_map<std::string, OutputTargetLevels> kOutputTargets;

// The target a reader falls back to for a missing or unknown name.
inline constexpr std::string_view kFallbackOutputTarget = "ebu-r128";

// The ten-key levels object of the settings' "outputTarget", with a
// "limiterCeilingDb" setting (a finite number from -60 to 0) in place of the
// preset ceiling. Settings that are not an object read as empty; a
// non-string "outputTarget" raises the library's type error.
nlohmann::json compute_output_target_levels(const nlohmann::json& settings);

// "meterMode" when it is a string, else the output target's meter unit.
std::string effective_meter_mode(const nlohmann::json& settings);

// "meterBallistics" (default "digital-ppm") as a preset, or "custom" with
// the limited times of "meterBallisticsCustom"; an unknown name gives 1 /
// 300 / 300 ms. A mistyped name or custom time raises the library's type
// error.
audio::MeterBallistics meter_ballistics_from_settings(const nlohmann::json& settings);

}  // namespace tavrosen::core
