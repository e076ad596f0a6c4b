/*
 * Moves the audio settings of a document from JSON into the engine, and checks and reads the
 * device latency figures among them. Applying works in two phases: every value is computed into a
 * local first, then handed to the engine by setters. Reading latency passes over entries of the
 * wrong type, while the validator refuses them, so the two differ in strictness on purpose.
 */
#include "core/audio_settings.h"

#include <string>

#include "audio/engine/audio_engine.h"
#include "core/output_target.h"

namespace tavrosen::core {

using nlohmann::json;

void apply_audio_settings(audio::AudioEngine& engine, const json& raw_settings) {
    // value() raises a type error on anything but an object, so null or an array is swapped for
    // this empty one and yields the defaults.
    static const json kEmpty = json::object();
    const json& settings = raw_settings.is_object() ? raw_settings : kEmpty;

    // Everything is read first, so a type error leaves the engine as it was.
    const json levels = compute_output_target_levels(settings);
    const float ceiling = levels.value("limiterCeilingDb", -0.1f);
    const bool limiter_on = !settings.value("disableLimiter", false);
    const audio::MeterBallistics ballistics = meter_ballistics_from_settings(settings);
    const std::string mode = effective_meter_mode(settings);
    audio::DeviceLatencySettings latency = device_latency_from_settings(settings);

    engine.set_master_ceiling_db(ceiling);
    engine.set_limiter_enabled(limiter_on);
    engine.set_meter_ballistics(ballistics);
    // A mode equal to neither string turns both meters off.
    engine.set_true_peak_metering(mode == "dBTP");
    engine.set_loudness_metering(mode == "LUFS");
    engine.set_device_latency(std::move(latency));
}

namespace {
bool valid_latency_figure(const json& value) {
    if (value.is_null()) return true;
    if (!value.is_number()) return false;
    const double ms = value.get<double>();
    // Zero passes although it lies under the minimum: with limits of 1 and 1000, 0 and 250 are
    // accepted, 0.5 is refused.
    return ms == 0.0 || (ms >= audio::kMinDeviceLatencyMs && ms <= audio::kMaxDeviceLatencyMs);
}
}  // namespace

audio::DeviceLatencySettings device_latency_from_settings(const json& settings) {
    audio::DeviceLatencySettings out;
    if (!settings.is_object()) return out;
    if (auto it = settings.find("deviceLatencyMs"); it != settings.end() && it->is_number())
        out.all_ms = it->get<double>();
    // No range check happens here; a figure of any size is passed on.
    if (auto it = settings.find("deviceLatencyMsByDevice"); it != settings.end() && it->is_object())
        for (const auto& [name, ms] : it->items())
            if (ms.is_number()) out.by_device.emplace_back(name, ms.get<double>());
    return out;
}

bool valid_device_latency(const json& value, bool by_device) {
    if (!by_device) return valid_latency_figure(value);
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    // One bad entry refuses the whole object.
    for (const auto& [name, ms] : value.items())
        if (name.empty() || !valid_latency_figure(ms)) return false;
    return true;
}

}  // namespace tavrosen::core
