#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrosen::core {
class UniqueFd;
}

namespace tavrosen::net {

// Header fields in arrival order; names compare without regard to case.
class HeaderList {
public:
    // The first value of the field, "" when it is absent.
    std::string_view get(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Replaces every field of that name by one field.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void erase(std::string_view name);
    void clear() { fields_.clear(); }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A typed path parameter: <string> and <path> give text, <int> a signed integer.
using RouteParam = std::variant<std::string, std::int64_t>;

// Bytes of an open file: a request body spooled to disk, or a reply body
// that the layer sends from disk. The descriptor closes with its last holder.
struct FileSpan {
    std::shared_ptr<const core::UniqueFd> fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One HTTP request as the route handlers see it.
struct Request {
    std::string method;          // as on the wire: "GET", "POST", ...
    std::string target;          // the raw request target
    std::string path;            // percent-decoded path, without the query
    std::string query;           // the encoded query, without '?'
    HeaderList headers;
    std::string body;
    // The body instead, when the route spools large bodies (body is then empty).
    std::optional<FileSpan> body_file;
    std::string remote_address;  // the peer's IP address as text
    bool keep_alive = true;
    bool websocket_upgrade = false;
    std::vector<RouteParam> params;

    std::string_view header(std::string_view name) const { return headers.get(name); }
    // The decoded value of the first query parameter of that name.
    std::optional<std::string> query_param(std::string_view name) const;
    const std::string& string_param(std::size_t index) const;
    std::int64_t int_param(std::size_t index) const;
    // The target redacted (redact_access_token): the only form of a target
    // that may reach a log line.
    std::string loggable_target() const;
};

// One HTTP reply; the after-hook may still change it before it is written.
struct Reply {
    int status = 200;
    HeaderList headers;
    std::string body;
    // Sent from disk after the head instead of body (Content-Length is its
    // length). A file that turns out shorter closes the connection, so the
    // peer never takes a short body for a whole one.
    std::optional<FileSpan> file;

    Reply() = default;
    Reply(int status_code, std::string content) : status(status_code), body(std::move(content)) {}
};

// Hands the whole request body to consume in order: from memory, or from
// its spool file in blocks of at most 1 MiB. Throws std::runtime_error when
// the spool file cannot be read, and whatever consume throws.
void read_request_body(const Request& request, const std::function<void(std::string_view)>& consume);

// A request target for the log: the value of every "access_token" query
// parameter replaced by "***".
std::string redact_access_token(std::string_view target);

// ASCII case-insensitive equality (header names, tokens of header values).
bool iequals(std::string_view a, std::string_view b);

}  // namespace tavrosen::net
