#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Numbers from clients, checked before they are converted. The JSON library
// converts a floating-point value to an integer or a float with a plain cast,
// which is undefined behaviour when the value does not fit (a "fade_ms" of
// 1e30), and an integer to a narrower one by its low bits: a number of any
// kind that its target cannot hold is refused instead, a fraction dropped
// for the integers. Everything else converts as the library converts it (a
// string, or any type the library does not convert, is its own type error).
// The WebSocket commands check their numbers to the same ranges.
namespace tavrosen::net {

// A client's number that its target cannot hold; what() names the member
// ("in_ms is out of range"). Routes answer it 400 like any bad member.
class NumberOutOfRange : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The value of an already located member, named for the error.
std::int64_t to_int64(const nlohmann::json& value, std::string_view name);
std::int32_t to_int32(const nlohmann::json& value, std::string_view name);
std::uint32_t to_uint32(const nlohmann::json& value, std::string_view name);
std::uint64_t to_uint64(const nlohmann::json& value, std::string_view name);
// A gain in dB as a 32-bit float: a value beyond the float's range (which
// would become infinite) is refused.
float to_gain_db(const nlohmann::json& value, std::string_view name);
// A number as a double: every number has one (an integer beyond 2^53 is
// rounded), so none is refused.
double to_double(const nlohmann::json& value);
// A whole number held to the 64-bit range instead of refused beyond it (a
// fraction dropped, 1e30 the largest value), for a member that its route
// refuses outside a narrower range with a text of its own.
std::int64_t to_clamped_int64(const nlohmann::json& value);

// A fade in milliseconds, held to a day as the mixer holds its fades: a
// negative one is refused ("in_ms must not be negative"), a fraction
// dropped, and anything longer than a day is a day, however large.
inline constexpr std::int64_t kMaxFadeMs = 86'400'000;
std::int64_t to_fade_ms(const nlohmann::json& value, std::string_view name);

// A member read with a default, as the library's value() reads it: a missing
// member gives the fallback, an object that is not one throws the library's
// type error; a present member is converted as above.
std::int64_t int64_or(const nlohmann::json& object, const char* key, std::int64_t fallback);
std::int32_t int32_or(const nlohmann::json& object, const char* key, std::int32_t fallback);
std::uint32_t uint32_or(const nlohmann::json& object, const char* key, std::uint32_t fallback);
std::uint64_t uint64_or(const nlohmann::json& object, const char* key, std::uint64_t fallback);
float gain_db_or(const nlohmann::json& object, const char* key, float fallback);
double double_or(const nlohmann::json& object, const char* key, double fallback);
std::int64_t fade_ms_or(const nlohmann::json& object, const char* key, std::int64_t fallback);
std::int64_t clamped_int64_or(const nlohmann::json& object, const char* key, std::int64_t fallback);

}  // namespace tavrosen::net
