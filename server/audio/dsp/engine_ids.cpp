#include "audio/dsp/engine_ids.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

namespace tavrosen::audio::detail {

namespace {

std::atomic<std::uint64_t> g_id_counter{0};

std::mt19937_64& thread_rng() {
    // Seeded once per thread; the clock term keeps runs apart even where the
    // random device is deterministic.
    thread_local std::mt19937_64 rng([] {
        std::random_device device;
        const auto now = static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        return static_cast<std::uint64_t>(device()) ^ now;
    }());
    return rng;
}

}  // namespace

std::string gen_uuid_like() {
    const std::uint64_t r = thread_rng()();
    const std::uint64_t c = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    char text[34];
    std::snprintf(text, sizeof text, "%016llx-%016llx", static_cast<unsigned long long>(r),
                  static_cast<unsigned long long>(c));
    return std::string(text, 33);
}

}  // namespace tavrosen::audio::detail
