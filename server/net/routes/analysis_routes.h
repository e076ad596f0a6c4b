#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrosen::net {

class ControlServer;
class Router;
struct Request;

// GET "/api/metadata", GET "/api/waveform/<string>", GET "/api/waveform_path"
// and POST "/api/waveform_generate". The three reads analyse on the request's
// worker and never touch the cache; generate only queues.
void add_analysis_routes(Router& router, ControlServer& server);

// An optional whole number of milliseconds from the query: absent gives
// none; anything but a non-negative decimal that fits 64 bits ("-0" is 0)
// throws std::invalid_argument "<name> must be a non-negative integer".
std::optional<std::int64_t> query_milliseconds(const Request& request, const std::string& name);

// "buckets" as an int ("  12abc" reads 12), 1000 when absent or unreadable,
// handed on as an unsigned count (so -5 asks for the most).
std::uint32_t query_bucket_count(const Request& request);

}  // namespace tavrosen::net
