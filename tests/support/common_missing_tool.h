#pragma once

#include <gtest/gtest.h>

namespace tavrosen::test {

// True under CI (CI set and neither empty, "0" nor "false"): there a test
// whose program is missing fails instead of skipping, so a run never passes
// with the real-device tests left out.
bool missing_tool_fails();

}  // namespace tavrosen::test

// Skips the test because a program it needs is missing; fails it under CI.
// Returns from the calling function, as GTEST_SKIP does.
#define VEXOR_SKIP_MISSING_TOOL(why)                                                 \
    do {                                                                             \
        if (::tavrosen::test::missing_tool_fails()) {                                \
            GTEST_FAIL() << (why) << " (CI must run this test: install it)";         \
        } else {                                                                     \
            GTEST_SKIP() << (why);                                                   \
        }                                                                            \
    } while (0)
