// The meter computed with its channels side by side reads what the meter
// read before, block by block (the old meter is kept in reference_meter.h),
// and a batch of meters reads exactly what each meter reads on its own.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/dsp/level_meter.h"
#include "audio/dsp/meter_ballistics.h"
#include "audio/dsp/reference_meter.h"
#include "support/audio_signals.h"

namespace tavrosen::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

double amplitude_of(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// One channel built from sections of a sine, each at its own level.
struct Section {
    double seconds;
    double dbfs;
};
std::vector<float> tone_sections(double hz, const std::vector<Section>& sections) {
    std::vector<float> out;
    for (const Section& s : sections) {
        const auto part = test::sine(hz, amplitude_of(s.dbfs), kRate, static_cast<std::uint64_t>(s.seconds * kRate));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The snapshot's fields in decibels: the levels as they are, the mean
// squares as 10 log10 (-300 for zero).
std::array<double, 7> in_db(const MeterSnapshot& s) {
    auto lu = [](float ms) { return ms > 0.0f ? 10.0 * std::log10(static_cast<double>(ms)) : -300.0; };
    return {s.peak_db, s.rms_db, s.peak_max_db, s.true_peak_db, s.true_peak_max_db, lu(s.kw_ms), lu(s.kw_ms_s)};
}

constexpr const char* kFieldNames[7] = {"peak_db",          "rms_db", "peak_max_db", "true_peak_db",
                                        "true_peak_max_db", "kw_ms",  "kw_ms_s"};

void expect_same_reading(const MeterSnapshot& want, const MeterSnapshot& got, double tolerance_db,
                         const std::string& where) {
    const auto a = in_db(want), b = in_db(got);
    for (std::size_t f = 0; f < a.size(); ++f) {
        ASSERT_NEAR(a[f], b[f], tolerance_db) << kFieldNames[f] << " at " << where;
    }
}

double lufs_of(double mean_square_sum) { return -0.691 + 10.0 * std::log10(mean_square_sum); }

// Every channel of a case in three meters fed the same blocks: the old
// meter, the meter on its own, and the meter in a batch. The batch is filled
// with the other channels, so the lanes hold different signals.
struct Rig {
    std::vector<std::unique_ptr<reference::ReferenceMeter>> old_meters;
    std::vector<std::unique_ptr<Meter>> alone, batched;
    MeterBatch batch{4096};

    Rig(std::size_t channels, const MeterBallistics& b, bool true_peak, bool loudness) {
        for (std::size_t c = 0; c < channels; ++c) {
            old_meters.push_back(std::make_unique<reference::ReferenceMeter>());
            alone.push_back(std::make_unique<Meter>());
            batched.push_back(std::make_unique<Meter>());
            old_meters.back()->configure(kRate, b.attack_ms, b.release_ms, b.rms_window_ms);
            alone.back()->configure(kRate, b.attack_ms, b.release_ms, b.rms_window_ms);
            batched.back()->configure(kRate, b.attack_ms, b.release_ms, b.rms_window_ms);
        }
        set_switches(true_peak, loudness);
    }
    void set_switches(bool true_peak, bool loudness) {
        for (std::size_t c = 0; c < alone.size(); ++c) {
            old_meters[c]->true_peak_enabled = true_peak;
            alone[c]->true_peak_enabled = true_peak;
            batched[c]->true_peak_enabled = true_peak;
            old_meters[c]->set_loudness_enabled(loudness);
            alone[c]->set_loudness_enabled(loudness);
            batched[c]->set_loudness_enabled(loudness);
        }
    }
    void push(std::size_t c, const float* samples, std::size_t count) {
        old_meters[c]->push_block(samples, count);
        alone[c]->push_block(samples, count);
        batch.add(*batched[c], samples, count);
    }
    // Compares every channel's reading; consuming reads take the held maxima
    // as the broadcast does.
    void compare(bool consume, double tolerance_db, const std::string& where) {
        batch.flush();
        for (std::size_t c = 0; c < alone.size(); ++c) {
            const MeterSnapshot want = consume ? old_meters[c]->snapshot_consume_max() : old_meters[c]->snapshot();
            const MeterSnapshot got = consume ? alone[c]->snapshot_consume_max() : alone[c]->snapshot();
            const MeterSnapshot in_batch = consume ? batched[c]->snapshot_consume_max() : batched[c]->snapshot();
            expect_same_reading(want, got, tolerance_db, where + ", channel " + std::to_string(c));
            expect_same_reading(want, in_batch, tolerance_db, where + ", channel " + std::to_string(c) + " in a batch");
        }
    }
};

// The old and new meters side by side over the loudness cases of EBU Tech
// 3341 (stereo 1 kHz sines at the levels each case gives) and its true-peak
// cases: equal within 1e-4 dB at every block, and each case's own figure
// read at its checkpoints.
TEST(MeterLanesAgainstTheOldMeter, EbuLoudnessAndTruePeakCases) {
    struct Case {
        const char* name;
        std::vector<float> signal;  // both channels
        // Momentary and short-term loudness expected at these times (s).
        std::vector<double> checkpoints;
        double lufs;
        double dbtp;  // NaN: not checked
    };
    const double kNoPeak = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> alternating;
    for (int i = 0; i < 5; ++i) {
        const auto part = tone_sections(1000, {{1.34, -20.0}, {1.66, -30.0}});
        alternating.insert(alternating.end(), part.begin(), part.end());
    }
    auto tp_sine = [](double hz, double amplitude, double phase_deg) {
        return test::sine(hz, amplitude, kRate, kRate, phase_deg * std::numbers::pi / 180.0);
    };
    const std::vector<Case> cases = {
        {"1: -23 dBFS", tone_sections(1000, {{20, -23}}), {10, 20}, -23.0, kNoPeak},
        {"2: -33 dBFS", tone_sections(1000, {{20, -33}}), {10, 20}, -33.0, kNoPeak},
        {"3: -36/-23/-36 dBFS", tone_sections(1000, {{10, -36}, {60, -23}, {10, -36}}), {40, 60}, -23.0, kNoPeak},
        {"4: -72/-36/-23/-36/-72 dBFS", tone_sections(1000, {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}),
         {50, 70},
         -23.0,
         kNoPeak},
        {"5: -26/-20/-26 dBFS", tone_sections(1000, {{20.1, -26}, {20.1, -20}, {20.1, -26}}), {30, 40}, -20.0, kNoPeak},
        {"15: 0.5 FS at fs/4, 0 degrees", tp_sine(12000, 0.5, 0), {}, 0, -6.0},
        {"16: 0.5 FS at fs/4, 45 degrees", tp_sine(12000, 0.5, 45), {}, 0, -6.0},
        {"17: 0.5 FS at fs/6, 60 degrees", tp_sine(8000, 0.5, 60), {}, 0, -6.0},
        {"18: 0.5 FS at fs/8, 67.5 degrees", tp_sine(6000, 0.5, 67.5), {}, 0, -6.0},
        {"19: 1.41 FS at fs/4, 45 degrees", tp_sine(12000, 1.41, 45), {}, 0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, MeterBallistics{}, true, true);
        constexpr std::size_t kBlock = 256;
        std::size_t next_checkpoint = 0;
        float true_peak_max = -120.0f;
        for (std::size_t i = 0, block = 0; i < c.signal.size(); i += kBlock, ++block) {
            const std::size_t n = std::min(kBlock, c.signal.size() - i);
            rig.push(0, c.signal.data() + i, n);
            rig.push(1, c.signal.data() + i, n);
            const std::string where = "frame " + std::to_string(i + n);
            // Every eighth block a consuming read, as the broadcast does.
            const bool consume = block % 8 == 7;
            // The true peak counts from 0.1 s on: the sine's abrupt onset rings over.
            if (consume && i >= kRate / 10)
                true_peak_max = std::max(true_peak_max, rig.alone[0]->snapshot().true_peak_max_db);
            rig.compare(consume, 1e-4, where);
            if (HasFatalFailure()) return;
            if (next_checkpoint < c.checkpoints.size() &&
                static_cast<double>(i + n) >= c.checkpoints[next_checkpoint] * kRate) {
                const MeterSnapshot l = rig.alone[0]->snapshot(), r = rig.alone[1]->snapshot();
                EXPECT_NEAR(lufs_of(l.kw_ms + r.kw_ms), c.lufs, 0.1) << "momentary at " << where;
                EXPECT_NEAR(lufs_of(l.kw_ms_s + r.kw_ms_s), c.lufs, 0.1) << "short-term at " << where;
                ++next_checkpoint;
            }
        }
        EXPECT_EQ(next_checkpoint, c.checkpoints.size());
        if (!std::isnan(c.dbtp)) {
            true_peak_max = std::max(true_peak_max, rig.alone[0]->snapshot().true_peak_max_db);
            EXPECT_GE(true_peak_max, c.dbtp - 0.4);
            EXPECT_LE(true_peak_max, c.dbtp + 0.2);
        }
    }

    // 9: 1.34 s at -20 dBFS, 1.66 s at -30, five times: every 3 s window
    // holds one period, so the short-term loudness stays at -23 after 3 s.
    Rig rig(2, MeterBallistics{}, true, true);
    for (std::size_t i = 0; i < alternating.size(); i += 256) {
        const std::size_t n = std::min<std::size_t>(256, alternating.size() - i);
        rig.push(0, alternating.data() + i, n);
        rig.push(1, alternating.data() + i, n);
        rig.compare(false, 1e-4, "case 9, frame " + std::to_string(i + n));
        if (HasFatalFailure()) return;
        if (i + n >= 3 * kRate) {
            const MeterSnapshot l = rig.alone[0]->snapshot(), r = rig.alone[1]->snapshot();
            ASSERT_NEAR(lufs_of(l.kw_ms_s + r.kw_ms_s), -23.0, 0.1) << "case 9, frame " << i + n;
        }
    }
}

// Every ballistics preset, the switches turned over while the blocks go on,
// blocks of uneven lengths (shorter than a chunk, not a multiple of four,
// longer than a block), noise, bursts and corrupt samples: the old and new
// meters read the same within 1e-4 dB.
TEST(MeterLanesAgainstTheOldMeter, BallisticsSwitchesAndUnevenBlocks) {
    std::vector<float> signal = test::white_noise(0.3, kRate);
    const auto burst = test::sine(3000, 0.9, kRate, kRate / 2);
    signal.insert(signal.end(), burst.begin(), burst.end());
    signal.insert(signal.end(), kRate / 2, 0.0f);  // a release down to the floor
    const auto square = test::square(0.7, 96, kRate / 2);
    signal.insert(signal.end(), square.begin(), square.end());
    signal[1000] = std::numeric_limits<float>::quiet_NaN();
    signal[50000] = std::numeric_limits<float>::infinity();
    signal[70001] = -std::numeric_limits<float>::infinity();
    const std::size_t blocks[] = {256, 1, 37, 64, 100, 3, 1024, 255, 2048};

    for (const char* preset : {"vu", "ppm-i", "ppm-ii", "instant", "digital-ppm"}) {
        SCOPED_TRACE(preset);
        Rig rig(1, *meter_ballistics_from_preset(preset), true, true);
        std::size_t at = 0, turn = 0;
        while (at < signal.size()) {
            const std::size_t n = std::min(blocks[turn % std::size(blocks)], signal.size() - at);
            // Every 40 blocks the switches turn: all on, true peak off,
            // loudness off, both off.
            if (turn % 40 == 0) {
                const std::size_t phase = turn / 40 % 4;
                rig.set_switches(phase == 0 || phase == 2, phase == 0 || phase == 1);
            }
            rig.push(0, signal.data() + at, n);
            at += n;
            rig.compare(turn % 5 == 4, 1e-4, "frame " + std::to_string(at));
            if (HasFatalFailure()) return;
            ++turn;
        }
    }
}

// One channel of interleaved frames, as the waveform analysis pushes them.
TEST(MeterLanesAgainstTheOldMeter, InterleavedChannels) {
    const auto left = test::sine(440, 0.5, kRate, kRate);
    const auto right = test::white_noise(0.2, kRate, 7);
    std::vector<float> frames;
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames.push_back(left[i]);
        frames.push_back(right[i]);
        frames.push_back(0.0f);
    }
    for (std::uint32_t c = 0; c < 3; ++c) {
        reference::ReferenceMeter old_meter;
        Meter meter, batched;
        MeterBatch batch(512);
        for (auto* m : {&meter, &batched}) {
            m->true_peak_enabled = true;
            m->set_loudness_enabled(true);
        }
        old_meter.true_peak_enabled = true;
        old_meter.set_loudness_enabled(true);
        for (std::size_t f = 0; f < left.size(); f += 300) {
            const std::size_t n = std::min<std::size_t>(300, left.size() - f);
            old_meter.push_interleaved(frames.data() + 3 * f, n, 3, c);
            meter.push_interleaved(frames.data() + 3 * f, n, 3, c);
            batch.add(batched, frames.data() + 3 * f, n, 3, c);
            batch.flush();
            expect_same_reading(old_meter.snapshot(), meter.snapshot(), 1e-4, "frame " + std::to_string(f + n));
            expect_same_reading(old_meter.snapshot(), batched.snapshot(), 1e-4, "frame " + std::to_string(f + n));
            if (HasFatalFailure()) return;
        }
    }
}

// A batch reads exactly what each meter reads on its own: eleven meters of
// mixed settings (so one batch fills and the next does not), a meter given
// two blocks before a flush, blocks of another length, a block longer than
// the batch holds.
TEST(MeterBatchReadings, EqualTheMetersOnTheirOwn) {
    constexpr std::size_t kMeters = 11;
    struct Channel {
        Meter alone, batched;
        std::vector<float> signal;
    };
    std::vector<std::unique_ptr<Channel>> channels;
    const char* presets[] = {"digital-ppm", "vu", "instant", "ppm-ii"};
    for (std::size_t i = 0; i < kMeters; ++i) {
        auto ch = std::make_unique<Channel>();
        const MeterBallistics b = *meter_ballistics_from_preset(presets[i % 4]);
        const std::uint32_t rate = i % 5 == 3 ? 44100 : kRate;
        for (Meter* m : {&ch->alone, &ch->batched}) {
            m->configure(rate, b.attack_ms, b.release_ms, b.rms_window_ms);
            m->true_peak_enabled = i % 3 != 1;
            m->set_loudness_enabled(i % 4 != 2);
        }
        ch->signal = i % 2 == 0 ? test::sine(200.0 + 300.0 * static_cast<double>(i), 0.8, kRate, kRate)
                                : test::white_noise(0.5, kRate, static_cast<std::uint32_t>(i));
        channels.push_back(std::move(ch));
    }
    MeterBatch batch(1024);
    const std::size_t lengths[] = {256, 256, 17, 256, 1500, 64, 256};
    std::size_t at = 0;
    for (std::size_t turn = 0; at + 2 * 1500 < kRate; ++turn) {
        const std::size_t n = lengths[turn % std::size(lengths)];
        for (std::size_t i = 0; i < kMeters; ++i) {
            Channel& ch = *channels[i];
            ch.alone.push_block(ch.signal.data() + at, n);
            batch.add(ch.batched, ch.signal.data() + at, n);
            // Meter 4 takes its next block too before the batch is flushed.
            if (i == 4) {
                ch.alone.push_block(ch.signal.data() + at + n, n);
                batch.add(ch.batched, ch.signal.data() + at + n, n);
            }
        }
        batch.flush();
        EXPECT_EQ(batch.pending(), 0u);
        for (std::size_t i = 0; i < kMeters; ++i) {
            const MeterSnapshot want = channels[i]->alone.snapshot_consume_max();
            const MeterSnapshot got = channels[i]->batched.snapshot_consume_max();
            const auto a = in_db(want), b = in_db(got);
            for (std::size_t f = 0; f < a.size(); ++f)
                ASSERT_EQ(a[f], b[f]) << kFieldNames[f] << ", meter " << i << ", turn " << turn;
        }
        at += n;
    }
}

}  // namespace
}  // namespace tavrosen::audio
