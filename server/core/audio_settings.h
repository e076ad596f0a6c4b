#pragma once

#include <nlohmann/json.hpp>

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
void apply_audio_settings(audio::AudioEngine& engine, const nlohmann::json& settings);

}  // namespace tavrosen::core
