#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http/websocket_connection.h"

namespace tavrosen::net {

// Runs the messages of each WebSocket client one after another in arrival
// order, on threads of its own: a command may wait for the project state,
// and must not hold a network thread meanwhile. Clients run in parallel,
// one message at a time each, taking turns. A client with max_pending
// messages waiting is not read from until half of them ran, so a flood
// costs the flooder, not the server.
class WsCommandRunner {
public:
    using Task = std::function<void()>;

    WsCommandRunner(std::size_t threads, std::size_t max_pending);
    ~WsCommandRunner();

    WsCommandRunner(const WsCommandRunner&) = delete;
    WsCommandRunner& operator=(const WsCommandRunner&) = delete;

    // From the client's message handler: runs after everything the client
    // submitted before. Ignored once stopping.
    void submit(const std::shared_ptr<WebSocketConnection>& client, Task task);
    // Nothing of the client waits or runs: a message handled on the spot
    // now stays in order. Only meaningful on the client's message handler.
    bool idle(const std::shared_ptr<WebSocketConnection>& client);
    // The client closed: what it still has waiting is dropped.
    void forget(const std::shared_ptr<WebSocketConnection>& client);
    // Drops every waiting message, lets the running ones finish, joins.
    // Idempotent.
    void stop();

private:
    struct Lane {
        std::shared_ptr<WebSocketConnection> client;
        std::deque<Task> waiting;
        bool scheduled = false;  // in ready_ or running
        bool paused = false;
    };

    void work();

    const std::size_t max_pending_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<const WebSocketConnection*, std::shared_ptr<Lane>> lanes_;
    std::deque<std::shared_ptr<Lane>> ready_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrosen::net
