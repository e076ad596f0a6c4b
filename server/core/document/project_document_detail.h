#pragma once

// Small readers shared by the runtime files of ProjectDocument; not part of its
// interface.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/dsp/ltc_generator.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::core::detail {

// The engine's frame rate for a stored code: 0..3 as they are, else 30 fps.
audio::LTCFrameRate ltc_rate_of(int code);

// The value under key when the item is an object and it is a number.
std::optional<double> number_at(const nlohmann::json& item, std::string_view key);

// An item marked "oneShot" (an object), or one that a "cartItems" entry of
// the document names.
bool is_one_shot(const nlohmann::json& item, const std::string& uuid, const nlohmann::json& document);

// A linear "volume" as the engine's dB: -120 at or below 0.0001.
float volume_to_db(double linear);

// Where a start from the top begins and ends, and whether the item loops
// back to its beginning.
struct StartPoint {
    double in_point = 0.0;
    double out_point = 0.0;
    bool loop = false;
};
StartPoint start_point_of(const nlohmann::json& item);

// A loaded cue primed as a start from the top primes it (its out point and
// loop set as the start sets them), then closed while idle: a GO plays its head from
// memory, even far into a file slow to seek (a MIDI file renders up to
// its in point). Called by the thread that loaded it.
void prime_at_start_point(audio::PlaybackItem& cue, const StartPoint& at, double preroll_sec);

}  // namespace tavrosen::core::detail
