#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/http/http_server.h"
#include "net/ws/ws_client_registry.h"
#include "net/ws/ws_command_channel.h"
#include "net/ws/ws_command_runner.h"

namespace tavrosen::net {

// The open, close and message handlers of "/ws" over the client registry,
// the command frame and its command threads. A message is parsed on the
// client's network thread; the frame's own replies and quick commands are
// answered there, anything that may wait goes to the command threads, and
// so does every message of a client that still has one waiting there, so
// that its messages keep their order. Each connection has its own record
// of command ids, made when it opens and dropped when it closes.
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

    // Once the HTTP server no longer delivers messages: drops what waits for
    // the command threads and joins them.
    void stop_threads();

private:
    using Record = std::shared_ptr<WsCommandRecord>;

    void on_message(const std::shared_ptr<WebSocketConnection>& connection, std::string&& text);
    void reply(const std::shared_ptr<WebSocketConnection>& connection, std::string text);
    Record record_of(const WebSocketConnection& connection);

    WsClientRegistry& clients_;
    WsCommandChannel commands_;
    const std::string& server_label_;
    WsCommandRunner runner_;
    std::mutex records_mutex_;
    std::unordered_map<const WebSocketConnection*, Record> records_;
};

}  // namespace tavrosen::net
