// The waveform queue on its own: merging, stopping with work queued, a
// task's exceptions, and the cache folder and file it must not be led
// astray by. The analysis is replaced by a fake, so no media is decoded.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "meta/waveform.h"
#include "net/waveform_queue.h"
#include "support/audio_fake_media.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Submitted = WaveformQueue::Submitted;

// Two channels of 16 buckets agree with source_channels and bucket_count, so the result is
// complete enough to be written out as a cache file, which the link test reads back and parses.
meta::Waveform fake_waveform() {
    meta::Waveform w;
    w.channels.resize(2);
    for (auto& c : w.channels) {
        c.peak.assign(16, 0.5f);
        c.rms.assign(16, 0.25f);
    }
    w.bucket_count = 16;
    w.duration_ms = 1234;
    w.sample_rate = 48000;
    w.source_channels = 2;
    w.integrated_lufs = -20.5;
    w.true_peak_dbtp = -1.25;
    w.ok = true;
    return w;
}

// Records every push in order.
struct Pushes {
    // Guards list, because pushes arrive on the queue's thread while the test thread takes
    // snapshots.
    std::mutex mutex;
    std::vector<json> list;

    // The returned callable holds a bare pointer to this object, so a queue must not outlive it.
    // In the fixture, pushes is a member and every queue is local to a test body, so the queue
    // goes first.
    WaveformQueue::Publisher publisher() {
        return [this](const json& patch) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(patch);
        };
    }
    std::vector<json> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // Takes a fresh snapshot on each poll, so the lock is not held between polls and pushes can
    // get in. It waits for at least n; a surplus push is caught only by the exact size checks the
    // tests make afterwards.
    bool wait_count(std::size_t n) {
        return test::wait_until([&] { return snapshot().size() >= n; }, 20s);
    }
};

class WaveformQueueTest : public ::testing::Test {
protected:
    // The bytes are no real audio, which is enough because the analyser is replaced. Tests that
    // never start their queue pass paths with no file behind them.
    fs::path media(const std::string& name) {
        const fs::path path = dir / name;
        test::write_text_file(path, "media bytes");
        return path;
    }

    test::TempDir dir;
    Pushes pushes;
};

TEST_F(WaveformQueueTest, ARepeatedRequestRaisesForceOfTheWaitingTaskInsteadOfQueueingAgain) {
    WaveformQueue queue(pushes.publisher());  // not started: tasks stay queued
    const fs::path a = dir / "a.wav";
    const fs::path b = dir / "b.wav";
    // Tasks merge on media path and item uuid together. The three requests for a.wav and "item"
    // become one task, while b.wav with "item" and a.wav with "other" each stay separate, so five
    // submits leave three tasks.
    ASSERT_EQ(queue.submit({a, "item", dir / "first", false}), Submitted::Queued);
    ASSERT_EQ(queue.submit({a, "item", dir / "second", true}), Submitted::Merged);
    ASSERT_EQ(queue.submit({a, "item", dir / "third", false}), Submitted::Merged);
    ASSERT_EQ(queue.submit({b, "item", {}, false}), Submitted::Queued);
    ASSERT_EQ(queue.submit({a, "other", {}, false}), Submitted::Queued);

    const std::vector<WaveformTask> tasks = queue.queued();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].media_path, a);
    EXPECT_EQ(tasks[0].item_uuid, "item");
    EXPECT_TRUE(tasks[0].force) << "force is or-ed, never cleared by a later request";
    EXPECT_EQ(tasks[0].cache_dir, dir / "first") << "the merged task keeps its own cache folder";
    EXPECT_EQ(tasks[1].media_path, b);
    EXPECT_EQ(tasks[2].item_uuid, "other");

    // Stop has to work on a queue that was never started too: it returns, empties the list and
    // refuses what comes later.
    queue.stop();
    EXPECT_TRUE(queue.queued().empty());
    EXPECT_EQ(queue.submit({a, "late", {}, false}), Submitted::Stopped);
    EXPECT_TRUE(queue.queued().empty());
    EXPECT_TRUE(pushes.snapshot().empty());
}

