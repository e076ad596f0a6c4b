#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/transfer_stores.h"

namespace tavrosen::audio {
class AudioEngine;
}
namespace tavrosen::core {
class ProjectState;
}

// Errors in the net layer (this folder and http/), one style:
// - An operation reports failure by its result (false, an empty optional, a
//   Reply with its status) and at most one log line, which names its origin
//   first ("ControlServer: ...", "WS ...", the HTTP layer's "[Crow] ...").
// - Route handlers may throw: the HTTP layer answers 500 through
//   route_exception_reply. Every hook and handler the layer calls is caught
//   at the layer's edge, so no exception reaches the event loop.
// - An error that is swallowed because nothing better can be done (the peer
//   is gone, a hook failed while a reply was on its way) leaves a debug line
//   naming where, behind a LogThrottle; so does every line that incoming
//   traffic can repeat. There is no empty catch.
namespace tavrosen::net {

class WaveformQueue;

struct ControlServerConfig {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 4480;
    std::string access_token;
    std::string instance_token;
    std::vector<std::string> allowed_origins;
    std::uint64_t broadcast_hz = 30;
    std::uint64_t max_body_bytes = 268435456;
};

// The control API: HTTP and WebSocket server, access control, the route
// table, the pushes to WebSocket clients and the threads behind them.
class ControlServer {
public:
    ControlServer(audio::AudioEngine& engine, core::ProjectState& project, ControlServerConfig config);
    ~ControlServer();

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // True once listening (or when already running); false, with nothing
    // left running, on a short token, a failed bind or any failure on the way.
    bool start();
    // Idempotent. Clears the project-state callbacks (waiting for calls in
    // flight), closes WebSocket clients with 1000, joins every thread and
    // drops every upload session and download token with its files.
    void stop();

    // Sends the value, serialised once (bytes that are not UTF-8 as U+FFFD),
    // to every WebSocket client. Any thread.
    void broadcast_doc_patch(const nlohmann::json& patch);

    // Held by a route around a change of the whole project (a load, an
    // import, a close, a document replacement). The next-item announcements
    // the project state makes on this thread meanwhile are held back and
    // follow "project_changed", so a client that starts its view afresh on
    // it keeps the arm. One at a time per thread.
    class ProjectChangePush {
    public:
        explicit ProjectChangePush(ControlServer& server);
        // Sends the arm still held (the change failed, or announce was not
        // called).
        ~ProjectChangePush();
        ProjectChangePush(const ProjectChangePush&) = delete;
        ProjectChangePush& operator=(const ProjectChangePush&) = delete;

        // Pushes "project_changed", then the armed item when an arm was held.
        void announce();
        // From the next-item callback: true when the announcement is held.
        static bool hold_arm(const ControlServer& server);

    private:
        void release_arm();

        ControlServer& server_;
        ProjectChangePush* outer_;
        bool arm_held_ = false;
    };

    bool is_running() const { return running_.load(); }
    // The bind address and port as "{}:{}", the server side of API log lines.
    const std::string& server_label() const;
    // The port actually bound (differs from config.port only when that is 0).
    std::uint16_t listening_port() const;
    // The descriptors its clients' connections may hold at once (0 before start).
    std::size_t connection_descriptors() const;

    // What the routes reach the rest of the system through.
    audio::AudioEngine& engine() { return engine_; }
    core::ProjectState& project() { return project_; }
    const ControlServerConfig& config() const { return config_; }
    TransferStores& transfers() { return transfers_; }
    // Background waveform analyses of project items, with their cache.
    WaveformQueue& waveforms();

    struct Impl;

private:
    void install_routes();
    void install_callbacks();
    void clear_callbacks();
    void shut_down();

    audio::AudioEngine& engine_;
    core::ProjectState& project_;
    const ControlServerConfig config_;
    TransferStores transfers_;
    std::atomic<bool> running_{false};
    std::unique_ptr<Impl> impl;
};

}  // namespace tavrosen::net
