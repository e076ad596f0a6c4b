/*
 * Weights channels by position and averages gating blocks in two passes: the first derives a
 * threshold from the blocks above the absolute gate, the second averages the blocks above that
 * threshold.
 */
#include "meta/loudness_gating.h"

#include <algorithm>
#include <cmath>

namespace tavrosen::meta {

double loudness_channel_weight(audio::Channel position) {
    using audio::Channel;
    switch (position) {
        case Channel::Lfe:
            return 0.0;
        case Channel::BackLeft:
        case Channel::BackRight:
        case Channel::BackCenter:
        case Channel::SideLeft:
        case Channel::SideRight:
            return 1.41;
        default:
            return 1.0;
    }
}

std::optional<double> gated_loudness_lufs(std::span<const double> blocks) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const double z : blocks) {
        if (z > kAbsoluteGateMeanSquare) {
            sum += z;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    // A tenth of the mean lies 10 dB below it: blocks 1.0 and 0.01 average 0.505, so 0.0505 drops
    // the second.
    const double relative = std::max(kAbsoluteGateMeanSquare, 0.1 * (sum / static_cast<double>(count)));
    sum = 0.0;
    count = 0;
    for (const double z : blocks) {
        if (z > relative) {
            sum += z;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return -0.691 + 10.0 * std::log10(sum / static_cast<double>(count));
}

}  // namespace tavrosen::meta
