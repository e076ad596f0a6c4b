#pragma once

#include <cstdint>

#include "audio/engine/playback_item.h"

namespace tavrosen::core {

// Playing, fading in or paused: on air. A cue fading out is on its way off.
inline bool on_air(audio::TransportState state) {
    return state == audio::TransportState::Playing || state == audio::TransportState::FadingIn ||
           state == audio::TransportState::Paused;
}

// seconds × 1000 truncated to whole milliseconds: 0 for anything not above 0
// (NaN included), and bounded so a huge value cannot overflow.
std::int64_t whole_ms(double seconds);

}  // namespace tavrosen::core
