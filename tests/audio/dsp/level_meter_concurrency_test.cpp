#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/dsp/level_meter.h"

namespace tavrosen::audio {
namespace {

// The feeder pushes blocks (one loud block among quiet ones) while a reader
// consumes the held maxima and a control thread flips the switches and
// reconfigures: the loud block's held peak must reach exactly one consuming
// read, and the quiet blocks' held peaks never exceed their level.
TEST(MeterRace, HeldMaximaAreNeitherLostNorInvented) {
    Meter meter;
    std::atomic<bool> done{false};
    std::atomic<int> loud_seen{0};
    std::atomic<int> invented{0};
    std::thread reader([&] {
        while (!done.load()) {
            const MeterSnapshot s = meter.snapshot_consume_max();
            if (s.peak_max_db > -1.0f) loud_seen.fetch_add(1);
            const bool known = s.peak_max_db == -120.0f || std::abs(s.peak_max_db + 12.041f) < 0.01f ||
                               s.peak_max_db == 0.0f;
            if (!known) invented.fetch_add(1);
            (void)meter.snapshot();
        }
    });
    std::thread control([&] {
        for (int i = 0; !done.load(); ++i) {
            meter.true_peak_enabled = (i % 2) == 0;
            meter.set_loudness_enabled((i % 3) == 0);
            meter.configure((i % 2) ? 44100 : 48000, 1.0f, 300.0f, 300.0f);
        }
    });
    const std::vector<float> quiet(256, 0.25f);
    const std::vector<float> loud(256, 1.0f);
    for (int block = 0; block < 20000; ++block) {
        const auto& b = block == 10000 ? loud : quiet;
        meter.push_block(b.data(), b.size());
    }
    done = true;
    reader.join();
    control.join();
    const MeterSnapshot last = meter.snapshot_consume_max();
    const int total = loud_seen.load() + (last.peak_max_db > -1.0f ? 1 : 0);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(invented.load(), 0);
}

}  // namespace
}  // namespace tavrosen::audio
