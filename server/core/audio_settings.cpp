#include "core/audio_settings.h"

#include <string>

#include "audio/engine/audio_engine.h"
#include "core/output_target.h"

namespace tavrosen::core {

using nlohmann::json;

void apply_audio_settings(audio::AudioEngine& engine, const json& raw_settings) {
    static const json kEmpty = json::object();
    const json& settings = raw_settings.is_object() ? raw_settings : kEmpty;

    // Everything is read first, so a type error leaves the engine as it was.
    const json levels = compute_output_target_levels(settings);
    const float ceiling = levels.value("limiterCeilingDb", -0.1f);
    const bool limiter_on = !settings.value("disableLimiter", false);
    const audio::MeterBallistics ballistics = meter_ballistics_from_settings(settings);
    const std::string mode = effective_meter_mode(settings);

    engine.set_master_ceiling_db(ceiling);
    engine.set_limiter_enabled(limiter_on);
    engine.set_meter_ballistics(ballistics);
    engine.set_true_peak_metering(mode == "dBTP");
    engine.set_loudness_metering(mode == "LUFS");
}

}  // namespace tavrosen::core
