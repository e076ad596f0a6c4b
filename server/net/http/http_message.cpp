/*
 * Holds the work behind the request types: case-blind header lookup, query and path parameter
 * access, masking of tokens in targets, and reading a body back from memory or disk. Header fields
 * sit in one vector that is searched from the front, so duplicates keep their order and the first
 * one wins a lookup. The masking splits the raw query by hand, so everything except the secret
 * value reaches the log byte for byte.
 */
#include "net/http/http_message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/unique_fd.h"

#include <boost/url/parse_query.hpp>
#include <boost/url/params_encoded_view.hpp>

namespace tavrosen::net {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parameter name as the query parser sees it ('+' and %XX decoded).
std::string decoded_name(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            // The bound makes sure both digits exist: "%5F" gives 5 * 16 + 15 = 95, an underscore,
            // so "access%5Ftoken" still matches. A cut-off or malformed escape such as "%4" or
            // "%zz" is kept literally.
            out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                   hex_value(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

}  // namespace

// Only A-Z is folded, independent of the locale; bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The view points into the stored field, so it must not outlive a change to the list. An empty
// result may also be a field with an empty value; contains() tells the two apart.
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
    // The old fields go first, while the name is still intact; the new field lands at the end, not
    // in the old place.
    erase(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

// A query that does not parse looks the same as a missing parameter. A bare "a" and "a=" both give
// an empty string.
std::optional<std::string> Request::query_param(std::string_view name) const {
    auto parsed = boost::urls::parse_query(query);
    if (!parsed) return std::nullopt;
    for (const auto& param : *parsed) {
        if (param.key.decode() != name) continue;
        if (!param.has_value) return std::string();
        return param.value.decode();
    }
    return std::nullopt;
}

// Throws std::out_of_range for a bad index and std::bad_variant_access when the parameter holds
// the other type.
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
    std::string_view query = target.substr(q + 1);
    // A fragment is not sent by clients, but keep it intact if it appears.
    std::string_view tail;
    if (std::size_t hash = query.find('#'); hash != std::string_view::npos) {
        tail = query.substr(hash);
        query = query.substr(0, hash);
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = query.find('&', start);
        std::string_view param = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = param.find('=');
        // The decoded name is only for comparing; the name is copied as it was sent.
        // "x=1&access_token=abc" becomes "x=1&access_token=***".
        if (eq != std::string_view::npos && decoded_name(param.substr(0, eq)) == "access_token") {
            out.append(param.substr(0, eq + 1)).append("***");
        } else {
            out.append(param);
        }
        // Leaving before the '&' is added keeps the separators exact, including a trailing one.
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    out.append(tail);
    return out;
}

void read_request_body(const Request& request, const std::function<void(std::string_view)>& consume) {
    if (!request.body_file) {
        // An in-memory body is handed over in one call even when empty, while a spooled span of
        // length 0 makes no call.
        consume(request.body);
        return;
    }
    constexpr std::size_t kBlock = 1u << 20;
    const FileSpan& span = *request.body_file;
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(span.length, kBlock)), '\0');
    std::uint64_t offset = span.offset;
    std::uint64_t left = span.length;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        // pread takes its own offset, so the shared descriptor's file position is neither used nor
        // moved.
        const ssize_t n = ::pread(span.fd->get(), block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the file ended before the span did. Blocks read earlier have already
        // been consumed by then.
        if (n <= 0) throw std::runtime_error("cannot read the stored request body");
        consume(std::string_view(block.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace tavrosen::net
