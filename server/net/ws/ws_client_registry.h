#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/http/log_throttle.h"
#include "net/http/websocket_connection.h"

namespace tavrosen::net {

// The open WebSocket clients and every send to them. A send only queues a
// whole frame, so frames never interleave on a connection and nothing here
// waits for a client. One mutex guards the set and the snapshot state;
// patches and replies are sent under it. No project-state or engine call is
// made under the mutex.
//
// A new client is owed a "playback_snapshot". Until it has one, every
// patch and reply meant for it is held and sent right after the snapshot,
// so it never keeps an older snapshot over a newer patch.
class WsClientRegistry {
public:
    // Frames held for one client still owed its snapshot; a client that
    // would need more is closed with 1008 (it may reconnect).
    static constexpr std::size_t kMaxHeldFrames = 1024;

    // The open handler: logs "WS client connected ({} total)".
    void add(const std::shared_ptr<WebSocketConnection>& client);
    // The close handler: logs "WS client disconnected ({}); {} remaining".
    void remove(const std::shared_ptr<WebSocketConnection>& client, std::string_view reason);
    void clear();
    std::size_t size() const;

    // A document patch for every client.
    void broadcast(const SharedText& text);
    // A command reply for one client (it may follow that command's patch).
    void send_reply(const std::shared_ptr<WebSocketConnection>& client, const SharedText& text);

    // Read before a snapshot is built: how many clients are owed one, and
    // the patch count that snapshot covers. A client that connected after
    // a later patch missed it, so it waits for the next snapshot.
    struct SnapshotDue {
        std::size_t pending = 0;
        std::uint64_t patch_seq = 0;
    };
    SnapshotDue snapshot_due() const;

    // The texts of one push-loop tick, each sent as it stands to every
    // client: first the snapshot to the clients owed it (then what was held
    // for them), then "meters" (droppable), the "cue_state" and the
    // "device_state" messages.
    struct Tick {
        SharedText snapshot;  // null when none was built
        std::uint64_t snapshot_patch_seq = 0;
        SharedText meters;
        std::vector<SharedText> cue_states;
        std::vector<SharedText> device_states;
    };
    void send_tick(const Tick& tick);

private:
    struct Client {
        std::uint64_t connected_seq = 0;
        bool owed_snapshot = true;
        bool over_held = false;
        std::vector<SharedText> held;
    };

    // Sends or holds one patch or reply for the client.
    void deliver_locked(const std::shared_ptr<WebSocketConnection>& connection, Client& client,
                        const SharedText& text);
    void note_send_failure(const WebSocketConnection& connection, const char* what);

    mutable std::mutex mutex_;
    std::unordered_map<std::shared_ptr<WebSocketConnection>, Client> clients_;
    std::size_t owed_ = 0;
    std::uint64_t patch_seq_ = 0;
    LogThrottle send_failures_{std::chrono::seconds(1)};
};

}  // namespace tavrosen::net
