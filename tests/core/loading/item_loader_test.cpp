#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loading/item_loader.h"
#include "support/common_wait.h"

namespace tavrosen::core {
namespace {

// A loader whose loads record their item and wait while the gate is shut.
struct GatedLoader {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> ran;
    int entered = 0;
    ItemLoader loader;

    GatedLoader() {
        loader.start([this](const LoadRequest& request) {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            ran.push_back(request.item_uuid);
        });
    }
    void queue(const std::string& uuid) { loader.queue(LoadRequest{uuid, audio::CueId(uuid + "-cue"), uuid + ".wav"}); }
    void wait_entered(int n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; }));
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::vector<std::string> loads_run() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

TEST(ItemLoaderAlone, RunsLoadsInOrderAndCountsEachLoadOfAnItem) {
    GatedLoader gated;
    gated.queue("A");
    gated.wait_entered(1);
    gated.queue("A");
    gated.queue("B");
    // Two loads of A (one running, one queued) and one of B: two items.
    EXPECT_TRUE(gated.loader.pending("A"));
    EXPECT_TRUE(gated.loader.pending("B"));
    EXPECT_FALSE(gated.loader.pending("C"));
    EXPECT_EQ(gated.loader.pending_items(), 2u);
    gated.open_gate();
    ASSERT_TRUE(test::wait_until([&] { return gated.loader.pending_items() == 0; }));
    EXPECT_EQ(gated.loads_run(), (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_FALSE(gated.loader.stop_requested());
}

// A reset drops what is queued and waits for the running load alone.
TEST(ItemLoaderAlone, DroppingTheQueueWaitsForTheRunningLoadOnly) {
    GatedLoader gated;
    gated.queue("A");
    gated.wait_entered(1);
    gated.queue("B");
    gated.queue("A");
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    EXPECT_FALSE(gated.loader.drop_queue_and_wait(soon));  // A still runs
    EXPECT_FALSE(gated.loader.pending("B"));
    EXPECT_TRUE(gated.loader.pending("A"));
    std::thread opener([&] { gated.open_gate(); });
    EXPECT_TRUE(gated.loader.drop_queue_and_wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    opener.join();
    EXPECT_EQ(gated.loads_run(), std::vector<std::string>{"A"});
    EXPECT_EQ(gated.loader.pending_items(), 0u);
}

// Stop waits for the running load, then drops the queue without running it.
TEST(ItemLoaderAlone, StopEndsAfterTheRunningLoadAndDropsTheRest) {
    GatedLoader gated;
    gated.queue("A");
    gated.wait_entered(1);
    gated.queue("B");
    std::thread stopper([&] { gated.loader.stop(); });
    ASSERT_TRUE(test::wait_until([&] { return gated.loader.stop_requested(); }));
    gated.open_gate();
    stopper.join();
    EXPECT_EQ(gated.loads_run(), std::vector<std::string>{"A"});
    EXPECT_EQ(gated.loader.pending_items(), 0u);
    // Queued after the stop: counted, never run.
    gated.queue("C");
    gated.loader.stop();
    EXPECT_EQ(gated.loads_run(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace tavrosen::core
