#pragma once

#include <string>
#include <string_view>

namespace tavrosen::net {

class ControlServer;
class Router;

// POST "/api/upload": every part of a multipart body becomes a new file in
// the media folder under a free, safe name. All or nothing: when one part
// cannot be stored, the parts stored before it are removed again.
void add_upload_routes(Router& router, ControlServer& server);

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by "_" (a name that could not be reported back otherwise).
std::string replace_invalid_utf8(std::string_view text);

}  // namespace tavrosen::net
