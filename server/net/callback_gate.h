#pragma once

#include <condition_variable>
#include <mutex>

namespace tavrosen::net {

class ControlServer;

// What the project-state callbacks hold instead of the server itself. The
// project state may have copied a callback just before the server cleared
// it and call it later on another thread: the gate turns such calls into
// no-ops once closed, and close() waits for calls already inside.
class CallbackGate {
public:
    explicit CallbackGate(ControlServer& server) : server_(&server) {}

    // Calls fn(server) unless the gate is closed.
    template <typename Fn>
    void run(Fn&& fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!open_) return;
            ++in_flight_;
        }
        struct Leave {
            CallbackGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        fn(*server_);
    }

    // No call enters after this; returns once every call inside has left.
    // Must not be called from inside run().
    void close();

private:
    void leave();

    std::mutex mutex_;
    std::condition_variable idle_;
    ControlServer* const server_;
    bool open_ = true;
    int in_flight_ = 0;
};

}  // namespace tavrosen::net
