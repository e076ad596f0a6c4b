/*
 * Reads single members of a JSON object as a string, int or float. An absent member gives the
 * fallback (an empty string for keyed_string), and so does a number outside the target's range. A
 * member of the wrong type, or a value that is no object, raises the library's type error instead.
 */
#include "core/json_read.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Raises the type error the library's value() raises for this object/member.
[[noreturn]] void raise_value_error(const json& object, std::string_view key, const json* member) {
    // member is null only when object is not a JSON object, and value() throws for that, so the
    // dereference below is not reached with null.
    if (member == nullptr) (void)object.value(std::string(key), 0);
    (void)member->get<double>();
    // get<double>() throws for every non-number; reaching here is a logic error.
    throw json::type_error::create(302, "type must be number", member);
}

}  // namespace

const std::string& keyed_string(const json& object, std::string_view key) {
    // Static because a reference is returned: the empty string must outlive the call. For a
    // present member the reference points into object and lasts only as long as that member.
    static const std::string kEmpty;
    if (!object.is_object()) (void)object.value(std::string(key), std::string());
    auto it = object.find(key);
    if (it == object.end()) return kEmpty;
    if (!it->is_string()) (void)it->get<std::string>();  // raises the library's type error
    return it->get_ref<const std::string&>();
}

int keyed_int(const json& object, std::string_view key, int fallback) {
    if (!object.is_object()) raise_value_error(object, key, nullptr);
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    switch (it->type()) {
        case json::value_t::number_integer: {
            const std::int64_t v = it->get<std::int64_t>();
            return (v < INT_MIN || v > INT_MAX) ? fallback : static_cast<int>(v);
        }
        case json::value_t::number_unsigned: {
            const std::uint64_t v = it->get<std::uint64_t>();
            // An unsigned value has no lower bound to check; 3000000000 gives the fallback.
            return v > static_cast<std::uint64_t>(INT_MAX) ? fallback : static_cast<int>(v);
        }
        case json::value_t::number_float: {
            const double v = it->get<double>();
            // The range is tested before the cast, since casting an out-of-range double to int is
            // undefined. The cast truncates, so the limits lie one beyond the int range:
            // 2147483647.9 still gives 2147483647, while 2147483648.0 gives the fallback.
            if (!std::isfinite(v) || v <= static_cast<double>(INT_MIN) - 1.0 || v >= static_cast<double>(INT_MAX) + 1.0)
                return fallback;
            return static_cast<int>(v);
        }
        case json::value_t::boolean:
            return it->get<bool>() ? 1 : 0;
        default:
            raise_value_error(object, key, &*it);
    }
}

float keyed_float(const json& object, std::string_view key, float fallback) {
    if (!object.is_object()) raise_value_error(object, key, nullptr);
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    // Booleans are handled first because the library's is_number() is false for them and the next
    // line would raise.
    if (it->is_boolean()) return it->get<bool>() ? 1.0f : 0.0f;
    if (!it->is_number()) raise_value_error(object, key, &*it);
    const double v = it->get<double>();
    // Checked as a double, before narrowing: 1e39 is finite here but beyond float, so it gives the
    // fallback.
    if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(FLT_MAX)) return fallback;
    return static_cast<float>(v);
}

}  // namespace tavrosen::core
