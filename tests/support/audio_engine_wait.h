#pragma once

#include <chrono>
#include <thread>

namespace tavrosen::test {

// Polls pred every few milliseconds until it holds or the timeout passes;
// timeouts are generous so a loaded machine only makes a test slower.
template <typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tavrosen::test
