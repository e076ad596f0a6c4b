/*
 * Breaks a count of Unix seconds into UTC calendar fields and prints them; 0 gives
 * "1970-01-01T00:00:00.000Z".
 */
#include "core/utc_time.h"

#include <ctime>
#include <limits>

namespace tavrosen::core::project_file {

std::string unix_timestamp_to_iso(std::int64_t seconds) {
    // Where time_t is narrower than 64 bits, the cast below would change the value.
    if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
        return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&t, &utc) == nullptr) return {};
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return std::string(buf, n);
}

}  // namespace tavrosen::core::project_file
