#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/lockfree/atomic_shared_ptr.h"
#include "audio/lockfree/seqlock_record.h"

namespace tavrosen::audio {
namespace {

struct Record {
    std::uint64_t a = 0;
    float b = 0.0f;
    std::int64_t c = 0;
};

// A writer publishes records whose fields all derive from one counter while
// a reader that never waits checks that it only ever sees whole records.
TEST(SeqlockRecordRace, ReaderNeverSeesAMixOfTwoWrites) {
    detail::SeqlockRecord<Record> record;
    std::atomic<bool> done{false};
    constexpr std::uint64_t kWrites = 200000;
    // On a busy machine the writer can finish before the reader first runs:
    // it goes on writing until the reader has taken a fair number of reads.
    std::atomic<std::uint64_t> reads_seen{0};
    std::uint64_t written = 0;
    std::thread writer([&] {
        std::uint64_t i = 0;
        while (i < kWrites || reads_seen.load(std::memory_order_relaxed) < 1000) {
            ++i;
            record.write(Record{i, static_cast<float>(i % 1000), -static_cast<std::int64_t>(i)});
        }
        written = i;
        done = true;
    });
    std::uint64_t taken = 0, last = 0, seq = 0;
    while (!done.load()) {
        Record r;
        if (!record.try_read(r, seq)) continue;
        ASSERT_EQ(r.b, static_cast<float>(r.a % 1000));
        ASSERT_EQ(r.c, -static_cast<std::int64_t>(r.a));
        ASSERT_GE(r.a, last);  // records never go back in time
        last = r.a;
        reads_seen.store(++taken, std::memory_order_relaxed);
    }
    writer.join();
    Record final_record;
    ASSERT_TRUE(record.try_read(final_record, seq));
    EXPECT_GE(written, kWrites);
    EXPECT_EQ(final_record.a, written);
    EXPECT_GT(taken, 0u);
}

// Snapshots replaced while a reader holds them stay alive and whole.
TEST(AtomicSharedPtrRace, ReadersKeepTheSnapshotTheyLoaded) {
    struct Snapshot {
        std::uint64_t value;
        std::uint64_t twice;
    };
    detail::AtomicSharedPtr<Snapshot> holder(std::make_shared<const Snapshot>(Snapshot{0, 0}));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; i <= 20000; ++i) {
            holder.store(std::make_shared<const Snapshot>(Snapshot{i, 2 * i}));
        }
        done = true;
    });
    std::uint64_t last = 0;
    while (!done.load()) {
        const std::shared_ptr<const Snapshot> s = holder.load();
        ASSERT_EQ(s->twice, 2 * s->value);
        ASSERT_GE(s->value, last);
        last = s->value;
    }
    writer.join();
    EXPECT_EQ(holder.load()->value, 20000u);
}

}  // namespace
}  // namespace tavrosen::audio
