// Test builds only: replaces the global allocation functions and
// pthread_mutex_lock so that any allocation, free or blocking lock made
// inside a RealtimeScope (render thread, device callbacks, meters, limiter,
// clock adapter) ends the test program with a message and a backtrace.
// Linked as an object into the audio tests; forwards to malloc and free so
// that the sanitizers still see every allocation.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/lockfree/realtime_scope.h"

namespace {

using tavrosen::audio::realtime::active;

[[noreturn]] void trap(const char* what) {
    // Nothing here may allocate: write(2) and a backtrace into a fixed buffer.
    static const char prefix[] = "\nreal-time rule broken: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, "\n", 1);
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, n, 2);
    std::abort();
}

void* allocate(std::size_t size) {
    if (active()) trap("allocation on a real-time path");
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (active()) trap("allocation on a real-time path");
    void* p = nullptr;
    const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (::posix_memalign(&p, a, size != 0 ? size : 1) != 0) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (active()) trap("free on a real-time path");
    std::free(p);
}

#if !defined(__SANITIZE_THREAD__)
using MutexLock = int (*)(pthread_mutex_t*);
std::atomic<MutexLock> real_lock{nullptr};

// No function-local static: its guard must not lock.
MutexLock real_mutex_lock() {
    MutexLock f = real_lock.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<MutexLock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        real_lock.store(f, std::memory_order_release);
    }
    return f;
}

// backtrace loads its unwinder on first use, which allocates: do it now.
[[maybe_unused]] const bool warmed_up = [] {
    void* frames[4];
    ::backtrace(frames, 4);
    return real_mutex_lock() != nullptr;
}();
#endif

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return operator new(size, align, tag);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#if !defined(__SANITIZE_THREAD__)
// A try-lock never blocks and stays allowed. (Under ThreadSanitizer the lock
// is left to its own interceptor.)
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (active()) trap("blocking lock on a real-time path");
    return real_mutex_lock()(mutex);
}
#endif
