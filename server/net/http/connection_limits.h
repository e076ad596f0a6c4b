#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrosen::net {

class ConnectionLimits;

// One admitted connection, HTTP or WebSocket; its place is given back when
// the slot is destroyed (after the socket it stands for is closed), or at
// once when the connection is evicted.
class ConnectionSlot {
public:
    enum class Kind {
        General,  // may serve requests without a token (health, preflight)
        Reserve,  // its first request must show the access token
        Refusal,  // over a cap: answered 503 and closed
    };

    ConnectionSlot() = default;
    ~ConnectionSlot() { release(); }
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    Kind kind() const;

    // What to do when a newer connection takes this one's place while it
    // has sent no request yet; called on the thread that admits the newer
    // one, without a lock held. Set right after admission.
    void on_evicted(std::function<void()> evict);
    // The connection's first request head has arrived: it can no longer be
    // evicted. False when it was evicted before that (its place is gone).
    bool settle();

    struct Entry;

private:
    friend class ConnectionLimits;
    ConnectionSlot(ConnectionLimits& limits, std::shared_ptr<Entry> entry)
        : limits_(&limits), entry_(std::move(entry)) {}
    void release();

    ConnectionLimits* limits_ = nullptr;
    std::shared_ptr<Entry> entry_;
};

// Counts open connections overall and per peer address, and keeps room for
// clients that hold the access token: a local process must not be able to
// lock the operators out. Any thread.
//
// Every connection takes a general place while there is one. Past them, a
// connection takes a place in the reserve, where it is served only when its
// first request shows the token. When both are full, the oldest connection
// that has not sent a request yet is evicted for the newcomer (an idle one
// cannot hold a place against a client that speaks at once). Only when none
// can go is the newcomer refused: answered 503 and closed, within a budget
// of refusals in progress (beyond it, closed at once). Peers on loopback
// have no cap of their own: every local client is 127.0.0.1.
class ConnectionLimits {
public:
    enum class Verdict { Admitted, Reserve, OverTotal, OverPeer };

    struct Caps {
        std::size_t total = 1024;
        std::size_t reserve = 256;   // of the total, for clients with the token
        std::size_t per_peer = 64;   // from one address not on loopback
        std::size_t refusals = 64;   // over-cap connections being answered at once
    };

    explicit ConnectionLimits(Caps caps);

    // Admitted and Reserve fill slot with a place of that kind; OverTotal
    // and OverPeer fill it with a refusal place, or leave it empty when the
    // refusal budget is spent.
    Verdict try_admit(const std::string& peer, bool loopback, ConnectionSlot& slot);

    // Connections holding a place (refusals not counted).
    std::size_t open() const;
    std::size_t total_cap() const { return caps_.total; }
    std::size_t reserve_cap() const { return caps_.reserve; }
    std::size_t peer_cap() const { return caps_.per_peer; }

private:
    friend class ConnectionSlot;
    void release(ConnectionSlot::Entry& entry);
    void settle(ConnectionSlot::Entry& entry);
    // Takes the place of the oldest connection that sent nothing yet, of any
    // kind but a refusal; its evict action is handed out to run unlocked.
    std::shared_ptr<ConnectionSlot::Entry> evict_oldest_waiting_locked(std::function<void()>& evict);
    void count_locked(ConnectionSlot::Entry& entry, int delta);

    mutable std::mutex mutex_;
    const Caps caps_;
    std::size_t general_ = 0;
    std::size_t reserve_ = 0;
    std::size_t refusals_ = 0;
    std::unordered_map<std::string, std::size_t> per_peer_;
    // Connections that sent no request yet, oldest first (stale ones are
    // skipped when met).
    std::deque<std::weak_ptr<ConnectionSlot::Entry>> waiting_;
};

// The connection cap for an open-file limit: the configured cap, lowered so
// that `reserve` descriptors stay free for media files and the engine; a
// limit too small for both still gives the network a quarter of it.
std::size_t connection_cap(std::uint64_t open_file_limit, std::size_t configured, std::size_t reserve);

// The process's current (soft) open-file limit.
std::uint64_t open_file_limit();

}  // namespace tavrosen::net
