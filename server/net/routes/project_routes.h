#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrosen::net {

class ControlServer;
class Router;

// The project document: GET "/api/project", ".../header", ".../items",
// ".../progress"; POST ".../load", ".../import-legacy", ".../close",
// ".../repair", ".../save"; PUT ".../document"; PATCH ".../theme" and
// ".../settings". Load, legacy import, close and replace push
// "project_changed"; the two patches push the patched object.
void add_project_routes(Router& router, ControlServer& server);

// The page bounds of GET "/api/project/items", each read as the standard
// int conversion reads it (leading space and a sign allowed, trailing text
// ignored): the offset 0 when absent, unreadable or not above 0; the limit
// 100 when absent or unreadable, else clamped into 1..1000.
std::uint64_t items_page_offset(const std::optional<std::string>& text);
std::uint64_t items_page_limit(const std::optional<std::string>& text);

}  // namespace tavrosen::net