// A client that asks for more analyses than any show needs is told to come
// back; a repeat of a waiting task still merges.
TEST_F(WaveformQueueTest, HoldsAtMostItsBoundOfWaitingTasks) {
    WaveformQueue queue(pushes.publisher());  // not started: tasks stay queued
    const fs::path a = dir / "a.wav";
    for (std::size_t i = 0; i < WaveformQueue::kMaxQueued; ++i) {
        ASSERT_EQ(queue.submit({a, "item-" + std::to_string(i), {}, false}), Submitted::Queued);
    }
    EXPECT_EQ(queue.submit({a, "one-more", {}, false}), Submitted::Full);
    // A merge adds no entry, so a full queue can still take it. Only a request with a new key is
    // turned away.
    EXPECT_EQ(queue.submit({a, "item-7", {}, true}), Submitted::Merged);
    EXPECT_EQ(queue.queued().size(), WaveformQueue::kMaxQueued);
}

TEST_F(WaveformQueueTest, StopDropsFiveQueuedTasksWithoutPushesAfterTheRunningOneEnds) {
    WaveformQueue queue(pushes.publisher());
    test::FakeGate gate;
    std::atomic<int> analysed{0};
    queue.set_analyser([&](const fs::path&) {
        // Counted before the gate, so a dropped task that still reached the analyser would show in
        // the final count even if it never got further.
        ++analysed;
        gate.pass();
        return fake_waveform();
    });
    queue.start();
    const fs::path file = media("m.wav");
    ASSERT_EQ(queue.submit({file, "running", {}, false}), Submitted::Queued);
    // Once the analyser has been entered, the "running" task has left the waiting list. Without
    // this wait the size check below could see six tasks instead of five.
    gate.wait_until_entered();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(queue.submit({file, "queued-" + std::to_string(i), {}, false}), Submitted::Queued);
    }
    ASSERT_EQ(queue.queued().size(), 5u);

    // Stop blocks until the running analysis ends, and only this thread opens the gate, so calling
    // it here directly would deadlock.
    std::thread stopper([&] { queue.stop(); });
    // Stop has taken effect once producers are refused; the running task
    // still holds the thread, so the join is waiting for it.
    ASSERT_TRUE(
        test::wait_until([&] { return queue.submit({file, "refused", {}, false}) == Submitted::Stopped; }, 20s));
    // A probe sent before the stop took hold may itself have been queued as "refused"; it has to
    // be gone along with the five.
    EXPECT_TRUE(queue.queued().empty());
    EXPECT_TRUE(pushes.snapshot().empty());
    gate.open();
    stopper.join();

    const std::vector<json> list = pushes.snapshot();
    // Stop drops waiting tasks only. The one already being analysed still finishes and publishes,
    // and the join above means that its push is in the list by now.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["op"], "waveform_ready");
    EXPECT_EQ(list[0]["item_uuid"], "running");
    EXPECT_EQ(analysed.load(), 1);
}

TEST_F(WaveformQueueTest, ATaskThatThrowsIsSkippedWithoutPushAndTheThreadGoesOn) {
    WaveformQueue queue(pushes.publisher());
    queue.set_analyser([](const fs::path& path) -> meta::Waveform {
        if (path.filename() == "std.wav") throw std::runtime_error("decoder exploded");
        // An int is not derived from std::exception, so this one gets past a handler for standard
        // exceptions and needs the catch-all that logs "unknown exception".
        if (path.filename() == "other.wav") throw 42;
        return fake_waveform();
    });
    queue.start();
    ASSERT_EQ(queue.submit({media("std.wav"), "one", {}, false}), Submitted::Queued);
    ASSERT_EQ(queue.submit({media("other.wav"), "two", {}, false}), Submitted::Queued);
    ASSERT_EQ(queue.submit({media("fine.wav"), "three", {}, false}), Submitted::Queued);
    ASSERT_TRUE(pushes.wait_count(1));
    queue.stop();

    const std::vector<json> list = pushes.snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["item_uuid"], "three");
    EXPECT_TRUE(test::log_contains("waveform_worker: unhandled exception (skipping task): decoder exploded"));
    EXPECT_TRUE(test::log_contains("waveform_worker: unknown exception (skipping task)."));
}

