#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrosen::util {

// How much nicer than the server the threads of long background analyses
// run: a waveform decode then takes only the processor time the network,
// edit and show threads leave, whatever the number of analyses queued.
inline constexpr int kBackgroundNiceness = 10;

// Makes the calling thread `increment` nicer than it is now (capped at
// the lowest priority). On Linux a nice value belongs to the thread, so
// the rest of the process keeps its own. Never throws; a refusal leaves
// the thread as it was.
inline void lower_calling_thread_priority(int increment) noexcept {
    if (increment <= 0) return;
    const id_t tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, tid, std::min(now + increment, 19));
}

}  // namespace tavrosen::util
