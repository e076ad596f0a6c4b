#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "support/common_missing_tool.h"

namespace tavrosen::test {

// True when this process may put a thread under real-time scheduling (root,
// or an rtprio limit for the user). Asks on a thread of its own.
bool realtime_scheduling_allowed();

struct ThreadScheduling {
    pid_t tid = 0;
    int policy = 0;    // SCHED_OTHER, SCHED_FIFO, ... (without SCHED_RESET_ON_FORK)
    int priority = 0;  // the real-time priority, 0 for an ordinary thread
};
// The threads of a process (0: this one) by name (what `ps -L` shows), with
// their scheduling.
std::multimap<std::string, ThreadScheduling> threads_by_name(pid_t process = 0);

// The calling thread's capability (a CAP_ number of linux/capability.h).
bool has_capability(int capability);
// Takes the capability from the calling thread for good (effective,
// permitted and inheritable): what an ordinary user lacks. In a fork only.
bool drop_capability(int capability);

}  // namespace tavrosen::test

// Skips a test that needs real-time scheduling where the system refuses it;
// fails it under CI, which must allow it. Returns from the calling function.
#define VEXOR_REQUIRE_REALTIME()                                                              \
    do {                                                                                      \
        if (!::tavrosen::test::realtime_scheduling_allowed()) {                               \
            if (::tavrosen::test::missing_tool_fails()) {                                     \
                GTEST_FAIL() << "CI must allow real-time scheduling for this test";          \
            } else {                                                                          \
                GTEST_SKIP() << "this process may not use real-time scheduling";              \
            }                                                                                 \
        }                                                                                     \
    } while (0)
