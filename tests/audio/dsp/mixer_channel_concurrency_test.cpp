#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/dsp/mixer_channel.h"

namespace tavrosen::audio {
namespace {

// Races short fades ending on the render thread against gain changes from a
// control thread: after each change has had time to land, the render thread
// must be applying that gain, never the target of the fade it cancelled.
TEST(MixerChannelRace, GainSetDuringFadeEndSurvives) {
    MixerChannel channel(MixerChannelId("mix"), "race");
    channel.configure(48000, 256);
    std::atomic<bool> done{false};
    // Sequentially consistent, as the channel's gain word: only then does
    // "blocks begun after the set returned" order the set before those blocks.
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<float> applied{1.0f};
    std::thread render([&] {
        while (!done.load(std::memory_order_relaxed)) {
            channel.advance(256);
            applied.store(channel.peek_gain_linear(), std::memory_order_relaxed);
            blocks.fetch_add(1);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        channel.begin_fade(-40.0f, 6.0f);  // 288 frames: ends on the second block
        const std::uint64_t start = blocks.load();
        while (blocks.load() < start + (i % 3)) std::this_thread::yield();
        const float db = -1.0f - static_cast<float>(i % 10);
        channel.set_gain_db(db);
        const std::uint64_t after = blocks.load();
        while (blocks.load() < after + 3) std::this_thread::yield();
        if (std::fabs(applied.load(std::memory_order_relaxed) - std::pow(10.0f, db * 0.05f)) > 1e-6f) {
            ++wrong;
        }
    }
    done = true;
    render.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tavrosen::audio
