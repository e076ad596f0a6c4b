#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"

namespace tavrosen::test {

// The log history. The logger's dump never blocks: while another thread is
// logging it gives a placeholder instead, so this asks again (for up to a
// few seconds). Header-only, for the benchmarks that borrow test clients.
inline std::string log_history() {
    std::string history = Logger::dump_history();
    for (int i = 0; i < 2000 && history.starts_with("(log history unavailable"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        history = Logger::dump_history();
    }
    return history;
}

}  // namespace tavrosen::test
