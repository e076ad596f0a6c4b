#include "core/smpte_timecode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrosen::core {

std::chrono::nanoseconds parse_smpte_timecode_to_ns(std::string_view timecode, int frame_rate_code) {
    constexpr std::array<int, 5> kFpsInt = {24, 25, 30, 30, 30};
    // The real rates as fractions, so the result is exact before truncation.
    constexpr std::array<std::int64_t, 5> kRateNum = {24, 25, 30000, 30000, 30};
    constexpr std::array<std::int64_t, 5> kRateDen = {1, 1, 1001, 1001, 1};
    const auto index = static_cast<std::size_t>(std::clamp(frame_rate_code, 0, 4));
    const int fps = kFpsInt[index];

    const std::string text(timecode);  // sscanf needs a terminated string
    int h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%d:%d", &h, &m, &s, &f) < 4)
        std::sscanf(text.c_str(), "%d:%d:%d;%d", &h, &m, &s, &f);
    h = std::clamp(h, 0, 23);
    m = std::clamp(m, 0, 59);
    s = std::clamp(s, 0, 59);
    f = std::clamp(f, 0, fps - 1);

    const std::int64_t minutes = std::int64_t{h} * 60 + m;
    std::int64_t frames = (minutes * 60 + s) * fps + f;
    if (index == 3) frames -= 2 * (minutes - minutes / 10);
    frames = std::max<std::int64_t>(frames, 0);
    // At most 24 h of 30 frames: frames × 1001 × 10^9 stays far below 2^63.
    return std::chrono::nanoseconds(frames * kRateDen[index] * 1'000'000'000 / kRateNum[index]);
}

}  // namespace tavrosen::core
