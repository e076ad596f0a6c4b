/*
 * Header fields are kept as a plain list of pairs that is scanned from the front, with names
 * matched regardless of ASCII case. Query parameters are not cached: each lookup parses the raw
 * query again and decodes keys before comparing them. A target meant for a log goes through
 * redact_access_token, which rebuilds it pair by pair and masks the token's value.
 */
#include "net/http_message.h"

#include <boost/url/parse_query.hpp>
#include <boost/url/params_encoded_view.hpp>

namespace tavrosen::net {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Folds ASCII letters only, so the result does not depend on the locale and bytes above
        // 127 must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The first matching field wins. An absent field and an empty value both give an empty view;
// contains() tells them apart. The view points into the list, so it must not be used after the
// list changes.
std::string_view HeaderList::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return v;
    }
    return {};
}

bool HeaderList::contains(std::string_view name) const {
    for (const auto& field : fields_) {
        if (iequals(field.first, name)) return true;
    }
    return false;
}

void HeaderList::set(std::string name, std::string value) {
    // Removes every spelling of the name, so setting "Retry-After" also drops "retry-after". It
    // must run before the name is moved from.
    erase(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    auto parsed = boost::urls::parse_query(query);
    if (!parsed) return std::nullopt;
    for (const auto& param : *parsed) {
        if (param.key.decode() != name) continue;
        // For "a&b=1", asking for "a" gives an empty string, while asking for "c" gives nullopt.
        if (!param.has_value) return std::string();
        return param.value.decode();
    }
    return std::nullopt;
}

// Throws std::out_of_range for an index past the parameters and std::bad_variant_access when the
// parameter holds another type.
const std::string& Request::string_param(std::size_t index) const {
    return std::get<std::string>(params.at(index));
}

std::int64_t Request::int_param(std::size_t index) const {
    return std::get<std::int64_t>(params.at(index));
}

std::string Request::loggable_target() const {
    return redact_access_token(target);
}

std::string redact_access_token(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view rest = target.substr(q + 1);
    std::string_view fragment;
    // The fragment is set aside first; otherwise it would count as part of the last pair and
    // vanish when that value is masked.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    bool first = true;
    while (true) {
        const std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        const std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        // Keys are compared decoded so "access%5Ftoken" cannot slip through.
        bool secret = false;
        if (auto decoded = boost::urls::parse_query(key); decoded && !decoded->empty()) {
            secret = (*decoded->begin()).key.decode() == "access_token";
        }
        // The key keeps its own spelling: "/a?x=1&access%5Ftoken=abc#f" becomes
        // "/a?x=1&access%5Ftoken=***#f".
        if (secret) {
            out.append(key).append("=***");
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    out.append(fragment);
    return out;
}

}  // namespace tavrosen::net
