#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrosen::net {

class ConnectionLimits;

// One admitted connection, HTTP or WebSocket; its place is given back when
// the slot is destroyed (after the socket it stands for is closed).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionLimits& limits, std::string peer) : limits_(&limits), peer_(std::move(peer)) {}
    ~ConnectionSlot() { release(); }
    ConnectionSlot(ConnectionSlot&& other) noexcept : limits_(other.limits_), peer_(std::move(other.peer_)) {
        other.limits_ = nullptr;
    }
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    void release();

    ConnectionLimits* limits_ = nullptr;
    std::string peer_;
};

// Counts open connections overall and per peer address. Any thread.
class ConnectionLimits {
public:
    enum class Verdict { Admitted, OverTotal, OverPeer };

    ConnectionLimits(std::size_t total, std::size_t per_peer) : total_cap_(total), peer_cap_(per_peer) {}

    // Admitted fills slot; otherwise slot is left empty.
    Verdict try_admit(const std::string& peer, ConnectionSlot& slot);

    std::size_t open() const;
    std::size_t total_cap() const { return total_cap_; }
    std::size_t peer_cap() const { return peer_cap_; }

private:
    friend class ConnectionSlot;
    void release(const std::string& peer);

    mutable std::mutex mutex_;
    const std::size_t total_cap_;
    const std::size_t peer_cap_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> per_peer_;
};

// The connection cap for an open-file limit: the configured cap, lowered so
// that `reserve` descriptors stay free for media files and the engine; a
// limit too small for both still gives the network a quarter of it.
std::size_t connection_cap(std::uint64_t open_file_limit, std::size_t configured, std::size_t reserve);

// The process's current (soft) open-file limit.
std::uint64_t open_file_limit();

}  // namespace tavrosen::net
