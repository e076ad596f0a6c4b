/*
 * Reads one member of a JSON object with strict type errors but no unchecked number conversion.
 * Both readers look the key up themselves, return a default for an absent member, and hand a wrong
 * type back to the JSON library so that its own exception comes out. The number reader branches on
 * how the library stored the value and range-checks it before the cast.
 */
#include "core/document/json_read.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Raises the type error the library's value() raises for this object/member.
[[noreturn]] void raise_value_error(const json& object, std::string_view key, const json* member) {
    // With no member the object itself is of the wrong type, and value() throws before its default
    // of 0 could be returned.
    if (member == nullptr) (void)object.value(std::string(key), 0);
    (void)member->get<double>();
    // get<double>() throws for every non-number; reaching here is a logic error.
    throw json::type_error::create(302, "type must be number", member);
}

}  // namespace

// The reference points into the object, or to a shared empty string when the key is absent. Copy
// it before the object is changed or destroyed.
const std::string& keyed_string(const json& object, std::string_view key) {
    static const std::string kEmpty;
    if (!object.is_object()) (void)object.value(std::string(key), std::string());
    auto it = object.find(key);
    if (it == object.end()) return kEmpty;
    if (!it->is_string()) (void)it->get<std::string>();  // raises the library's type error
    return it->get_ref<const std::string&>();
}

template <typename T>
T keyed_number(const json& object, std::string_view key, T fallback) {
    if (!object.is_object()) raise_value_error(object, key, nullptr);
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    switch (it->type()) {
        case json::value_t::boolean:
            return static_cast<T>(it->get<bool>() ? 1 : 0);
        case json::value_t::number_integer: {
            const std::int64_t v = it->get<std::int64_t>();
            // Compares by value across signedness: -1 read as std::uint32_t gives the fallback
            // instead of wrapping to 4294967295. The floating targets need no check here, as both
            // can span the 64-bit range, though large values may be rounded.
            if constexpr (std::is_integral_v<T>) return std::in_range<T>(v) ? static_cast<T>(v) : fallback;
            else return static_cast<T>(v);
        }
        case json::value_t::number_unsigned: {
            const std::uint64_t v = it->get<std::uint64_t>();
            if constexpr (std::is_integral_v<T>) return std::in_range<T>(v) ? static_cast<T>(v) : fallback;
            else return static_cast<T>(v);
        }
        case json::value_t::number_float: {
            const double v = it->get<double>();
            if (!std::isfinite(v)) return fallback;
            if constexpr (std::is_integral_v<T>) {
                // The open interval one beyond the limits admits fractions that truncate into
                // range: for int, 2147483647.9 becomes 2147483647, while 2147483648.0 gives the
                // fallback.
                const double low = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
                const double high = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
                return (v > low && v < high) ? static_cast<T>(v) : fallback;
            } else {
                return std::fabs(v) <= static_cast<double>(std::numeric_limits<T>::max()) ? static_cast<T>(v) : fallback;
            }
        }
        default:
            raise_value_error(object, key, &*it);
    }
}

// The template body is visible just in this source file, so another target type needs its own line
// here or its callers will not link.
template int keyed_number<int>(const json&, std::string_view, int);
template std::int64_t keyed_number<std::int64_t>(const json&, std::string_view, std::int64_t);
template std::uint32_t keyed_number<std::uint32_t>(const json&, std::string_view, std::uint32_t);
template float keyed_number<float>(const json&, std::string_view, float);
template double keyed_number<double>(const json&, std::string_view, double);

}  // namespace tavrosen::core
