/*
 * Answers from the kernel what threads may do and how they are scheduled. Real-time permission is
 * found by trying it on a throwaway thread, thread lists come from /proc, and capabilities go
 * through the raw capget and capset calls, which act on the calling thread alone.
 */
#include "support/common_realtime.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/thread_priority.h"

namespace tavrosen::test {
namespace {

struct Capabilities {
    // Pid 0 means the calling thread. Version 3 spreads the capability bits over two 32-bit
    // elements, hence the array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

}  // namespace

bool realtime_scheduling_allowed() {
    bool allowed = false;
    // The raised priority ends with this thread, so the caller's own scheduling stays as it was;
    // the join makes the result readable.
    std::thread([&] { allowed = util::make_calling_thread_realtime(1).priority > 0; }).join();
    return allowed;
}

std::multimap<std::string, ThreadScheduling> threads_by_name(pid_t process) {
    std::multimap<std::string, ThreadScheduling> out;
    const std::string tasks = process == 0 ? "/proc/self/task" : "/proc/" + std::to_string(process) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        ThreadScheduling s;
        s.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const int policy = ::sched_getscheduler(s.tid);
        sched_param param{};
        if (policy < 0 || ::sched_getparam(s.tid, &param) != 0) continue;  // ended meanwhile
        // The kernel reports the reset flag mixed into the policy, so a flagged SCHED_FIFO thread
        // would not compare equal to SCHED_FIFO without the mask.
        s.policy = policy & ~SCHED_RESET_ON_FORK;
        s.priority = param.sched_priority;
        out.emplace(name, s);
    }
    return out;
}

bool has_capability(int capability) {
    Capabilities caps;
    return ::syscall(SYS_capget, &caps.header, caps.data) == 0 &&
           (caps.data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

bool drop_capability(int capability) {
    Capabilities caps;
    // capset replaces whole sets, so the current ones are read first and edited.
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return false;
    for (auto& d : caps.data) {
        d.effective &= ~CAP_TO_MASK(capability);
        d.permitted &= ~CAP_TO_MASK(capability);
        d.inheritable &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

}  // namespace tavrosen::test
