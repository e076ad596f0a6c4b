#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/http/http_server.h"
#include "net/ws_client_registry.h"
#include "net/ws_command_channel.h"
#include "net/ws_command_runner.h"

namespace tavrosen::net {

// The open, close and message handlers of "/ws" over the client registry,
// the command frame and its command threads. A message is parsed on the
// client's network thread; the frame's own replies and quick commands are
// answered there, anything that may wait goes to the command threads, and
// so does every message of a client that still has one waiting there, so
// that its messages keep their order.
class WsEndpoint {
public:
    // server_label is read on every message (it is fixed once the server
    // listens) and must outlive the endpoint, as must clients.
    WsEndpoint(WsClientRegistry& clients, WsCommandTable commands, const std::string& server_label,
               std::size_t command_threads, std::size_t max_waiting_per_client);
    ~WsEndpoint();

    WsEndpoint(const WsEndpoint&) = delete;
    WsEndpoint& operator=(const WsEndpoint&) = delete;

    // Open, close and message; the caller adds its accept step.
    WebSocketHandlers handlers();

    // Waiting repeats of a command id give up; then, once the HTTP server no
    // longer delivers messages, stop_threads drops what waits and joins.
    void stop_waits();
    void stop_threads();

private:
    void on_message(const std::shared_ptr<WebSocketConnection>& connection, std::string&& text);
    void reply(const std::shared_ptr<WebSocketConnection>& connection, std::string text);

    WsClientRegistry& clients_;
    WsCommandChannel commands_;
    const std::string& server_label_;
    WsCommandRunner runner_;
};

}  // namespace tavrosen::net
