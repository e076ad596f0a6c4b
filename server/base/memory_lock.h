#pragma once

#include <cstdint>

namespace tavrosen::util {

// What locking the process's memory into RAM came to.
struct MemoryLock {
    enum class Outcome {
        Locked,      // every page, and every page mapped from now on, stays in RAM
        NotAllowed,  // a memlock limit and no privilege to pass it: nothing locked
        Failed,      // the system refused (error says why): nothing locked
        Unsuitable,  // a sanitizer build, whose shadow memory no machine could lock
    };
    Outcome outcome = Outcome::Unsuitable;
    int error = 0;                  // Failed: the errno of mlockall
    std::uint64_t limit_bytes = 0;  // NotAllowed: the memlock limit
};

// Locks the whole process into RAM (mlockall, current and future pages,
// each once first touched) so that a page swapped out under memory pressure
// never stalls a real-time thread, where the process may lock without bound:
// root (CAP_IPC_LOCK) or an unlimited memlock limit. Under a finite limit it
// locks nothing: once the locked pages reached the limit, every allocation
// after would fail. Call once, before the real-time threads start (their
// stacks' pages are locked as they are used). Never throws.
MemoryLock lock_process_memory() noexcept;

}  // namespace tavrosen::util
