#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// Tolerant read: the value under key when the object holds it with a usable
// JSON type, else the fallback. Never throws. double takes any JSON number,
// bool only a boolean, std::string only a string.
template <typename T>
T json_get_or(const nlohmann::json& object, std::string_view key, T fallback) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, bool> || std::is_same_v<T, std::string>,
                  "json_get_or reads double, bool or std::string");
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if constexpr (std::is_same_v<T, double>) {
        if (!it->is_number()) return fallback;
        return it->template get<double>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return fallback;
        return it->template get<bool>();
    } else {
        if (!it->is_string()) return fallback;
        return it->template get_ref<const std::string&>();
    }
}

inline std::string json_get_or(const nlohmann::json& object, std::string_view key, const char* fallback) {
    return json_get_or<std::string>(object, key, std::string(fallback));
}

// The same tolerant read of a string without its copy: the string under
// key, else an empty one. For the walks that compare every item's uuid.
inline const std::string& json_string_or_empty(const nlohmann::json& object, std::string_view key) {
    static const std::string kEmpty;
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return kEmpty;
    return it->get_ref<const std::string&>();
}

// Keyed read of a string member: absent gives the fallback, any other type
// raises the JSON library's type error. Unlike value(), hands out a
// reference and never copies when the member is there.
const std::string& keyed_string(const nlohmann::json& object, std::string_view key);

// Keyed numeric read that behaves like value() but never converts a number
// that does not fit the target type (the library's cast would be undefined
// or wrap): such a number gives the fallback. Booleans convert as value()
// converts them; other non-numbers raise the library's type error. For int,
// std::int64_t, std::uint32_t, float and double.
template <typename T>
T keyed_number(const nlohmann::json& object, std::string_view key, T fallback);

}  // namespace tavrosen::core
