#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/websocket_connection.h"

namespace tavrosen::test {

using net::FrameClass;
using net::SharedText;

// A WebSocket client that records what the server side does to it.
class FakeConnection : public net::WebSocketConnection {
public:
    struct Sent {
        SharedText text;
        FrameClass frame_class;
    };

    explicit FakeConnection(std::string address = "127.0.0.1") : address_(std::move(address)) {}

    bool send_text(SharedText text, FrameClass frame_class) override;
    void close(std::uint16_t code, std::string_view reason) override;
    void pause_reading() override;
    void resume_reading() override;
    const std::string& remote_address() const override { return address_; }

    std::vector<Sent> sent() const;
    // The texts sent, in order.
    std::vector<std::string> texts() const;
    // The "type" of every text sent, in order.
    std::vector<std::string> types() const;
    void clear();
    std::uint16_t close_code() const;
    int pauses() const;
    int resumes() const;
    bool paused() const;

private:
    mutable std::mutex mutex_;
    std::string address_;
    std::vector<Sent> sent_;
    std::uint16_t close_code_ = 0;
    int pauses_ = 0;
    int resumes_ = 0;
    bool paused_ = false;
};

}  // namespace tavrosen::test
