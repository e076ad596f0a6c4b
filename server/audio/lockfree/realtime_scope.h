#pragma once

namespace tavrosen::audio::realtime {

namespace detail {
// Set while the calling thread runs a real-time path; the test build's
// allocation and lock traps read it.
inline thread_local bool active = false;
}  // namespace detail

// True inside a RealtimeScope on this thread.
inline bool active() noexcept { return detail::active; }

// Marks a real-time path for its lifetime (render thread, device callbacks):
// no allocation, no free, no blocking lock. Nests. In the server itself it
// costs one thread-local store; tests trap any rule broken inside it.
class RealtimeScope {
public:
    RealtimeScope() noexcept : outer_(detail::active) { detail::active = true; }
    ~RealtimeScope() { detail::active = outer_; }
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    bool outer_;
};

}  // namespace tavrosen::audio::realtime
