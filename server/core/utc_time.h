#pragma once

#include <cstdint>
#include <string>

namespace tavrosen::core::project_file {

// Seconds since 1970-01-01 UTC as "%Y-%m-%dT%H:%M:%S.000Z" (milliseconds
// always ".000"); empty for a value the platform cannot break down.
std::string unix_timestamp_to_iso(std::int64_t seconds);

}  // namespace tavrosen::core::project_file
