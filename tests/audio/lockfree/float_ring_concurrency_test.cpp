/*
 * Stress-tests one FloatRing with two threads: a producer that numbers its frames from zero, and
 * the test thread, which checks those numbers directly in the regions it acquires. When the ring
 * is full or empty, the side that cannot proceed yields and retries.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {
namespace {

// Races a producer and a consumer over a small ring: every frame arrives
// once, in order, with both channels intact.
TEST(FloatRingConcurrency, ProducerAndConsumerSeeEveryFrameInOrder) {
    FloatRing ring;
    ring.init(2, 64);
    constexpr std::uint32_t kFrames = 200000;
    std::thread producer([&] {
        std::uint32_t next = 0;
        float block[2 * 17];
        while (next < kFrames) {
            const std::uint32_t n = std::min<std::uint32_t>(17, kFrames - next);
            for (std::uint32_t i = 0; i < n; ++i) {
                block[2 * i] = static_cast<float>(next + i);
                block[2 * i + 1] = -static_cast<float>(next + i);
            }
            const std::size_t written = ring.write(block, n);
            // A short write advances only by the frames accepted; the rest are rebuilt from next
            // on the following pass, so no number is skipped.
            next += static_cast<std::uint32_t>(written);
            if (written == 0) std::this_thread::yield();
        }
    });
    std::uint32_t expected = 0;
    // Mismatches collect in a flag because a fatal assertion in the loop would return while the
    // producer is still joinable, which terminates the program.
    bool in_order = true;
    while (expected < kFrames) {
        FloatRing::Region r = ring.acquire_read(23);
        if (r.frames == 0) {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < r.frames; ++i) {
            in_order = in_order && r.data[2 * i] == static_cast<float>(expected) &&
                       r.data[2 * i + 1] == -static_cast<float>(expected);
            ++expected;
        }
        ring.commit_read(r.frames);
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(ring.available_read(), 0u);
}

}  // namespace
}  // namespace tavrosen::audio