TEST_F(WaveformQueueTest, TheCacheIsNeverWrittenThroughALinkAndAnUnusableFolderStillPushes) {
    WaveformQueue queue(pushes.publisher());
    queue.set_analyser([](const fs::path&) { return fake_waveform(); });
    queue.start();
    const fs::path file = media("m.wav");

    // A cache file that is a link to a file elsewhere: the link is
    // replaced by a regular file; its target keeps its bytes.
    const fs::path good = dir / "project/waveforms";
    fs::create_directories(good);
    test::write_text_file(dir / "victim.txt", "precious");
    // The cache file is named after the item uuid plus ".json", so this link sits exactly where
    // the task for item "linked" will write.
    fs::create_symlink(dir / "victim.txt", good / "linked.json");

    // A "waveforms" folder that is a link: nothing is written through it.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir / "linked-project");
    // The target folder exists, so a write that followed the link would succeed and leave a file
    // in elsewhere, where the check at the end would find it.
    fs::create_directory_symlink(elsewhere, dir / "linked-project/waveforms");

    // A folder that cannot be made: its parent is a regular file.
    test::write_text_file(dir / "plain-file", "x");

    struct Case {
        const char* name;
        std::string item;
        fs::path cache_dir;
        const char* warning;  // empty: the cache was written
    };
    const Case cases[] = {
        {"cache file is a link", "linked", good, ""},
        {"folder is a link", "via-link", dir / "linked-project/waveforms", "symbolic link"},
        {"folder cannot be created", "no-folder", dir / "plain-file/waveforms", "failed to save waveform cache"},
    };
    std::size_t expected_pushes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string warn_line = "waveform_worker: failed to save waveform cache for '" + c.item + "'";
        // The check is on the difference, so a matching line already in the log does not matter.
        const std::size_t warns_before = test::log_count(warn_line);
        ASSERT_EQ(queue.submit({file, c.item, c.cache_dir, false}), Submitted::Queued);
        // Waiting for each push before the next submit keeps one task in flight, so the last push
        // belongs to this case. The log is read right afterwards, which relies on the save, and
        // its warning, coming before the push.
        ASSERT_TRUE(pushes.wait_count(++expected_pushes));
        const json last = pushes.snapshot().back();
        EXPECT_EQ(last["op"], "waveform_ready");
        EXPECT_EQ(last["item_uuid"], c.item);
        // Looks at the first character: an empty string starts with its terminator, which is
        // false.
        if (*c.warning) {
            EXPECT_EQ(test::log_count(warn_line), warns_before + 1);
            EXPECT_TRUE(test::log_contains(c.warning));
        } else {
            EXPECT_EQ(test::log_count(warn_line), warns_before);
        }
    }
    queue.stop();

    EXPECT_EQ(test::read_text_file(dir / "victim.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(good / "linked.json")));
    EXPECT_TRUE(json::parse(test::read_text_file(good / "linked.json")).contains("channels"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Only finished cache files remain: no temporary sibling is left over.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(good)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"linked.json"});
}

TEST(WaveformCacheName, OnlyOnePlainComponentNamesACacheFile) {
    struct Case {
        std::string uuid;
        bool plain;
    };
    // Only the exact names "." and ".." are refused for their dots; ".hidden" and "a.b" pass. The
    // last uuid is built with an explicit length of 3, because a bare literal would end at the NUL
    // and become the acceptable name "a".
    const Case cases[] = {
        {"3f2a-item", true}, {".hidden", true}, {"a.b", true},     {"", false},        {".", false},
        {"..", false},       {"a/b", false},    {"../x", false},   {"a\\b", false},    {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_plain_cache_name(c.uuid), c.plain) << c.uuid;
}

}  // namespace
}  // namespace tavrosen::net
