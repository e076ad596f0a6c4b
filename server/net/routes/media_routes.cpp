#include "net/routes/media_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/path_text.h"
#include "base/util.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOctetStream = "application/octet-stream";

const std::unordered_map<std::string, std::string_view>& mime_table() {
    static const std::unordered_map<std::string, std::string_view> kMime = {
        {".mp4", "video/mp4"},        {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"}, {".webm", "video/webm"},       {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},        {".flac", "audio/flac"},       {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},      {".svg", "image/svg+xml"},
    };
    return kMime;
}

// An unsigned decimal number at the start of the text after leading white
// space; anything after the digits is ignored. No sign is accepted (a
// minus would wrap around to a huge value).
std::optional<std::uint64_t> leading_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Files that a browser could run script from (SVG) or whose type is not
// known get a sandbox, so an uploaded file never acts in the API's origin.
bool needs_sandbox(std::string_view mime) {
    return mime == "image/svg+xml" || mime == kOctetStream;
}

Reply serve_media(ControlServer& server, const Request& request) {
    const std::string item_uuid = request.query_param("item_uuid").value_or("");
    const std::string path_text = request.query_param("path").value_or("");
    fs::path file;
    if (!item_uuid.empty()) {
        const auto resolved = server.project().resolve_item_path(item_uuid);
        if (!resolved || resolved->empty()) return json_err(404, "media item not found");
        // The document is the client's too: its path gets the same check.
        if (auto refused = path_text_refusal("media path", resolved->native())) return json_err(400, *refused);
        file = *resolved;
    } else if (!path_text.empty()) {
        if (auto refused = path_text_refusal("path", path_text)) return json_err(400, *refused);
        file = util::utf8_to_path(path_text);
    } else {
        return json_err(400, "missing ?item_uuid= or ?path=");
    }

    // Non-blocking, so a path swapped for a FIFO cannot hold the thread.
    // The open file's own size serves, without a lookup of the path of its
    // own; only a path that is no readable regular file is asked for its
    // size as such (a file without read access still answers 416).
    auto fd = std::make_shared<core::UniqueFd>(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::uint64_t size = 0;
    if (*fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        fd.reset();
        std::error_code ec;
        size = fs::file_size(file, ec);
        if (ec) return json_err(404, "not found");
    }
    const std::string_view mime = media_mime_type(file);

    const std::string_view range_header = request.header("Range");
    const RangeChoice range = choose_range(range_header, size);
    Reply reply;
    const auto add_content_guards = [&] {
        reply.headers.add("X-Content-Type-Options", "nosniff");
        if (needs_sandbox(mime)) reply.headers.add("Content-Security-Policy", "sandbox");
    };
    if (range.kind == RangeChoice::Kind::Malformed || range.kind == RangeChoice::Kind::Unsatisfiable) {
        reply.status = 416;
        if (range.kind == RangeChoice::Kind::Unsatisfiable) {
            reply.headers.add("Content-Range", fmt::format("bytes */{}", size));
        }
        add_content_guards();
        return reply;
    }
    const bool partial = range.kind == RangeChoice::Kind::Partial;
    reply.status = partial ? 206 : 200;
    reply.headers.add("Content-Type", std::string(mime));
    reply.headers.add("Accept-Ranges", "bytes");
    reply.headers.add("Cache-Control", "no-store");
    if (partial) reply.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, size));
    add_content_guards();
    if (size == 0) return reply;

    // Anything but a readable regular file is refused.
    if (!fd) return json_err(404, "not found");
    if (partial) {
        reply.file = FileSpan{std::move(fd), range.start, range.end - range.start + 1};
    } else {
        // The whole file as it is now; if it shrinks while being sent, the
        // layer closes the connection rather than send a short body.
        reply.file = FileSpan{std::move(fd), 0, static_cast<std::uint64_t>(st.st_size)};
    }
    return reply;
}

}  // namespace

RangeChoice choose_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    RangeChoice whole{RangeChoice::Kind::Whole, 0, size == 0 ? 0 : size - 1};
    if (size == 0 || !header.starts_with(kUnit)) return whole;
    const RangeChoice malformed{RangeChoice::Kind::Malformed, 0, 0};
    const std::string_view spec = header.substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (spec.empty() || dash == std::string_view::npos) return malformed;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);

    RangeChoice range{RangeChoice::Kind::Partial, 0, size - 1};
    if (first.empty()) {
        const auto suffix = leading_number(last);
        if (!suffix || *suffix == 0) return malformed;
        range.start = *suffix <= size ? size - *suffix : 0;
    } else {
        const auto start = leading_number(first);
        if (!start) return malformed;
        range.start = *start;
        if (!last.empty()) {
            const auto end = leading_number(last);
            if (!end) return malformed;
            range.end = std::min(*end, size - 1);
        }
    }
    if (range.start >= size || range.end < range.start) return {RangeChoice::Kind::Unsatisfiable, 0, 0};
    if (range.end - range.start + 1 > kMaxRangeBytes) range.end = range.start + kMaxRangeBytes - 1;
    return range;
}

std::string_view media_mime_type(const fs::path& path) {
    const auto& table = mime_table();
    const auto it = table.find(util::lower_extension(path));
    return it == table.end() ? kOctetStream : it->second;
}

void add_media_routes(Router& router, ControlServer& server) {
    // Not on the slow pool: the handler only looks the file up and opens it,
    // and playback must not wait behind long copies or archive imports.
    // The bytes go out from the network thread with sendfile.
    router.add({"GET", "HEAD"}, "/api/media",
               [&server](const Request& request) { return serve_media(server, request); },
               {.slow = false, .body_limit = kBodylessRouteLimit});
}

}  // namespace tavrosen::net
