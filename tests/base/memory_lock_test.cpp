// Locking the process into RAM: done where nothing bounds it, left alone
// under a memlock limit (past which every allocation would fail), and never
// tried in a sanitizer build.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/memory_lock.h"
#include "support/common_child_process.h"
#include "support/common_realtime.h"

namespace tavrosen::util {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

long locked_kib() { return status_kib("VmLck"); }

TEST(MemoryLock, LocksOnlyWhereNothingBoundsIt) {
    if (kSanitized) {
        EXPECT_EQ(test::run_in_fork([] {
                      return lock_process_memory().outcome == MemoryLock::Outcome::Unsuitable ? 0 : 1;
                  }),
                  0);
        return;
    }
    struct Case {
        const char* name;
        bool privileged;
        rlim_t limit;
        MemoryLock::Outcome outcome;
    };
    const Case cases[] = {
        {"privileged, under a limit", true, 64 * 1024, MemoryLock::Outcome::Locked},
        {"unprivileged, no limit", false, RLIM_INFINITY, MemoryLock::Outcome::Locked},
        {"unprivileged, under a limit", false, 64 * 1024, MemoryLock::Outcome::NotAllowed},
    };
    for (const Case& c : cases) {
        if (c.privileged && !test::has_capability(CAP_IPC_LOCK)) continue;  // an ordinary user's run has no such case
        // In a fork: the lock, the limit and the lost privilege stay there.
        const int code = test::run_in_fork([&] {
            const rlimit limit{c.limit, c.limit};
            // Raising a hard limit takes a privilege this run may lack.
            if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return errno == EPERM ? 20 : 10;
            if (!c.privileged && test::has_capability(CAP_IPC_LOCK) && !test::drop_capability(CAP_IPC_LOCK)) return 10;
            const MemoryLock lock = lock_process_memory();
            if (lock.outcome != c.outcome) return 11;
            if (c.outcome == MemoryLock::Outcome::NotAllowed && lock.limit_bytes != c.limit) return 12;
            const long kib = locked_kib();
            if ((c.outcome == MemoryLock::Outcome::Locked) != (kib > 1024)) return 13;
            return 0;
        });
        if (code == 20) {
            std::printf("not tried here: %s (the memlock limit cannot be raised)\n", c.name);
            std::fflush(stdout);
            continue;
        }
        EXPECT_EQ(code, 0) << c.name
                           << " (10: set-up failed, 11: another outcome, 12: another limit, 13: locked otherwise)";
    }
}

// Locked pages are the ones touched: a mapping made after the lock (a
// thread's stack, an allocator's reservation) takes no RAM until used, and
// what is used stays.
TEST(MemoryLock, LeavesUntouchedMappingsOutOfRam) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer build never locks";
    const int code = test::run_in_fork([] {
        if (lock_process_memory().outcome != MemoryLock::Outcome::Locked) return 20;
        constexpr std::size_t kBytes = 64u << 20;
        const long rss_before = status_kib("VmRSS");
        void* map = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return 10;
        if (status_kib("VmRSS") - rss_before > 8 * 1024) return 11;
        static_cast<volatile char*>(map)[0] = 1;
        static_cast<volatile char*>(map)[kBytes - 1] = 1;
        const long touched = status_kib("VmRSS") - rss_before;
        return touched > 8 * 1024 ? 12 : 0;
    });
    if (code == 20) GTEST_SKIP() << "this run may not lock its memory";
    EXPECT_EQ(code, 0) << "10: no mapping, 11: the untouched mapping became resident, 12: touching two pages took more";
}

}  // namespace
}  // namespace tavrosen::util
