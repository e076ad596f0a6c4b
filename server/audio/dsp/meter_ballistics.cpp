/*
 * Looks a preset name up in a fixed table whose rows give attack, release and RMS window in that
 * order, so "ppm-i" yields 5, 550 and 300 ms; an unmatched name yields std::nullopt.
 */
#include "audio/dsp/meter_ballistics.h"

namespace tavrosen::audio {

std::optional<MeterBallistics> meter_ballistics_from_preset(std::string_view name) {
    struct Preset {
        std::string_view name;
        MeterBallistics ballistics;
    };
    static constexpr Preset kPresets[] = {
        {"vu", {150.0f, 150.0f, 300.0f}},
        {"ppm-i", {5.0f, 550.0f, 300.0f}},
        {"ppm-ii", {10.0f, 950.0f, 300.0f}},
        {"instant", {0.0f, 50.0f, 100.0f}},
        {"digital-ppm", {0.0f, 350.0f, 300.0f}},
    };
    for (const Preset& preset : kPresets) {
        if (preset.name == name) return preset.ballistics;
    }
    return std::nullopt;
}

}  // namespace tavrosen::audio
