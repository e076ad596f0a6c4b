/*
 * Answers each text message either on the calling thread or from a task queued on the runner.
 * While a client has queued work, its next message is queued unparsed; otherwise it is parsed at
 * once, a quick command is tried without waiting, and whatever cannot finish there is queued
 * already parsed. Both paths end in reply, and an exception on either becomes an empty answer that
 * is not sent.
 */
#include "net/ws_endpoint.h"

#include <optional>

#include "app/logger.h"

namespace tavrosen::net {

namespace {

// What the frame lets through (a "type" that is not a string) is logged
// and gets no reply.
template <typename Fn>
std::string guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        Logger::error("WS onmessage threw past handler: {}", e.what());
    } catch (...) {
        Logger::log(LogLevel::Error, "WS onmessage caught unknown exception.");
    }
    // Empty text is what reply drops, so a throw ends here and the calling thread carries on.
    return {};
}

}  // namespace

WsEndpoint::WsEndpoint(WsClientRegistry& clients, WsCommandTable commands, const std::string& server_label,
                       std::size_t command_threads, std::size_t max_waiting_per_client)
    : clients_(clients),
      commands_(std::move(commands)),
      server_label_(server_label),
      runner_(command_threads, max_waiting_per_client) {}

// Waits are released first: joining a thread that holds a waiting repeat could otherwise take up
// to duplicate_wait, 10 s by default.
WsEndpoint::~WsEndpoint() {
    stop_waits();
    stop_threads();
}

WebSocketHandlers WsEndpoint::handlers() {
    WebSocketHandlers ws;
    ws.open = [this](const std::shared_ptr<WebSocketConnection>& connection) { clients_.add(connection); };
    ws.close = [this](const std::shared_ptr<WebSocketConnection>& connection, const std::string& reason,
                      std::uint16_t) {
        runner_.forget(connection);
        clients_.remove(connection, reason);
    };
    ws.message = [this](const std::shared_ptr<WebSocketConnection>& connection, std::string&& text, bool binary) {
        if (binary) return;  // no reply, no log line
        on_message(connection, std::move(text));
    };
    return ws;
}

void WsEndpoint::stop_waits() {
    commands_.stop();
}

void WsEndpoint::stop_threads() {
    runner_.stop();
}

void WsEndpoint::reply(const std::shared_ptr<WebSocketConnection>& connection, std::string text) {
    if (!text.empty()) clients_.send_reply(connection, std::make_shared<const std::string>(std::move(text)));
}

void WsEndpoint::on_message(const std::shared_ptr<WebSocketConnection>& connection, std::string&& text) {
    const std::string& address = connection->remote_address();
    // Even a quick command queues here: a ping sent behind a waiting fade must not overtake it.
    if (!runner_.idle(connection)) {
        runner_.submit(connection, [this, connection, text = std::move(text)] {
            reply(connection, guarded([&] { return commands_.handle(connection->remote_address(), server_label_, text); }));
        });
        return;
    }
    std::optional<WsCommandChannel::Prepared> waits;
    std::string answer = guarded([&]() -> std::string {
        auto parsed = commands_.parse(address, server_label_, text);
        if (!parsed.command) return std::move(parsed.reply);
        if (parsed.command->quick()) {
            // Empty means the first run of this id is still going, so a repeated pause falls
            // through to the queue instead of blocking here.
            if (auto now = commands_.run(*parsed.command, address, server_label_, false)) return std::move(*now);
        }
        waits = std::move(parsed.command);
        return {};
    });
    if (!waits) return reply(connection, std::move(answer));
    runner_.submit(connection, [this, connection, command = std::move(*waits)] {
        // With may_wait true, run comes back with a reply, so the optional is dereferenced
        // unchecked.
        reply(connection, guarded([&] { return *commands_.run(command, connection->remote_address(), server_label_, true); }));
    });
}

}  // namespace tavrosen::net
