/*
 * Keeps a table of routes and picks the one that answers a method and a path. Registration checks
 * a template and turns it into typed segments once; a lookup splits the path the same way, decodes
 * each piece and walks the whole table in the order of registration. The first pass only tests
 * routes and gathers the methods of the path; the winner is then matched a second time to fill its
 * parameters. A lookup changes nothing in the table, but its result points into it, so adding a
 * route later may leave that pointer dangling.
 */
#include "net/http/router.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <boost/url/pct_string_view.hpp>

namespace tavrosen::net {
namespace {

// The pieces are views into the given path and may be empty: "/" gives one empty piece, "/a/"
// gives "a" and an empty one. No pieces at all therefore means that the path is empty or lacks its
// leading slash.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() != '/') return parts;
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The percent-decoded text; one that is not validly encoded stays as it is
// (the layer refuses such targets before routing).
std::string decoded(std::string_view text) {
    const auto encoded = boost::urls::make_pct_string_view(text);
    return encoded ? encoded->decode() : std::string(text);
}

bool lists(const std::vector<std::string>& methods, std::string_view method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Whether the route answers the method: its own, and HEAD on a GET route.
bool answers(const Router::Route& route, std::string_view method) {
    if (lists(route.methods, method)) return true;
    return method == "HEAD" && route.options.head_like_get && lists(route.methods, "GET");
}

// Takes one optional sign and then decimal digits to the end, so "+7" and "007" both give 7, while
// "-", "+-7", "7a" and values outside the signed 64-bit range give nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Parse the magnitude as unsigned so INT64_MIN is representable.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative && magnitude > kMaxPositive) return std::nullopt;
    if (negative && magnitude > kMaxPositive + 1) return std::nullopt;
    // For a magnitude of 2^63 the unsigned subtraction wraps to 2^63 again, which the cast turns
    // into INT64_MIN; negating a signed value could not reach it without overflow.
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Rank of a segment kind for specificity: lower wins.
int rank(Router::Route::Kind kind) {
    switch (kind) {
    case Router::Route::Kind::Literal: return 0;
    case Router::Route::Kind::Int: return 1;
    case Router::Route::Kind::String: return 2;
    case Router::Route::Kind::Path: return 3;
    }
    return 4;
}

// The path's segments as sent (views into it) and decoded.
struct Segments {
    // Both vectors run in step, so one index names the same segment in each.
    std::vector<std::string_view> raw;
    std::vector<std::string> text;
};

// Checks the route against the path; fills params only when given one, so
// candidates that lose on method or specificity build no strings.
bool match_route(const Router::Route& route, std::string_view path, const Segments& parts,
                 std::vector<RouteParam>* params) {
    std::size_t i = 0;
    for (const auto& seg : route.segments) {
        using Kind = Router::Route::Kind;
        if (seg.kind == Kind::Path) {
            // <path> needs a non-empty remainder: with "/files/<path>", both "/files" and
            // "/files/" fail, while "/files/a/b" gives "a/b". The remainder is decoded as a whole,
            // so an encoded slash in it ends up like a plain one.
            if (i >= parts.raw.size()) return false;
            // The raw parts are views into path, so the rest is the tail from this part on.
            const std::string_view rest(parts.raw[i].data(),
                                        static_cast<std::size_t>(path.data() + path.size() - parts.raw[i].data()));
            if (rest.empty()) return false;
            if (params) params->emplace_back(decoded(rest));
            return true;
        }
        if (i >= parts.text.size()) return false;
        const std::string& part = parts.text[i++];
        switch (seg.kind) {
        case Kind::Literal:
            // Compares decoded text, so "/%61" matches the template "/a"; the template itself is
            // never decoded.
            if (part != seg.text) return false;
            break;
        case Kind::String:
            if (part.empty()) return false;
            if (params) params->emplace_back(part);
            break;
        case Kind::Int: {
            auto value = parse_int(part);
            if (!value) return false;
            if (params) params->emplace_back(*value);
            break;
        }
        case Kind::Path: break;
        }
    }
    // Segments left over mean no match, which also keeps "/a/" from matching the template "/a".
    return i == parts.text.size();
}

// True when a is more specific than b.
bool more_specific(const Router::Route& a, const Router::Route& b) {
    // The first position whose kinds differ decides: "/a/<int>" (0, 1) beats "/a/<string>" (0, 2).
    // Two routes of the same kinds that match one path also have the same length, so neither wins
    // and match keeps the one added first.
    const std::size_t n = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ra = rank(a.segments[i].kind);
        const int rb = rank(b.segments[i].kind);
        if (ra != rb) return ra < rb;
    }
    return a.segments.size() > b.segments.size();
}

}  // namespace

void Router::add(std::vector<std::string> methods, std::string_view path_template, RouteHandler handler,
                 RouteOptions options) {
    // Every check throws before the route is appended, so a refused template leaves the table as
    // it was.
    if (methods.empty()) throw std::invalid_argument("route without a method");
    if (path_template.empty() || path_template.front() != '/') {
        throw std::invalid_argument("route template must start with '/'");
    }
    Route route;
    route.methods = std::move(methods);
    route.path_template = std::string(path_template);
    route.handler = std::move(handler);
    route.options = options;
    // A single method outside these four is enough: GET with POST defaults to 65536 bytes, GET
    // with DELETE to 4096.
    const bool takes_body = std::any_of(route.methods.begin(), route.methods.end(), [](const std::string& m) {
        return m != "GET" && m != "HEAD" && m != "DELETE" && m != "OPTIONS";
    });
    route.body_limit = options.body_limit.value_or(takes_body ? kJsonBodyLimit : kBodylessRouteLimit);
    const auto parts = split_path(path_template);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        Route::Segment seg{Route::Kind::Literal, std::string(part)};
        if (part == "<string>") {
            seg.kind = Route::Kind::String;
        } else if (part == "<int>") {
            seg.kind = Route::Kind::Int;
        } else if (part == "<path>") {
            // Matching returns as soon as it reaches <path>, so segments after it would never be
            // compared.
            if (i + 1 != parts.size()) throw std::invalid_argument("<path> must be the last segment");
            seg.kind = Route::Kind::Path;
        } else if (part.find('<') != std::string_view::npos) {
            // A parameter must fill its whole segment, so "a<int>" is refused here too.
            throw std::invalid_argument("unknown route parameter in " + route.path_template);
        }
        if (seg.kind != Route::Kind::Literal) seg.text.clear();
        route.segments.push_back(std::move(seg));
    }
    routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match result;
    Segments parts;
    parts.raw = split_path(path);
    if (parts.raw.empty()) return result;
    parts.text.reserve(parts.raw.size());
    for (const std::string_view raw : parts.raw) parts.text.push_back(decoded(raw));
    std::vector<std::string_view> allowed;
    const auto allow = [&allowed](std::string_view m) {
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    };
    for (const Route& route : routes_) {
        if (!match_route(route, path, parts, nullptr)) continue;
        // Gathered before the method is tested, so a path with one GET route and one DELETE route
        // can report "GET, HEAD, DELETE" to a POST.
        for (const auto& m : route.methods) {
            allow(m);
            if (m == "GET" && route.options.head_like_get) allow("HEAD");
        }
        if (!answers(route, method)) continue;
        if (result.route == nullptr || more_specific(route, *result.route)) {
            result.route = &route;
        }
    }
    if (result.route != nullptr) {
        match_route(*result.route, path, parts, &result.params);
        result.outcome = Outcome::Found;
        return result;
    }
    if (!allowed.empty()) {
        result.outcome = Outcome::MethodNotAllowed;
        for (const auto& m : allowed) {
            if (!result.allow.empty()) result.allow.append(", ");
            result.allow.append(m);
        }
    }
    return result;
}

}  // namespace tavrosen::net
