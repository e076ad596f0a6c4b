/*
 * Divides the process's soft open-file limit into a reserve and a media part, and counts open
 * media files against that part. configure_from_process_limit() measures what is already open,
 * works out the split and stores the media bound; MediaFileSlot objects then raise and lower one
 * shared counter. Bound and counter are relaxed atomics, since they publish no other data.
 */
#include "base/descriptor_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tavrosen::descriptors {

namespace {

std::atomic<std::uint64_t> g_media_limit{0};
std::atomic<std::uint64_t> g_media_open{0};

// Without /proc: the descriptors below this that are open.
constexpr int kProbedDescriptors = 4096;

std::uint64_t open_descriptors() {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::uint64_t count = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
        }
        ::closedir(dir);
        // opendir() holds a descriptor while the folder is read, so the listing includes it.
        return count > 0 ? count - 1 : 0;  // the listing's own descriptor
    }
    std::uint64_t count = 0;
    for (int fd = 0; fd < kProbedDescriptors; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

}  // namespace

Budget budget_for_limit(std::uint64_t limit, std::uint64_t own, std::uint64_t connections) {
    Budget budget;
    budget.limit = limit;
    budget.own = own;
    budget.connections = connections;
    budget.margin = kServerFileMargin;
    // With limit 1024, own 30 and connections 100 the reserve is 194 and media 830. With limit 128
    // the reserve is cut to 128 and media is 0, so the unsigned subtraction below cannot wrap.
    budget.reserve = std::min(limit, own + connections + kServerFileMargin);
    budget.media = limit - budget.reserve;
    return budget;
}

std::uint64_t own_descriptors() {
    const std::uint64_t open = open_descriptors();
    const std::uint64_t media = media_files_open();
    // The two counts are taken at different moments, so media can exceed open; the result then
    // stays at 0.
    return open > media ? open - media : 0;
}

Budget configure_from_process_limit(std::uint64_t connections) {
    rlimit lim{};
    // With no finite limit to divide, the media bound keeps its earlier value.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return Budget{};
    const Budget budget = budget_for_limit(lim.rlim_cur, own_descriptors(), connections);
    // A limit too small to leave media any room still opens one file at a time.
    set_media_limit(std::max<std::uint64_t>(budget.media, 1));
    return budget;
}

void set_media_limit(std::uint64_t media) { g_media_limit.store(media, std::memory_order_relaxed); }

std::uint64_t media_limit() { return g_media_limit.load(std::memory_order_relaxed); }

std::uint64_t media_files_open() { return g_media_open.load(std::memory_order_relaxed); }

bool MediaFileSlot::acquire() {
    // A slot counts once however often it is acquired.
    if (held_) return true;
    const std::uint64_t limit = g_media_limit.load(std::memory_order_relaxed);
    std::uint64_t open = g_media_open.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads open, so the bound is tested again: of two threads racing at 9
        // of 10, one gets the slot and the other sees 10.
        if (limit != 0 && open >= limit) return false;
    } while (!g_media_open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    held_ = true;
    return true;
}

void MediaFileSlot::release() {
    // Lets the destructor follow an explicit release() without lowering the counter twice.
    if (!held_) return;
    g_media_open.fetch_sub(1, std::memory_order_relaxed);
    held_ = false;
}

}  // namespace tavrosen::descriptors
