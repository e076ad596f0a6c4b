#include "core/document/cue_timing.h"

#include <algorithm>

namespace tavrosen::core {

namespace {

// Longer than any show; keeps the product inside int64.
constexpr double kMaxMs = 9.0e15;

}  // namespace

std::int64_t whole_ms(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ms = std::min(seconds * 1000.0, kMaxMs);
    return static_cast<std::int64_t>(ms);
}

}  // namespace tavrosen::core
