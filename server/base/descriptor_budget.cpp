#include "base/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace tavrosen::descriptors {

namespace {

std::atomic<std::uint64_t> g_media_limit{0};
std::atomic<std::uint64_t> g_media_open{0};

}  // namespace

Budget budget_for_limit(std::uint64_t limit) {
    Budget budget;
    budget.limit = limit;
    budget.reserve = std::min<std::uint64_t>(std::clamp<std::uint64_t>(limit / 4, 64, 1024), limit);
    budget.media = limit - budget.reserve;
    return budget;
}

Budget configure_from_process_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return Budget{};
    const Budget budget = budget_for_limit(lim.rlim_cur);
    // A limit too small to leave media any room still opens one file at a time.
    set_media_limit(std::max<std::uint64_t>(budget.media, 1));
    return budget;
}

void set_media_limit(std::uint64_t media) { g_media_limit.store(media, std::memory_order_relaxed); }

std::uint64_t media_limit() { return g_media_limit.load(std::memory_order_relaxed); }

std::uint64_t media_files_open() { return g_media_open.load(std::memory_order_relaxed); }

bool MediaFileSlot::acquire() {
    if (held_) return true;
    const std::uint64_t limit = g_media_limit.load(std::memory_order_relaxed);
    std::uint64_t open = g_media_open.load(std::memory_order_relaxed);
    do {
        if (limit != 0 && open >= limit) return false;
    } while (!g_media_open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    held_ = true;
    return true;
}

void MediaFileSlot::release() {
    if (!held_) return;
    g_media_open.fetch_sub(1, std::memory_order_relaxed);
    held_ = false;
}

}  // namespace tavrosen::descriptors
