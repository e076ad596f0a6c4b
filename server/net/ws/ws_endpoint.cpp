/*
 * Connects WebSocket events to the command channel and sends back what it answers. A message takes
 * one of three paths: answered at once, parsed here and run on a command thread, or handed over
 * whole as text. Whichever thread does the work, guarded turns an exception into an empty text,
 * and reply sends nothing for an empty text. The records map is shared between threads and is
 * touched only under records_mutex_.
 */
#include "net/ws/ws_endpoint.h"

#include <optional>

#include "base/logger.h"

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
    return {};
}

}  // namespace

WsEndpoint::WsEndpoint(WsClientRegistry& clients, WsCommandTable commands, const std::string& server_label,
                       std::size_t command_threads, std::size_t max_waiting_per_client)
    : clients_(clients),
      commands_(std::move(commands)),
      server_label_(server_label),
      runner_(command_threads, max_waiting_per_client) {}

WsEndpoint::~WsEndpoint() {
    // Jobs on the command threads use this object's members, so the threads must end before the
    // members are destroyed.
    stop_threads();
}

WebSocketHandlers WsEndpoint::handlers() {
    WebSocketHandlers ws;
    ws.open = [this](const std::shared_ptr<WebSocketConnection>& connection) {
        {
            // The record is in place before the registry learns of the connection, and the lock is
            // released before the registry is called.
            std::lock_guard<std::mutex> lock(records_mutex_);
            records_[connection.get()] = std::make_shared<WsCommandRecord>();
        }
        clients_.add(connection);
    };
    ws.close = [this](const std::shared_ptr<WebSocketConnection>& connection, const std::string& reason,
                      std::uint16_t) {
        runner_.forget(connection);
        {
            std::lock_guard<std::mutex> lock(records_mutex_);
            // Drops only the map's share: a job that already holds the Record pointer keeps the
            // record alive until it ends.
            records_.erase(connection.get());
        }
        clients_.remove(connection, reason);
    };
    ws.message = [this](const std::shared_ptr<WebSocketConnection>& connection, std::string&& text, bool binary) {
        if (binary) return;  // no reply, no log line
        on_message(connection, std::move(text));
    };
    return ws;
}

void WsEndpoint::stop_threads() {
    runner_.stop();
}

void WsEndpoint::reply(const std::shared_ptr<WebSocketConnection>& connection, std::string text) {
    if (!text.empty()) clients_.send_reply(connection, std::make_shared<const std::string>(std::move(text)));
}

WsEndpoint::Record WsEndpoint::record_of(const WebSocketConnection& connection) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const auto it = records_.find(&connection);
    // A message after the close is answered, but nothing of it is kept.
    return it != records_.end() ? it->second : std::make_shared<WsCommandRecord>();
}

void WsEndpoint::on_message(const std::shared_ptr<WebSocketConnection>& connection, std::string&& text) {
    const std::string& address = connection->remote_address();
    Record record = record_of(*connection);
    // Even a quick command queues behind earlier work: a pause sent right after a play that is
    // still waiting must not overtake it. Parsing is left to the job as well.
    if (!runner_.idle(connection)) {
        runner_.submit(connection, [this, connection, record, text = std::move(text)] {
            reply(connection, guarded([&] {
                      return commands_.handle(*record, connection->remote_address(), server_label_, text);
                  }));
        });
        return;
    }
    // Filled only by a parsed command that is not quick. It stays empty after a parse error, a
    // quick run or an exception, and the answer is then final.
    std::optional<WsCommandChannel::Prepared> waits;
    std::string answer = guarded([&]() -> std::string {
        auto parsed = commands_.parse(address, server_label_, text);
        if (!parsed.command) return std::move(parsed.reply);
        if (parsed.command->quick()) return commands_.run(*parsed.command, *record, address, server_label_);
        waits = std::move(parsed.command);
        return {};
    });
    if (!waits) return reply(connection, std::move(answer));
    runner_.submit(connection, [this, connection, record, command = std::move(*waits)] {
        reply(connection,
              guarded([&] { return commands_.run(command, *record, connection->remote_address(), server_label_); }));
    });
}

}  // namespace tavrosen::net
