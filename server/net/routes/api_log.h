#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "net/control_server.h"
#include "net/http/http_message.h"

namespace tavrosen::net {

// The API traffic lines of a REST route: the client's address, the server
// label, then the route's own text (method and path first).
template <typename... Args>
void api_request_line(const ControlServer& server, const Request& request, fmt::format_string<Args...> text,
                      Args&&... args) {
    Logger::api_request("Client ({}) -> Server ({}) : {}", request.remote_address, server.server_label(),
                        fmt::format(text, std::forward<Args>(args)...));
}

template <typename... Args>
void api_response_line(const ControlServer& server, const Request& request, fmt::format_string<Args...> text,
                       Args&&... args) {
    Logger::api_response("Client ({}) <- Server ({}) : {}", request.remote_address, server.server_label(),
                         fmt::format(text, std::forward<Args>(args)...));
}

}  // namespace tavrosen::net
