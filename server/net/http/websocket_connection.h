#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrosen::net {

// One serialised message, shared by the queues of every client it goes to.
using SharedText = std::shared_ptr<const std::string>;

// What may happen to a queued frame of a client that does not keep up.
enum class FrameClass : std::uint8_t {
    // Must arrive (replies, document patches, state changes): a client whose
    // queue holds more than its bound of these is closed with 1008.
    Reliable,
    // Superseded by the next one (periodic meters): dropped first, oldest
    // first, when the queue is over its bound.
    Droppable,
};

// One open WebSocket client as the control server sees it. Every call may
// come from any thread and never waits for the client.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Queues one text frame. False when the frame was not queued because the
    // connection is closing or closed. A queued frame may still be dropped
    // later: a droppable one to make room, any one when the client is closed
    // for not reading.
    virtual bool send_text(SharedText text, FrameClass frame_class) = 0;
    bool send_text(SharedText text) { return send_text(std::move(text), FrameClass::Reliable); }
    bool send_text(std::string text) { return send_text(std::make_shared<const std::string>(std::move(text))); }

    // Starts the closing handshake with the code (after frames already queued).
    virtual void close(std::uint16_t code, std::string_view reason) = 0;

    // No further message is read from the client until resume_reading (its
    // TCP window then fills and it slows down). Called from the message
    // handler; resume_reading from any thread.
    virtual void pause_reading() = 0;
    virtual void resume_reading() = 0;

    virtual const std::string& remote_address() const = 0;
};

}  // namespace tavrosen::net
