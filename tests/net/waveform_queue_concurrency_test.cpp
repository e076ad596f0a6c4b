// Races producers on several threads against the queue's own thread and a
// stop: every push belongs to an accepted task, no uuid is pushed twice
// unless it was accepted twice, and nothing is pushed once stop returns.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meta/waveform.h"
#include "net/waveform_queue.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;

TEST(WaveformQueueRace, ProducersAgainstTheThreadAndAStop) {
    test::TempDir dir;
    const fs::path media = dir / "m.wav";
    test::write_text_file(media, "bytes");

    std::mutex mutex;
    std::map<std::string, int> pushed;
    std::atomic<bool> stopped{false};
    std::atomic<int> late_pushes{0};
    WaveformQueue queue([&](const nlohmann::json& patch) {
        if (stopped.load()) ++late_pushes;
        std::lock_guard<std::mutex> lock(mutex);
        ++pushed[patch["item_uuid"].get<std::string>()];
    });
    queue.set_analyser([](const fs::path&) {
        meta::Waveform w;
        w.ok = true;
        return w;
    });
    queue.start();

    constexpr int kProducers = 4;
    constexpr int kPerProducer = 300;
    std::vector<std::map<std::string, int>> accepted(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Half the uuids repeat, so merging races the thread's take.
                const std::string uuid = fmt::format("p{}-{}", p, i % 2 ? i : 0);
                if (queue.submit({media, uuid, {}, i % 3 == 0}) != WaveformQueue::Submitted::Stopped) ++accepted[p][uuid];
                if (i % 50 == 0) (void)queue.queued();
            }
        });
    }
    // Stop in the middle of the traffic.
    test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return pushed.size() >= 40;
        },
        std::chrono::seconds(20));
    queue.stop();
    stopped = true;
    for (auto& t : producers) t.join();

    EXPECT_EQ(late_pushes.load(), 0);
    EXPECT_TRUE(queue.queued().empty());
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [uuid, count] : pushed) {
        const int producer = std::stoi(uuid.substr(1, uuid.find('-') - 1));
        const auto it = accepted[producer].find(uuid);
        ASSERT_NE(it, accepted[producer].end()) << uuid;
        EXPECT_LE(count, it->second) << uuid;
    }
}

}  // namespace
}  // namespace tavrosen::net
