/*
 * Turns the settings' output target, limiter and meter entries into a levels object, a meter mode
 * and meter ballistics. Raw settings pass through as_object first, so null or an array reads as no
 * settings at all. target_of then picks a preset row, and single settings may override the ceiling
 * or the meter mode.
 */
#include "core/output_target.h"

#include <algorithm>
#include <cmath>

#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

// The values follow the field order of OutputTargetLevels, so reordering the struct would shift
// them silently. In each row the bands join without a gap (blue_below equals green_min, green_max
// equals yellow_min) and the ceiling equals yellow_max.
const std::unordered_map<std::string, OutputTargetLevels> kOutputTargets = {
    {"ebu-r128", {-28.0f, -28.0f, -20.0f, -20.0f, -1.0f, -1.0f, -23.0f, "LUFS", "#00e676"}},
    {"streaming", {-19.0f, -19.0f, -11.0f, -11.0f, -1.0f, -1.0f, -14.0f, "LUFS", "#00e676"}},
    {"radio", {-21.0f, -21.0f, -13.0f, -13.0f, -1.0f, -1.0f, -16.0f, "LUFS", "#00e676"}},
    {"netflix", {-32.0f, -32.0f, -24.0f, -24.0f, -2.0f, -2.0f, -27.0f, "LUFS", "#00e676"}},
    {"live", {-24.0f, -24.0f, -9.0f, -9.0f, -0.1f, -0.1f, -18.0f, "dBFS", "#00e676"}},
};

namespace {

const json& as_object(const json& settings) {
    // Static because the function returns a reference. The caller's own object is returned
    // uncopied, so it must outlive the use of the result.
    static const json kEmpty = json::object();
    return settings.is_object() ? settings : kEmpty;
}

// Absent or unknown (an empty name included) gives the fallback target.
const OutputTargetLevels& target_of(const json& settings) {
    auto found = kOutputTargets.find(keyed_string(settings, "outputTarget"));
    // The result is dereferenced unchecked, so the table must keep a row under the fallback name.
    if (found == kOutputTargets.end()) found = kOutputTargets.find(std::string(kFallbackOutputTarget));
    return found->second;
}

json widen(float value) {
    // The float's rounding stays visible in the double: -0.1f becomes about -0.1000000015.
    return json(static_cast<double>(value));
}

}  // namespace

json compute_output_target_levels(const json& raw_settings) {
    const json& settings = as_object(raw_settings);
    const OutputTargetLevels& target = target_of(settings);
    float ceiling = target.ceiling_db;
    if (auto it = settings.find("limiterCeilingDb"); it != settings.end() && it->is_number()) {
        const double value = it->get<double>();
        // A value out of range is ignored, not clamped: 3.0 leaves the preset ceiling in place,
        // -6.0 replaces it.
        if (std::isfinite(value) && value >= -60.0 && value <= 0.0) ceiling = static_cast<float>(value);
    }
    // redAbove repeats yellow_max, so red starts exactly where yellow ends.
    return json{
        {"blueBelow", widen(target.blue_below)},
        {"greenMin", widen(target.green_min)},
        {"greenMax", widen(target.green_max)},
        {"yellowMin", widen(target.yellow_min)},
        {"yellowMax", widen(target.yellow_max)},
        {"redAbove", widen(target.yellow_max)},
        {"limiterCeilingDb", widen(ceiling)},
        {"loudnessTargetLufs", widen(target.loudness_target_lufs)},
        {"meterUnit", target.meter_unit},
        {"waveformColor", target.waveform_color},
    };
}

std::string effective_meter_mode(const json& raw_settings) {
    const json& settings = as_object(raw_settings);
    // A string is returned unchecked, even an empty one; only a missing or non-string mode falls
    // through to the target's unit.
    if (auto it = settings.find("meterMode"); it != settings.end() && it->is_string())
        return it->get<std::string>();
    return target_of(settings).meter_unit;
}

audio::MeterBallistics meter_ballistics_from_settings(const json& raw_settings) {
    const json& settings = as_object(raw_settings);
    const std::string name = settings.value("meterBallistics", std::string("digital-ppm"));
    if (name == "custom") {
        if (auto custom = settings.find("meterBallisticsCustom"); custom != settings.end() && custom->is_object()) {
            // Clamps after reading, so a releaseMs of 20000 gives 10000 and an rmsWindowMs of 0
            // gives 1, which keeps the window above zero.
            auto limited = [&](const char* key, double fallback, double low, double high) {
                return static_cast<float>(std::clamp(keyed_number<double>(*custom, key, fallback), low, high));
            };
            audio::MeterBallistics ballistics;
            ballistics.attack_ms = limited("attackMs", 1.0, 0.0, 5000.0);
            ballistics.release_ms = limited("releaseMs", 300.0, 0.0, 10000.0);
            ballistics.rms_window_ms = limited("rmsWindowMs", 300.0, 1.0, 10000.0);
            return ballistics;
        }
    }
    // "custom" also arrives here when meterBallisticsCustom is missing or not an object, and is
    // then looked up like any preset name.
    return audio::meter_ballistics_from_preset(name).value_or(audio::MeterBallistics{1.0f, 300.0f, 300.0f});
}

}  // namespace tavrosen::core
