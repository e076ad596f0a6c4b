#pragma once

#include <chrono>
#include <thread>

namespace tavrosen::test {

// The one wait of the tests: polls pred until it holds or the timeout
// passes, and is true when it held. Timeouts are generous, so a loaded
// machine only makes a test slower. Polls every 2 ms for the first second,
// then every 10 ms, so that long waits (a server booting, a log line) stay
// light on a shared machine.
template <typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + timeout;
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return pred();
        std::this_thread::sleep_for(now - start < std::chrono::seconds(1) ? std::chrono::milliseconds(2)
                                                                           : std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tavrosen::test
