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

// The real-time (SCHED_FIFO) priorities of the server's own threads, the
// most urgent first. All stay below the kernel's interrupt threads and the
// audio servers' (JACK and PipeWire run at 20 and up), so the server never
// starves the sound system it plays through; any of them preempts every
// ordinary thread of the machine.
//
// The device callbacks, and the PulseAudio plugin's thread that carries
// their buffers: a device's deadline comes every period, and the clock
// master's callback renders the mix.
inline constexpr int kCallbackPriority = 12;
// The render thread: it stands in for a stalled clock master's callback.
inline constexpr int kRenderPriority = 10;
// The decode thread: it keeps the read-ahead of every sounding cue full,
// 16 blocks (85 ms) ahead of the callbacks, so it can wait behind any of
// them but never behind ordinary work.
inline constexpr int kDecodePriority = 1;

// The work a sounding cue's read-ahead waits on off the decode thread (its
// next loop start made ready, the next entry of a playlist opened) runs
// this much less nice than ordinary threads, where the system allows it:
// ahead of the machine's other work, yet not real-time, since one such job
// may decode for seconds (a late loop start in a MIDI file) and nothing
// could bound it.
inline constexpr int kReadAheadHelperNiceness = -10;

// What a request for real-time scheduling got.
struct RealtimeGrant {
    int priority = 0;  // the SCHED_FIFO priority the thread runs at; 0: refused
    int error = 0;     // the errno of the refusal, else 0
};

// Whether the threads that a real-time thread starts are real-time too.
enum class RealtimeChildren {
    // They start at ordinary priority, as every other thread does: a
    // real-time thread that hands work to a pool must not make the pool
    // real-time.
    Ordinary,
    // They take its scheduling (a library's helper thread that must keep up
    // with it).
    Inherit,
};

// Puts the calling thread under SCHED_FIFO at `priority` (root, or an
// rtprio limit for the user); where the limit allows less, at the limit.
// Never throws; a refusal leaves the thread as it was.
RealtimeGrant make_calling_thread_realtime(int priority,
                                           RealtimeChildren children = RealtimeChildren::Ordinary) noexcept;

}  // namespace tavrosen::util
