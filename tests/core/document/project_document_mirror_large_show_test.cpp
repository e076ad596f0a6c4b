// The background mirror over a 5000-item show: the pass meets every item,
// yet no hold of the state mutex may cover the show, so whoever needs the
// mutex while it runs (GO, the views, an edit) gets it within a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/document/project_document.h"
#include "core/ranked_mutex.h"
#include "support/audio_engine_null.h"
#include "support/common_temp_dir.h"
#include "support/core_document_fake.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kShowItems = 5000;

// As for the views of such a show: the address sanitizer makes every step
// several times slower and shares the machine with other sanitized tests,
// so there the ceiling is the sequencer's 50 ms tick.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kCeilingNs = 50'000'000;
#else
constexpr std::int64_t kCeilingNs = 10'000'000;
#endif

struct LargeShowCase {
    const char* name;
    // The media path of item n ("" for none) under the test's folder.
    std::string (*media)(const fs::path& dir, int n);
    const char* failure_code;  // what the pass records for every item
};

std::string no_media(const fs::path&, int) { return {}; }
std::string missing_file(const fs::path& dir, int n) { return (dir / test::numbered("gone-", n, ".wav")).string(); }

class LargeShowMirror : public ::testing::TestWithParam<LargeShowCase> {};

// Of each of three passes, the longest hold of the state mutex (by any
// thread) and the longest wait of a thread that takes it every 200 us
// while the pass runs; the best pass of the three must stay under the
// ceiling, so that one preemption on a busy machine does not fail it.
TEST_P(LargeShowMirror, NoHoldOfTheStateMutexCoversTheShow) {
    if (!lock_order::kChecked) GTEST_SKIP() << "hold times are recorded only in builds with VEXOR_LOCK_CHECKS";
    const LargeShowCase& c = GetParam();
    test::TempDir dir;
    std::vector<json> items;
    for (int n = 0; n < kShowItems; ++n) items.push_back(test::audio_item(test::numbered("item-", n), c.media(dir.path(), n)));
    const json document = test::show_document(items);

    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    std::int64_t best_hold = INT64_MAX, best_wait = INT64_MAX;
    for (int pass = 0; pass < 3; ++pass) {
        std::atomic<bool> running{true};
        std::atomic<std::int64_t> longest_wait{0};
        std::thread waiter([&] {
            while (running.load()) {
                const auto t0 = Clock::now();
                core::ShowData::Writing lock(lone.data);
                const std::int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                lock.unlock();
                if (waited > longest_wait.load()) longest_wait = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        lock_order::reset_hold_stats();
        ASSERT_TRUE(state.replace_full_document(document));
        state.join_background_mirror();
        const std::int64_t hold = lock_order::max_hold_ns(LockRank::State);
        running = false;
        waiter.join();
        std::printf("pass %d: longest state-mutex hold %.3f ms, longest wait %.3f ms\n", pass,
                    static_cast<double>(hold) / 1e6, static_cast<double>(longest_wait.load()) / 1e6);
        best_hold = std::min(best_hold, hold);
        best_wait = std::min(best_wait, longest_wait.load());

        const core::LoadFailureMap failures = lone.load_failures();
        ASSERT_EQ(failures.size(), static_cast<std::size_t>(kShowItems));
        EXPECT_EQ(failures.at("item-0").code, c.failure_code);
        EXPECT_EQ(failures.at("item-4999").code, c.failure_code);
        EXPECT_FALSE(state.is_audio_loading());
    }
    EXPECT_LE(best_hold, kCeilingNs);
    EXPECT_LE(best_wait, kCeilingNs);
}

INSTANTIATE_TEST_SUITE_P(Shows, LargeShowMirror,
                         ::testing::Values(LargeShowCase{"NoMediaPaths", no_media, "missing_media_path"},
                                           LargeShowCase{"FilesNotThere", missing_file, "decoder_init_failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrosen::core
