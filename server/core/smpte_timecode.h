#pragma once

#include <chrono>
#include <string_view>

namespace tavrosen::core {

// An item's "ltcStartTimecode" and "ltcFrameRate" as the LTC offset: the
// time from timecode zero to the label "hh:mm:ss:ff" (or "hh:mm:ss;ff").
// The rate code is limited to 0..4 (24, 25, 29.97, 29.97 drop-frame, 30);
// fields are limited to 0..23, 0..59, 0..59 and 0..fps-1. Drop-frame labels
// (code 3) skip frames 0 and 1 of every minute not divisible by ten, so
// their real frame count is the label count less 2 per such minute.
// Truncated to whole nanoseconds.
std::chrono::nanoseconds parse_smpte_timecode_to_ns(std::string_view timecode, int frame_rate_code);

}  // namespace tavrosen::core
