#include "base/memory_lock.h"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavrosen::util {
namespace {

[[maybe_unused]] bool may_lock_without_limit() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capget, &header, caps) == 0 &&
           (caps[CAP_TO_INDEX(CAP_IPC_LOCK)].effective & CAP_TO_MASK(CAP_IPC_LOCK)) != 0;
}

}  // namespace

MemoryLock lock_process_memory() noexcept {
    MemoryLock result;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return result;
#else
    rlimit limit{};
    if (!may_lock_without_limit() && ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        result.outcome = MemoryLock::Outcome::NotAllowed;
        result.limit_bytes = limit.rlim_cur;
        return result;
    }
    // On fault: a page is locked once it is first touched, not when mapped.
    // Otherwise every thread's whole 8 MiB stack and every reservation the
    // allocator makes became resident at once (an idle server took 438 MiB
    // instead of 40), and what a page touched once needs is only that it
    // never goes to swap.
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        result.outcome = MemoryLock::Outcome::Failed;
        result.error = errno;
        return result;
    }
    result.outcome = MemoryLock::Outcome::Locked;
    return result;
#endif
}

}  // namespace tavrosen::util
