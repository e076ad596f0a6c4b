// Real-time scheduling of the calling thread: what it gets under an rtprio
// limit, and whether the threads it starts get it too.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/thread_priority.h"
#include "support/common_child_process.h"
#include "support/common_realtime.h"

namespace tavrosen::util {
namespace {

// Linux reports the reset-on-fork flag in the same value as the policy; without the mask, a thread
// that has the flag set would not compare equal to SCHED_FIFO.
int policy_of_calling_thread() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// An ordinary thread reports 0, so a failed query gives -1 to stay distinct from it.
int priority_of_calling_thread() {
    sched_param param{};
    return ::sched_getparam(0, &param) == 0 ? param.sched_priority : -1;
}

TEST(ThreadPriority, ARealTimeThreadsChildrenAreOrdinaryUnlessTheyInherit) {
    VEXOR_REQUIRE_REALTIME();
    struct Case {
        const char* name;
        RealtimeChildren children;
        int child_policy;
        int child_priority;
    };
    for (const Case& c : {Case{"ordinary", RealtimeChildren::Ordinary, SCHED_OTHER, 0},
                          Case{"inherit", RealtimeChildren::Inherit, SCHED_FIFO, 7}}) {
        int policy = -1, priority = -1, child_policy = -1, child_priority = -1;
        RealtimeGrant grant;
        // The outer thread takes the priority so that the test's own thread is never changed. The
        // inner one starts after the grant, so it shows what a child is given. Both are joined
        // before the results are read, which is what lets these be plain ints.
        std::thread([&] {
            grant = make_calling_thread_realtime(7, c.children);
            policy = policy_of_calling_thread();
            priority = priority_of_calling_thread();
            std::thread([&] {
                child_policy = policy_of_calling_thread();
                child_priority = priority_of_calling_thread();
            }).join();
        }).join();
        EXPECT_EQ(grant.priority, 7) << c.name;
        EXPECT_EQ(grant.error, 0) << c.name;
        EXPECT_EQ(policy, SCHED_FIFO) << c.name;
        EXPECT_EQ(priority, 7) << c.name;
        EXPECT_EQ(child_policy, c.child_policy) << c.name;
        EXPECT_EQ(child_priority, c.child_priority) << c.name;
    }
    // The caller of the test stays as it was.
    EXPECT_EQ(policy_of_calling_thread(), SCHED_OTHER);
}

TEST(ThreadPriority, AnRtprioLimitCapsThePriorityOrRefusesIt) {
    VEXOR_REQUIRE_REALTIME();
    struct Case {
        const char* name;
        rlim_t limit;
        int granted;  // 0: refused
    };
    // Priority 12 is asked for each time: a limit of 20 or 12 grants 12, a limit of 5 grants 5,
    // and a limit of 0 refuses.
    for (const Case& c : {Case{"above the priority asked", 20, 12}, Case{"at it", 12, 12},
                          Case{"below it: the limit", 5, 5}, Case{"none allowed", 0, 0}}) {
        // In a fork: neither the limit nor the lost privilege may stay.
        const int code = test::run_in_fork([&] {
            const rlimit limit{c.limit, c.limit};
            // Raising a hard limit takes a privilege this run may lack.
            if (::setrlimit(RLIMIT_RTPRIO, &limit) != 0) return errno == EPERM ? 20 : 10;
            // CAP_SYS_NICE lets a thread pass over the rtprio limit, so with it kept the limits of
            // 5 and 0 would have no effect.
            if (!test::drop_capability(CAP_SYS_NICE)) return 10;
            RealtimeGrant grant;
            // Started after the drop, because Linux keeps capabilities per thread and a new thread
            // takes its creator's.
            std::thread([&] { grant = make_calling_thread_realtime(12); }).join();
            if (grant.priority != c.granted) return 11;
            // EPERM has to come with a refusal and with nothing else: a priority lowered to the
            // limit is not reported as EPERM.
            if ((grant.priority == 0) != (grant.error == EPERM)) return 12;
            return 0;
        });
        if (code == 20) {
            std::printf("not tried here: %s (the rtprio limit cannot be raised)\n", c.name);
            std::fflush(stdout);
            continue;
        }
        EXPECT_EQ(code, 0) << c.name << " (10: set-up failed, 11: another priority, 12: another error)";
    }
}

}  // namespace
}  // namespace tavrosen::util
