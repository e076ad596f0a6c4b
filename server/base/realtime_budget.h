#pragma once

#include <algorithm>
#include <chrono>

namespace tavrosen::util {

// Keeps a real-time thread that works in turns from taking its core away
// from everything else: over any stretch of time it works at most `share`
// of it, plus what it saved while idle, at most `share` × `window` (a token
// bucket). Ordinary threads on its core then keep the rest, however much
// work comes. One thread's own: not thread-safe.
class RealtimeBudget {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    RealtimeBudget(double share, Duration window)
        : share_(std::clamp(share, 0.01, 1.0)), burst_(to_ns(window) * share_), credit_(burst_) {}

    // After a turn that worked `worked` and ended at `now`: how long the
    // thread rests before its next turn (zero while within its share).
    Duration after_turn(Duration worked, TimePoint now) {
        // Saved while idle, up to the burst; while it works the thread earns
        // its share of the time and spends all of it.
        if (started_) credit_ = std::min(burst_, credit_ + std::max(0.0, to_ns(now - worked - last_)) * share_);
        started_ = true;
        last_ = now;
        credit_ -= to_ns(worked) * (1.0 - share_);
        if (credit_ >= 0.0) return Duration::zero();
        return Duration(static_cast<Duration::rep>(-credit_ / share_));
    }

private:
    static double to_ns(Duration d) { return static_cast<double>(d.count()); }

    double share_;
    double burst_;   // ns of work the thread may do at once
    double credit_;  // ns of work it may do now; negative: it owes rest
    TimePoint last_{};
    bool started_ = false;
};

}  // namespace tavrosen::util
