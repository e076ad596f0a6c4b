/*
 * Single-threaded checks of FloatRing's frame accounting: how regions split at the wrap, how a
 * full ring cuts a write short, and what a ring gives before init. The wrap test commits each
 * write region before acquiring the next, as the commit is what moves the write position on.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

TEST(FloatRing, RegionsStayContiguousAcrossTheWrap) {
    FloatRing ring;
    ring.init(2, 8);
    std::vector<float> frames(2 * 6);
    std::iota(frames.begin(), frames.end(), 0.0f);
    ASSERT_EQ(ring.write(frames.data(), 6), 6u);
    std::vector<float> out(2 * 4);
    ASSERT_EQ(ring.read(out.data(), 4), 4u);
    // Samples are interleaved, so index 7 is frame 3, channel 1, the last sample read.
    EXPECT_EQ(out[7], 7.0f);

    // Write position 6 of 8: the free space is 2 frames to the end plus 4 from the start.
    FloatRing::Region first = ring.acquire_write(5);
    EXPECT_EQ(first.frames, 2u);
    ring.commit_write(first.frames);
    FloatRing::Region second = ring.acquire_write(3);
    // All 3 fit in the 4 frames free at the start; 2 unread + 2 + 3 makes the 7 below.
    EXPECT_EQ(second.frames, 3u);
    ring.commit_write(second.frames);
    EXPECT_EQ(ring.available_read(), 7u);
    EXPECT_EQ(ring.available_write(), 1u);

    FloatRing::Region read_first = ring.acquire_read(100);
    EXPECT_EQ(read_first.frames, 4u);  // frames 4..7 before the wrap
    EXPECT_EQ(read_first.data[0], 8.0f);  // frame 4, channel 0
}

TEST(FloatRing, WriteStopsAtCapacityAndResetEmpties) {
    FloatRing ring;
    ring.init(1, 4);
    const std::vector<float> six(6, 1.0f);
    // Only 4 of the 6 frames fit, and the return value reports the short write.
    EXPECT_EQ(ring.write(six.data(), 6), 4u);
    EXPECT_EQ(ring.acquire_write(1).frames, 0u);
    ring.reset();
    EXPECT_EQ(ring.available_read(), 0u);
    EXPECT_EQ(ring.available_write(), 4u);
    std::vector<float> out(4);
    EXPECT_EQ(ring.read(out.data(), 4), 0u);
}

TEST(FloatRing, UninitialisedRingGivesEmptyRegions) {
    FloatRing ring;
    EXPECT_FALSE(ring.valid());
    EXPECT_EQ(ring.acquire_write(16).frames, 0u);
    EXPECT_EQ(ring.acquire_read(16).frames, 0u);
}

}  // namespace
}  // namespace tavrosen::audio
