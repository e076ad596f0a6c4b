#include "base/thread_priority.h"

#include <sched.h>

namespace tavrosen::util {
namespace {

int ask_for_fifo(int priority, RealtimeChildren children) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    const int policy = children == RealtimeChildren::Ordinary ? SCHED_FIFO | SCHED_RESET_ON_FORK : SCHED_FIFO;
    // 0 names the calling thread, not the process.
    return ::sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
}

}  // namespace

RealtimeGrant make_calling_thread_realtime(int priority, RealtimeChildren children) noexcept {
    priority = std::clamp(priority, ::sched_get_priority_min(SCHED_FIFO), ::sched_get_priority_max(SCHED_FIFO));
    const int error = ask_for_fifo(priority, children);
    if (error == 0) return {priority, 0};
    // An unprivileged user may go as high as the rtprio limit says.
    rlimit limit{};
    if (error == EPERM && ::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(priority)) {
        const int capped = static_cast<int>(limit.rlim_cur);
        if (ask_for_fifo(capped, children) == 0) return {capped, 0};
    }
    return {0, error};
}

}  // namespace tavrosen::util
