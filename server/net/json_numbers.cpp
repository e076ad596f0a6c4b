/*
 * Converts JSON numbers to fixed C++ types, testing the range before the library's own conversion
 * runs. The to_ functions take a value already found; the _or functions go through member_or,
 * which deals with a missing member and then applies the same conversion. Most types share
 * checked(), which throws NumberOutOfRange, while fades and clamped integers have their own rules
 * for values that are too large.
 */
#include "net/json_numbers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrosen::net {
namespace {

// Whether v, truncated toward zero, is a value of T.
template <typename T>
bool fits(double v) {
    // Infinity and NaN are refused as well as finite values beyond FLT_MAX.
    if constexpr (std::is_same_v<T, float>) {
        return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX);
    } else {
        // Both bounds are exact as doubles: the minimum, and a power of two.
        constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
        // For int32 this is exactly 2147483648. For int64 the maximum already rounds to 2^63 and
        // adding 1.0 leaves it there, so the upper test must be "less than", not "at most".
        // 2147483647.9 truncates to 2147483647 and fits an int32; NaN fails both comparisons.
        constexpr double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        const double whole = std::trunc(v);
        return whole >= lo && whole < hi;
    }
}

// std::in_range compares by mathematical value, so -1 does not fit an unsigned type instead of
// wrapping to a large one.
template <typename T>
bool fits(std::int64_t v) {
    return std::in_range<T>(v);
}

template <typename T>
bool fits(std::uint64_t v) {
    return std::in_range<T>(v);
}

// Picks the fits() overload by how the JSON value is stored, so the test sees the number before
// any narrowing. A value that is not a number skips the tests and is left to get().
template <typename T>
T checked(const nlohmann::json& value, std::string_view name) {
    bool ok = true;
    if (value.is_number_float()) {
        ok = fits<T>(value.get<double>());
    } else if constexpr (!std::is_same_v<T, float>) {
        // Unsigned is asked first because the library also reports unsigned values as integers;
        // read as int64, 2^63 would turn negative. Integers need no test for a float target, since
        // even the largest uint64, about 1.8e19, is far below FLT_MAX.
        if (value.is_number_unsigned()) {
            ok = fits<T>(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
            ok = fits<T>(value.get<std::int64_t>());
        }
    }
    if (!ok) throw NumberOutOfRange(fmt::format("{} is out of range", name));
    return value.get<T>();
}

template <typename T, typename Convert>
T member_or(const nlohmann::json& object, const char* key, T fallback, Convert convert) {
    // Called for its exception: value() throws the library's type error on anything but an object.
    if (!object.is_object()) return object.value(key, fallback);
    const auto it = object.find(key);
    // Only a missing key gives the fallback. A member that is present but null goes to the
    // converter, which refuses it with a type error.
    return it == object.end() ? fallback : convert(*it, key);
}

template <typename T>
T member_or(const nlohmann::json& object, const char* key, T fallback) {
    return member_or(object, key, fallback, checked<T>);
}

}  // namespace

std::int64_t to_int64(const nlohmann::json& value, std::string_view name) { return checked<std::int64_t>(value, name); }
std::int32_t to_int32(const nlohmann::json& value, std::string_view name) { return checked<std::int32_t>(value, name); }
std::uint32_t to_uint32(const nlohmann::json& value, std::string_view name) {
    return checked<std::uint32_t>(value, name);
}
std::uint64_t to_uint64(const nlohmann::json& value, std::string_view name) {
    return checked<std::uint64_t>(value, name);
}
float to_gain_db(const nlohmann::json& value, std::string_view name) { return checked<float>(value, name); }
double to_double(const nlohmann::json& value) { return value.get<double>(); }

std::int64_t to_clamped_int64(const nlohmann::json& value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Compared while still unsigned, because a cast of 2^63 or more would come out negative.
        return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        // A plain cast of a value beyond the range is undefined.
        const double v = std::trunc(value.get<double>());
        // The limit lies a little under 2^63 (about 9.223e18), so the cast below stays in range;
        // floats from 9.2e18 upwards all become the maximum.
        if (v >= 9.2e18) return kMax;
        if (v <= -9.2e18) return kMin;
        return static_cast<std::int64_t>(v);
    }
    return value.get<std::int64_t>();
}

std::int64_t to_fade_ms(const nlohmann::json& value, std::string_view name) {
    const auto refuse = [&] { return NumberOutOfRange(fmt::format("{} must not be negative", name)); };
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Written as a negation so that NaN is refused too. The test precedes truncation, so -0.5
        // is refused rather than becoming 0.
        if (!(v >= 0.0)) throw refuse();
        // The large case is settled before the cast: 1e30 gives 86400000, while 1500.9 gives 1500.
        return v >= static_cast<double>(kMaxFadeMs) ? kMaxFadeMs : static_cast<std::int64_t>(v);
    }
    if (value.is_number_unsigned()) {
        // The minimum is taken as unsigned, so a value above the int64 range is cut to a day
        // before the cast.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxFadeMs));
    }
    // A signed integer, or what the library converts (a boolean) or refuses.
    const std::int64_t v = value.get<std::int64_t>();
    if (v < 0) throw refuse();
    return std::min(v, kMaxFadeMs);
}

std::int64_t int64_or(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    return member_or(object, key, fallback);
}
std::int32_t int32_or(const nlohmann::json& object, const char* key, std::int32_t fallback) {
    return member_or(object, key, fallback);
}
std::uint32_t uint32_or(const nlohmann::json& object, const char* key, std::uint32_t fallback) {
    return member_or(object, key, fallback);
}
std::uint64_t uint64_or(const nlohmann::json& object, const char* key, std::uint64_t fallback) {
    return member_or(object, key, fallback);
}
float gain_db_or(const nlohmann::json& object, const char* key, float fallback) {
    return member_or(object, key, fallback);
}
double double_or(const nlohmann::json& object, const char* key, double fallback) {
    // The lambda only adapts to_double to the two-argument form member_or calls; no name is needed
    // because no number is refused.
    return member_or(object, key, fallback,
                     [](const nlohmann::json& value, std::string_view) { return to_double(value); });
}
std::int64_t fade_ms_or(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    // Only a present member is checked and held to a day; the fallback is returned as given.
    return member_or(object, key, fallback, to_fade_ms);
}

std::int64_t clamped_int64_or(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    return member_or(object, key, fallback,
                     [](const nlohmann::json& value, std::string_view) { return to_clamped_int64(value); });
}

}  // namespace tavrosen::net
