#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavrosen::net {

// Lets one log line through per interval and counts the ones held back, for
// errors that repeat at the rate of incoming traffic (a flood of bad
// requests, a descriptor shortage) and must not flood the log.
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

    // Empty when this line is held back; otherwise the number of lines held
    // back since the last one that went out. Any thread.
    std::optional<std::uint64_t> admit();

private:
    std::mutex mutex_;
    const std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// " (N similar lines held back)" for a count above 0, else "".
std::string held_back_note(std::uint64_t held_back);

}  // namespace tavrosen::net
