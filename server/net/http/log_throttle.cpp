/*
 * Admits the first line, then restarts the interval and the count at each admitted line, under one
 * mutex.
 */
#include "net/http/log_throttle.h"

#include <fmt/format.h>

namespace tavrosen::net {

std::optional<std::uint64_t> LogThrottle::admit() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ && now - *last_ < interval_) {
        // last_ stays put here, so a steady flood still gets lines out.
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = held_back_;
    held_back_ = 0;
    return held;
}

std::string held_back_note(std::uint64_t held_back) {
    if (held_back == 0) return {};
    return fmt::format(" ({} similar lines held back)", held_back);
}

}  // namespace tavrosen::net
