#pragma once

#include <cmath>

namespace tavrosen::audio {

// Engine gains are given in dB and stored as linear factors; -120 dB is silence.
inline constexpr float kSilenceDb = -120.0f;
// Meter levels are reported in dBFS within [kSilenceDb, kMaxMeterDb].
inline constexpr float kMaxMeterDb = 60.0f;

// 10^(dB / 20), without a silence floor.
inline float db_to_linear_precise(float db) noexcept { return std::pow(10.0f, db * 0.05f); }

// 20 log10(x); -120 for levels of 1e-10 or less (and for NaN).
inline float linear_to_db_precise(float x) noexcept {
    if (!(x > 1e-10f)) return kSilenceDb;
    return 20.0f * std::log10(x);
}

// Upper bound of a gain in dB wherever no tighter one applies (cues, mixer
// channels, sends): far above any useful boost, far below float overflow.
inline constexpr float kMaxGainDb = 24.0f;

// A gain in dB within [lo, hi]; false for NaN and infinities, which every
// engine setter ignores (one bad value must not silence a master).
inline bool bounded_gain_db(float db, float& out, float lo = kSilenceDb, float hi = kMaxGainDb) noexcept {
    if (!std::isfinite(db)) return false;
    out = db < lo ? lo : (db > hi ? hi : db);
    return true;
}

// A gain in dB as stored: 0 at or below -120 dB, else 10^(dB / 20).
inline float gain_db_to_linear(float db) noexcept {
    return db <= kSilenceDb ? 0.0f : db_to_linear_precise(db);
}

// A stored linear gain read back: -120 dB for 0 or less.
inline float gain_linear_to_db(float linear) noexcept {
    return linear <= 0.0f ? kSilenceDb : 20.0f * std::log10(linear);
}

// A meter level: linear_to_db_precise clamped to [-120, +60] dBFS (a
// release tail between 1e-10 and 1e-6 would read below the floor).
inline float meter_level_db(float linear) noexcept {
    const float db = linear_to_db_precise(linear);
    return db > kMaxMeterDb ? kMaxMeterDb : (db < kSilenceDb ? kSilenceDb : db);
}

}  // namespace tavrosen::audio
