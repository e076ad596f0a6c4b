#pragma once

#include <optional>
#include <span>

#include "audio/decode/channel_map.h"

namespace tavrosen::meta {

// BS.1770 channel weight by position: LFE 0, surrounds 1.41, others 1.
double loudness_channel_weight(audio::Channel position);

// -70 LUFS as a weighted mean square.
inline constexpr double kAbsoluteGateMeanSquare = 1.1724653045822981e-7;

// Integrated loudness (BS.1770-4) of 400 ms gating blocks given as weighted
// mean squares: absolute gate, then the -10 LU relative gate. No value when
// no block passes.
std::optional<double> gated_loudness_lufs(std::span<const double> blocks);

}  // namespace tavrosen::meta
