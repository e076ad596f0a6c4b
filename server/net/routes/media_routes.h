#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrosen::net {

class ControlServer;
class Router;

// GET and HEAD "/api/media": the bytes of a project item's media file or of
// any local file, whole or as one byte range, streamed from disk.
void add_media_routes(Router& router, ControlServer& server);

// One partial reply carries at most this much; an open range of a long
// file is fetched in pieces of this size.
inline constexpr std::uint64_t kMaxRangeBytes = 16777216;

// What a Range header asks of a file of `size` bytes.
struct RangeChoice {
    enum class Kind { Whole, Partial, Unsatisfiable, Malformed };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
};

// Only "bytes=" ranges of a non-empty file count; of a list only the first
// range is read. A partial range is cut to kMaxRangeBytes.
RangeChoice choose_range(std::string_view range_header, std::uint64_t size);

// The MIME type by the extension in any letter case;
// "application/octet-stream" for anything else.
std::string_view media_mime_type(const std::filesystem::path& path);

}  // namespace tavrosen::net
