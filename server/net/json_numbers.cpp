#include "net/json_numbers.h"

#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrosen::net {
namespace {

// Whether a cast of v (truncated toward zero) to T is defined.
template <typename T>
bool fits(double v) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return v >= -0x1p63 && v < 0x1p63;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return v > -2147483649.0 && v < 2147483648.0;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return v > -1.0 && v < 4294967296.0;
    } else {
        static_assert(std::is_same_v<T, float>);
        return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX);
    }
}

template <typename T>
T checked(const nlohmann::json& value, std::string_view name) {
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!fits<T>(v)) throw NumberOutOfRange(fmt::format("{} is out of range", name));
        return static_cast<T>(v);
    }
    return value.get<T>();
}

template <typename T>
T member_or(const nlohmann::json& object, const char* key, T fallback) {
    if (!object.is_object()) return object.value(key, fallback);
    const auto it = object.find(key);
    return it == object.end() ? fallback : checked<T>(*it, key);
}

}  // namespace

std::int64_t to_int64(const nlohmann::json& value, std::string_view name) { return checked<std::int64_t>(value, name); }
std::int32_t to_int32(const nlohmann::json& value, std::string_view name) { return checked<std::int32_t>(value, name); }
std::uint32_t to_uint32(const nlohmann::json& value, std::string_view name) {
    return checked<std::uint32_t>(value, name);
}
float to_gain_db(const nlohmann::json& value, std::string_view name) { return checked<float>(value, name); }

std::int64_t int64_or(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    return member_or(object, key, fallback);
}
std::int32_t int32_or(const nlohmann::json& object, const char* key, std::int32_t fallback) {
    return member_or(object, key, fallback);
}
std::uint32_t uint32_or(const nlohmann::json& object, const char* key, std::uint32_t fallback) {
    return member_or(object, key, fallback);
}
float gain_db_or(const nlohmann::json& object, const char* key, float fallback) {
    return member_or(object, key, fallback);
}

}  // namespace tavrosen::net
