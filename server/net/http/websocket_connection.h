#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrosen::net {

// One serialised message, shared by the queues of every client it goes to.
using SharedText = std::shared_ptr<const std::string>;

// One open WebSocket client as the control server sees it. Every call may
// come from any thread and never waits for the client.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Queues one text frame. False when the frame was not queued: the
    // connection is closing, or its send queue is full, in which case the
    // client is not reading and the connection is dropped.
    virtual bool send_text(SharedText text) = 0;
    bool send_text(std::string text) { return send_text(std::make_shared<const std::string>(std::move(text))); }

    // Starts the closing handshake with the code (after frames already queued).
    virtual void close(std::uint16_t code, std::string_view reason) = 0;

    virtual const std::string& remote_address() const = 0;
};

}  // namespace tavrosen::net
