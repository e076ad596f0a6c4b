#include "net/ws/ws_client_registry.h"

#include "base/logger.h"

namespace tavrosen::net {

void WsClientRegistry::add(const std::shared_ptr<WebSocketConnection>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = clients_.try_emplace(client);
    if (inserted) {
        it->second.connected_seq = patch_seq_;
        ++owed_;
    }
    Logger::info("WS client connected ({} total)", clients_.size());
}

void WsClientRegistry::remove(const std::shared_ptr<WebSocketConnection>& client, std::string_view reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = clients_.find(client); it != clients_.end()) {
        if (it->second.owed_snapshot) --owed_;
        clients_.erase(it);
    }
    Logger::info("WS client disconnected ({}); {} remaining", reason, clients_.size());
}

void WsClientRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.clear();
    owed_ = 0;
}

std::size_t WsClientRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

void WsClientRegistry::broadcast(const SharedText& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++patch_seq_;
    for (auto& [connection, client] : clients_) deliver_locked(connection, client, text);
}

void WsClientRegistry::send_reply(const std::shared_ptr<WebSocketConnection>& client, const SharedText& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = clients_.find(client); it != clients_.end()) {
        deliver_locked(it->first, it->second, text);
    } else {
        // Not registered (yet or any more): the reply goes out as it is.
        try {
            client->send_text(text);
        } catch (const std::exception&) {
            note_send_failure(*client, "reply");
        }
    }
}

void WsClientRegistry::deliver_locked(const std::shared_ptr<WebSocketConnection>& connection, Client& client,
                                      const SharedText& text) {
    if (client.over_held) return;  // being closed
    try {
        if (!client.owed_snapshot) {
            connection->send_text(text);
            return;
        }
        if (client.held.size() >= kMaxHeldFrames) {
            client.over_held = true;
            client.owed_snapshot = false;
            --owed_;
            client.held.clear();
            Logger::warn("WS client {} is still owed its snapshot after {} held messages; closing it (1008)",
                         connection->remote_address(), kMaxHeldFrames);
            connection->close(1008, "snapshot not ready");
            return;
        }
        client.held.push_back(text);
    } catch (const std::exception&) {
        // Only queueing can fail (memory); the other clients still get theirs.
        note_send_failure(*connection, "patch");
    }
}

WsClientRegistry::SnapshotDue WsClientRegistry::snapshot_due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {owed_, patch_seq_};
}

void WsClientRegistry::send_tick(const Tick& tick) {
    // Snapshots and what was held for them go out under the lock: a patch
    // must not slip in before its client's snapshot. The periodic messages
    // need no order against patches and replies, so they go out after it:
    // a reply or a patch never waits for a whole tick's sends.
    std::vector<std::shared_ptr<WebSocketConnection>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets.reserve(clients_.size());
        for (auto& [connection, client] : clients_) {
            if (client.over_held) continue;  // being closed
            targets.push_back(connection);
            if (!tick.snapshot || !client.owed_snapshot || client.connected_seq > tick.snapshot_patch_seq) continue;
            client.owed_snapshot = false;
            --owed_;
            try {
                connection->send_text(tick.snapshot);
                for (const auto& text : client.held) connection->send_text(text);
            } catch (const std::exception&) {
                note_send_failure(*connection, "snapshot");
            }
            client.held.clear();
            client.held.shrink_to_fit();
        }
    }
    for (const auto& connection : targets) {
        // A failed send skips the rest of this tick for that client only.
        try {
            if (tick.meters) connection->send_text(tick.meters, FrameClass::Droppable);
            for (const auto& text : tick.cue_states) connection->send_text(text);
            for (const auto& text : tick.device_states) connection->send_text(text);
        } catch (const std::exception&) {
            note_send_failure(*connection, "tick");
        }
    }
}

void WsClientRegistry::note_send_failure(const WebSocketConnection& connection, const char* what) {
    if (auto held = send_failures_.admit()) {
        Logger::debug("WS {}: queueing for {} failed{}", what, connection.remote_address(), held_back_note(*held));
    }
}

}  // namespace tavrosen::net
