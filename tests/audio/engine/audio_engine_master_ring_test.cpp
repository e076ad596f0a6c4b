#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

constexpr std::int64_t kSecond = 1'000'000'000LL;

struct HostRow {
    const char* devices;
    // The longest a start waits for the clock master's next frames on the
    // bare stream: its host's wake-up (every callback back to back in it),
    // or a render block where a callback takes less.
    std::int64_t wait_ns;
};

// Hosts that take a block, half a block, two blocks, and four blocks back to
// back, alone and with a follower beside the master.
constexpr HostRow kHosts[] = {
    {"Main Out", 256 * kSecond / 48000},
    {"Main Out,period=128", 256 * kSecond / 48000},
    {"Main Out,period=512", 512 * kSecond / 48000},
    {"Main Out,burst=4", 1024 * kSecond / 48000},
    {"Main Out;Stage,ppm=150,burst=2", 256 * kSecond / 48000},
};

// The clock master's callback renders what it plays: between two callbacks
// its ring holds only the part of a block its host did not take yet. Every
// frame above that would be latency a GO waits behind. On the simulated
// clock, so no underrun comes from a loaded machine.
TEST(ClockMasterRing, HoldsLessThanABlockBetweenCallbacksWithoutUnderruns) {
    for (const HostRow& row : kHosts) {
        SCOPED_TRACE(row.devices);
        NullEngine e(row.devices, {}, test::NullClock::Simulated);
        std::mutex m;  // the watched device, read on the clock's thread
        const OutputDevice* watched = nullptr;
        std::uint32_t max_fill = 0;
        e.on_step = [&] {
            std::lock_guard lock(m);
            if (watched != nullptr) max_fill = std::max(max_fill, watched->ring_occupancy_frames.load());
        };
        ASSERT_TRUE(e->start());
        const DeviceId main = e->master_destination(0)->device;
        ASSERT_TRUE(e.wait_state(main, "running"));
        ASSERT_TRUE(e.wait_simulated_ns(kSecond));
        const DeviceInfo before = *e.info(main.str());
        ASSERT_TRUE(before.is_clock_master);
        {
            std::lock_guard lock(m);
            for (const auto& d : *e->snapshot_devices())
                if (d->id == main) watched = d.get();
        }
        ASSERT_TRUE(e.wait_simulated_ns(5 * kSecond));
        const DeviceInfo after = *e.info(main.str());
        {
            std::lock_guard lock(m);
            watched = nullptr;
        }
        EXPECT_EQ(after.underrun_count, before.underrun_count);
        EXPECT_LT(max_fill, 256u);
    }
}

// A cue played between two wake-ups of the clock master sounds in the next
// one, behind the limiter's look-ahead alone (5 ms), whatever the host takes
// per callback or per wake-up; a host that takes less than a block per
// callback first plays the rest of the block before.
TEST(ClockMasterRing, APlayedCueSoundsInTheMastersNextCallback) {
    test::TempDir dir;
    test::ToneSpec tone;
    tone.seconds = 2.0;
    tone.frequency_hz = 1000.0;
    tone.amplitude = 0.5;
    const auto path = test::make_tone(dir.path(), "tone.wav", tone);
    ASSERT_FALSE(path.empty());
    constexpr std::int64_t kLookAheadNs = 5'000'000;
    constexpr std::int64_t kSlackNs = 2 * kSecond / 48000;  // the tone's first sample is zero
    for (const HostRow& row : kHosts) {
        SCOPED_TRACE(row.devices);
        NullEngine e(row.devices, {}, test::NullClock::Simulated);
        std::atomic<AudioEngine*> live{nullptr};
        std::atomic<bool> go{false};
        std::atomic<std::int64_t> played_at{-1};
        std::shared_ptr<PlaybackItem> item;
        e.on_step = [&] {
            // On the clock's thread, right after a callback of some device.
            if (live.load() != nullptr && go.exchange(false)) {
                played_at.store(e.backend->simulated_time_ns());
                item->play();
            }
        };
        ASSERT_TRUE(e->start());
        const DeviceId main = e->master_destination(0)->device;
        ASSERT_TRUE(e.wait_state(main, "running"));
        const CueId cue = e->load_cue(path);
        ASSERT_FALSE(cue.empty());
        item = e->find_cue(cue);
        // Primed as a GO primes it: its head is in memory.
        ASSERT_TRUE(item->prime(1.0, 0.0));
        ASSERT_TRUE(test::wait_until([&] { return item->stats().buffered_blocks >= PlaybackItem::kReadAheadBlocks; }));
        ASSERT_TRUE(e.wait_simulated_ns(kSecond));
        auto tap = e.backend->capture("Main Out");
        tap->arm_first_sound();
        live.store(e.engine.get());
        go.store(true);
        ASSERT_TRUE(e.wait_simulated_ns(kSecond / 2));
        live.store(nullptr);
        ASSERT_GE(played_at.load(), 0);
        ASSERT_GE(tap->first_sound_time_ns(), 0);
        const std::int64_t waited = tap->first_sound_time_ns() - played_at.load();
        EXPECT_LE(waited, row.wait_ns + kLookAheadNs + kSlackNs) << waited / 1000 << " us";
    }
}

// A follower whose host stops calling back fills its ring: it overruns and
// resyncs alone, and the master plays every block on. Only a refill of the
// master's own host after an xrun waits for the followers.
TEST(ClockMasterRing, AFollowerThatStopsTakingBlocksDoesNotSilenceTheMaster) {
    NullEngine e("Main Out;Stage", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const DeviceId main = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(main, "running"));
    const DeviceId stage = e->open_device_matching("Stage", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(e.wait_state(stage, "running"));
    ASSERT_TRUE(e.wait_simulated_ns(kSecond));
    const DeviceInfo before = *e.info(main.str());
    const DeviceInfo stage_before = *e.info(stage.str());
    ASSERT_TRUE(before.is_clock_master);
    // Shorter than the watchdog's stall threshold: mastership stays.
    ASSERT_TRUE(e.backend->stall("Stage"));
    ASSERT_TRUE(e.wait_simulated_ns(kSecond / 2));
    ASSERT_TRUE(e.backend->resume("Stage"));
    ASSERT_TRUE(e.wait_simulated_ns(kSecond));
    const DeviceInfo after = *e.info(main.str());
    EXPECT_TRUE(after.is_clock_master);
    EXPECT_EQ(after.underrun_count, before.underrun_count);
    EXPECT_GT(e.info(stage.str())->overrun_count, stage_before.overrun_count);
    EXPECT_EQ(e->master_held_blocks(), 0u);
}

}  // namespace
}  // namespace tavrosen::audio
