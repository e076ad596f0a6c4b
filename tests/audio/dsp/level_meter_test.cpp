/*
 * Feeds signals with known levels into the meter and its parts and compares the readings with
 * closed formulas, plain per-sample loops or published figures. A typical test configures a meter,
 * sets its true-peak and loudness switches, pushes samples in blocks and then reads a snapshot.
 * The order matters, because envelopes, filter histories and loudness windows carry over from
 * block to block, and a consuming read clears the held maxima for the next read. The detector, the
 * K-weighting coefficients and the loudness window are also tested without a meter around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/dsp/gain.h"
#include "audio/dsp/k_weighting_filter.h"
#include "audio/dsp/level_meter.h"
#include "audio/dsp/meter_ballistics.h"
#include "audio/dsp/true_peak_detector.h"
#include "support/audio_signals.h"

namespace tavrosen::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

// The last block is shorter when the signal is not a multiple of the block size: 9600 samples in
// blocks of 256 make 37 full blocks and one of 128. The block size must be above zero or the loop
// would not advance.
void push_in_blocks(Meter& meter, const std::vector<float>& signal, std::size_t block = 256) {
    for (std::size_t i = 0; i < signal.size(); i += block) {
        meter.push_block(signal.data() + i, std::min(block, signal.size() - i));
    }
}

// For amplitudes, so 0.5 gives -6.02. Zero gives minus infinity rather than the meter's -120, so
// expected silence is written as -120.
double db(double linear) { return 20.0 * std::log10(linear); }
// For mean squares, which are powers, hence the factor 10: halving the mean square lowers the
// result by 3.01.
double lufs(float mean_square) { return -0.691 + 10.0 * std::log10(static_cast<double>(mean_square)); }

TEST(MeterBallisticsPresets, NamesMatchExactly) {
    struct Case {
        const char* name;
        bool found;
        // Attack, release and RMS window in milliseconds; not compared in the rows that expect no
        // preset.
        MeterBallistics want;
    };
    const Case cases[] = {
        {"vu", true, {150, 150, 300}},       {"ppm-i", true, {5, 550, 300}},
        {"ppm-ii", true, {10, 950, 300}},    {"instant", true, {0, 50, 100}},
        {"digital-ppm", true, {0, 350, 300}}, {"VU", false, {}},
        {"", false, {}},                      {"custom", false, {}},
    };
    for (const Case& c : cases) {
        const auto got = meter_ballistics_from_preset(c.name);
        ASSERT_EQ(got.has_value(), c.found) << c.name;
        // The assertion above has already settled whether a preset should exist, so an empty
        // result here is the expected one and must not be dereferenced.
        if (!got) continue;
        EXPECT_EQ(got->attack_ms, c.want.attack_ms) << c.name;
        EXPECT_EQ(got->release_ms, c.want.release_ms) << c.name;
        EXPECT_EQ(got->rms_window_ms, c.want.rms_window_ms) << c.name;
    }
}

// A unit step and its release, block by block, against the one-pole curves
// env(n) = 1 - a^n while rising and env(N) r^m while falling, and the RMS
// mean square 1 - (1 - alpha)^n.
TEST(MeterBallisticsPresets, StepResponsesFollowOnePoleCurves) {
    for (const char* name : {"vu", "ppm-i", "ppm-ii", "instant", "digital-ppm"}) {
        SCOPED_TRACE(name);
        const MeterBallistics b = *meter_ballistics_from_preset(name);
        Meter meter;
        meter.configure(kRate, b.attack_ms, b.release_ms, b.rms_window_ms);
        // The share of the old value kept per sample, so that 1/e is left after the given time:
        // 150 ms is 7200 samples, and the factor is exp(-1/7200). Zero milliseconds gives 0, which
        // keeps nothing and makes the envelope jump straight to the input.
        auto coeff = [](float ms) {
            return ms <= 0 ? 0.0 : std::exp(-1.0 / (kRate * ms * 0.001));
        };
        const double a = coeff(b.attack_ms), r = coeff(b.release_ms), keep = coeff(b.rms_window_ms);

        // A block is 10 ms, so each half of the test lasts 200 ms.
        const std::vector<float> ones(480, 1.0f), zeros(480, 0.0f);
        double env = 0.0;
        int n = 0;
        for (int block = 0; block < 20; ++block) {
            meter.push_block(ones.data(), ones.size());
            n += 480;
            // Computed from the total sample count instead of being carried from block to block,
            // so rounding does not add up in the expected value. With the 150 ms attack the first
            // block gives 1 - exp(-480/7200) = 0.0645, or -23.8 dB. The last value stays in env as
            // the starting level of the release.
            env = 1.0 - std::pow(a, n);
            const MeterSnapshot s = meter.snapshot();
            EXPECT_NEAR(s.peak_db, db(env), 0.02) << "attack block " << block;
            EXPECT_NEAR(s.rms_db, 10.0 * std::log10(1.0 - std::pow(keep, n)), 0.02)
                << "rms block " << block;
        }
        int m = 0;
        for (int block = 0; block < 20; ++block) {
            meter.push_block(zeros.data(), zeros.size());
            m += 480;
            const double want = env * std::pow(r, m);
            const MeterSnapshot s = meter.snapshot();
            // Above -100 dB the curve is matched closely; at or below it only an upper bound is
            // required, which a reading at the floor also meets.
            if (want > 1e-5) {
                EXPECT_NEAR(s.peak_db, db(want), 0.02) << "release block " << block;
            } else {
                EXPECT_LE(s.peak_db, db(1e-5)) << "release block " << block;
            }
        }
    }
}

// With all three times at zero, both readings equal the magnitude of the newest sample. The
// negative sample of the second push shows that the sign is dropped and that the fall is as
// immediate as the rise.
TEST(MeterEnvelopes, ZeroTimeConstantsFollowTheSignal) {
    Meter meter;
    meter.configure(kRate, 0.0f, 0.0f, 0.0f);
    const float rising[] = {0.1f, 0.5f};
    meter.push_block(rising, 2);
    EXPECT_NEAR(meter.snapshot().peak_db, db(0.5), 1e-4);
    EXPECT_NEAR(meter.snapshot().rms_db, db(0.5), 1e-4);
    const float falling[] = {-0.25f};
    meter.push_block(falling, 1);
    EXPECT_NEAR(meter.snapshot().peak_db, db(0.25), 1e-4);
    EXPECT_NEAR(meter.snapshot().rms_db, db(0.25), 1e-4);
}

// The held peak takes the raw sample magnitude and the envelope does not: a 1 ms attack is 48
// samples, so after 64 ones the envelope is at 1 - exp(-64/48) = 0.74, about -2.7 dB, while the
// held peak already reads 0 dB.
TEST(MeterEnvelopes, FullScaleBlockRaisesHeldPeakWhileEnvelopeLags) {
    Meter meter;
    meter.configure(kRate, 1.0f, 300.0f, 300.0f);
    const std::vector<float> ones(64, 1.0f);
    meter.push_block(ones.data(), ones.size());
    const MeterSnapshot s = meter.snapshot();
    EXPECT_FLOAT_EQ(s.peak_max_db, 0.0f);
    EXPECT_LT(s.peak_db, -1.0f);
}

TEST(MeterEnvelopes, ResetReturnsToSilence) {
    Meter meter;
    // Both switches are on so that the true-peak history, the K-weighting filters and the loudness
    // windows hold something for the reset to clear.
    meter.true_peak_enabled = true;
    meter.set_loudness_enabled(true);
    push_in_blocks(meter, test::sine(1000, 0.9, kRate, 9600));
    meter.reset();
    const std::vector<float> zeros(256, 0.0f);
    // Pushing silence draws out whatever a filter history still held, so the exact -120 and 0
    // below cover the inner state as well as the last readings.
    meter.push_block(zeros.data(), zeros.size());
    const MeterSnapshot s = meter.snapshot_consume_max();
    EXPECT_EQ(s.peak_db, -120.0f);
    EXPECT_EQ(s.rms_db, -120.0f);
    EXPECT_EQ(s.peak_max_db, -120.0f);
    EXPECT_EQ(s.true_peak_db, -120.0f);
    EXPECT_EQ(s.true_peak_max_db, -120.0f);
    EXPECT_EQ(s.kw_ms, 0.0f);
    EXPECT_EQ(s.kw_ms_s, 0.0f);
}

// In a recursive envelope or filter one NaN would turn every later value into NaN, and an infinity
// would stay in a held maximum until it is consumed. The bad samples share a block with a good
// one, and a second of ordinary signal follows.
TEST(MeterEnvelopes, NonFiniteSamplesDoNotStickInTheMeter) {
    Meter meter;
    meter.true_peak_enabled = true;
    meter.set_loudness_enabled(true);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 0.5f};
    meter.push_block(bad, 3);
    push_in_blocks(meter, test::sine(1000, 0.5, kRate, 48000));
    const MeterSnapshot s = meter.snapshot();
    for (float v : {s.peak_db, s.rms_db, s.peak_max_db, s.true_peak_db, s.true_peak_max_db, s.kw_ms}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    // A held infinity would pass the finite check, because the level clamps at +60 dB; matching
    // the sine's own peak shows that it was not kept.
    EXPECT_NEAR(s.peak_max_db, db(0.5), 0.01);
}

TEST(MeterReads, InterleavedPushMetersOneChannel) {
    std::vector<float> stereo(512);
    for (std::size_t i = 0; i < stereo.size(); i += 2) stereo[i] = 0.5f;  // left only
    Meter left, right, none;
    left.push_interleaved(stereo.data(), 256, 2, 0);
    right.push_interleaved(stereo.data(), 256, 2, 1);
    // A channel count of zero describes no frames, so the push must leave the meter at silence, as
    // must the null pointer further down.
    none.push_interleaved(stereo.data(), 256, 0, 0);
    EXPECT_NEAR(left.snapshot().peak_max_db, db(0.5), 1e-4);
    EXPECT_EQ(right.snapshot().peak_max_db, -120.0f);
    EXPECT_EQ(none.snapshot().peak_max_db, -120.0f);
    none.push_block(nullptr, 10);
    EXPECT_EQ(none.snapshot().peak_db, -120.0f);
}

TEST(MeterReads, ConsumingReadsResetOnlyTheHeldMaxima) {
    const std::vector<float> loud = test::sine(1000, 0.5, kRate, 4800);
    {
        SCOPED_TRACE("true peak on");
        Meter meter;
        meter.true_peak_enabled = true;
        push_in_blocks(meter, loud);
        const MeterSnapshot first = meter.snapshot_consume_max();
        EXPECT_NEAR(first.peak_max_db, db(0.5), 0.01);
        EXPECT_NEAR(first.true_peak_max_db, db(0.5), 0.1);
        // Nothing is pushed between the two reads, so the held maxima are back at the floor while
        // the ballistic levels must be equal to the last bit.
        const MeterSnapshot second = meter.snapshot_consume_max();
        EXPECT_EQ(second.peak_max_db, -120.0f);
        EXPECT_EQ(second.true_peak_max_db, -120.0f);
        // The ballistic levels are not consumed.
        EXPECT_EQ(second.peak_db, first.peak_db);
        EXPECT_EQ(second.true_peak_db, first.true_peak_db);
    }
    {
        SCOPED_TRACE("true peak off");
        Meter meter;
        push_in_blocks(meter, loud);
        const MeterSnapshot s = meter.snapshot();
        // With the switch off the true-peak fields repeat the sample-peak fields, in plain and
        // consuming reads alike.
        EXPECT_EQ(s.true_peak_db, s.peak_db);
        EXPECT_EQ(s.true_peak_max_db, s.peak_max_db);
        const MeterSnapshot taken = meter.snapshot_consume_max();
        EXPECT_EQ(taken.true_peak_max_db, taken.peak_max_db);
        EXPECT_EQ(meter.snapshot().peak_max_db, -120.0f);
    }
    {
        SCOPED_TRACE("true peak held while switched off");
        Meter meter;
        meter.true_peak_enabled = true;
        push_in_blocks(meter, loud);
        meter.true_peak_enabled = false;
        meter.snapshot_consume_max();  // resets the held sample peak only
        // While the switch is off a snapshot shows the sample peak in the true-peak fields, so it
        // has to be on again before the held true peak can be seen. That value must have survived
        // the consuming read made in between.
        meter.true_peak_enabled = true;
        const MeterSnapshot s = meter.snapshot();
        EXPECT_EQ(s.peak_max_db, -120.0f);
        EXPECT_NEAR(s.true_peak_max_db, db(0.5), 0.1);
    }
}

// 4x true peak of a sine at fs/4 with a 45 degree phase whose samples peak
// at 0 dBFS: the waveform itself peaks 3 dB higher between the samples.
TEST(MeterTruePeak, InterSamplePeakOfQuarterRateSine) {
    Meter meter;
    meter.true_peak_enabled = true;
    // The four samples of each cycle fall at 45, 135, 225 and 315 degrees, where the sine is
    // 0.7071 of its amplitude either way. An amplitude of 1.4142 therefore puts each sample at 1
    // or -1 and the crest between them at +3.01 dB.
    const double scale = 1.0 / std::sin(std::numbers::pi / 4);
    push_in_blocks(meter, test::sine(kRate / 4.0, scale, kRate, 4800, std::numbers::pi / 4));
    const MeterSnapshot s = meter.snapshot();
    EXPECT_NEAR(s.peak_max_db, 0.0, 0.01);
    EXPECT_NEAR(s.true_peak_max_db, 3.0, 0.5);
    EXPECT_GT(s.true_peak_max_db, 2.5f);
}

TEST(TruePeakDetectorResponse, KnownSignals) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        double want_db;
        double tolerance_db;
        std::size_t settle;  // leading outputs not measured (onset ringing)
    };
    // The last two rows use the same step. Skipping 24 outputs, twice the detector's history,
    // leaves the steady level near 0 dB, while measuring from the start catches the overshoot of
    // about 0.95 dB, or 1.12 in amplitude.
    const Case cases[] = {
        {"1 kHz at -6 dB", test::sine(1000, 0.5, kRate, 4800), db(0.5), 0.05, 0},
        {"10 kHz at -12 dB", test::sine(10000, 0.25, kRate, 4800, 0.3), db(0.25), 0.2, 0},
        {"settled DC passes about unchanged", std::vector<float>(100, 1.0f), 0.0, 0.05, 24},
        {"a step rings over between samples", std::vector<float>(100, 1.0f), 0.95, 0.1, 0},
    };
    for (const Case& c : cases) {
        // A new detector for each row, since its history would otherwise mix the end of one signal
        // into the start of the next.
        TruePeakDetector detector;
        float peak = 0.0f;
        for (std::size_t i = 0; i < c.signal.size(); ++i) {
            const float t = detector.process(c.signal[i]);
            if (i >= c.settle) peak = std::max(peak, t);
        }
        EXPECT_NEAR(db(peak), c.want_db, c.tolerance_db) << c.name;
    }
}

TEST(TruePeakDetectorResponse, HistoryFlushesAfterTwelveZeros) {
    TruePeakDetector detector;
    detector.process(1.0f);
    float last = 1.0f;
    // The output depends on a fixed number of past samples and has no feedback, so once the
    // impulse has left the history the result is exactly zero, not merely small.
    for (std::size_t i = 0; i < TruePeakDetector::kHistoryLength; ++i) last = detector.process(0.0f);
    EXPECT_EQ(last, 0.0f);
    // An impulse shows the main taps: phase 1 peaks at 0.972 six samples in.
    TruePeakDetector impulse;
    // The impulse and the 11 zeros after it take the one nonzero sample through all twelve places
    // in the history, so the largest output is the largest tap.
    float best = impulse.process(1.0f);
    for (int i = 0; i < 11; ++i) best = std::max(best, impulse.process(0.0f));
    EXPECT_NEAR(best, 0.97216797f, 1e-6);
}

// ITU-R BS.1770's published 48 kHz K-weighting coefficients.
TEST(KWeighting, CoefficientsAt48kHzMatchThePublishedFilter) {
    const KWeightingCoefficients c = k_weighting_coefficients(48000);
    EXPECT_NEAR(c.shelf.b0, 1.53512485958697, 1e-6);
    EXPECT_NEAR(c.shelf.b1, -2.69169618940638, 1e-6);
    EXPECT_NEAR(c.shelf.b2, 1.19839281085285, 1e-6);
    EXPECT_NEAR(c.shelf.a1, -1.69065929318241, 1e-6);
    EXPECT_NEAR(c.shelf.a2, 0.73248077421585, 1e-6);
    // These three are small whole numbers that a float holds exactly. They sum to zero, so the
    // high-pass filter blocks a constant offset completely.
    EXPECT_EQ(c.highpass.b0, 1.0f);
    EXPECT_EQ(c.highpass.b1, -2.0f);
    EXPECT_EQ(c.highpass.b2, 1.0f);
    EXPECT_NEAR(c.highpass.a1, -1.99004745483398, 1e-6);
    EXPECT_NEAR(c.highpass.a2, 0.99007225036621, 1e-6);
}

// The standard's calibration: a 997 Hz sine of amplitude 0.1 in one channel
// reads -23.01 LUFS (the K-weighting gain at 997 Hz cancels the -0.691).
TEST(MeterLoudness, CalibrationSineAtEveryRate) {
    // The filter coefficients and window lengths both depend on the rate, so the same tone must
    // read the same at each one. Four seconds of signal outlast the 400 ms and the 3 s window,
    // leaving no initial silence in either.
    for (std::uint32_t rate : {48000u, 44100u, 96000u}) {
        SCOPED_TRACE(rate);
        Meter meter;
        meter.configure(rate, 1.0f, 300.0f, 300.0f);
        meter.set_loudness_enabled(true);
        push_in_blocks(meter, test::sine(997, 0.1, rate, rate * 4));
        const MeterSnapshot s = meter.snapshot();
        EXPECT_NEAR(lufs(s.kw_ms), -23.01, 0.1);
        EXPECT_NEAR(lufs(s.kw_ms_s), -23.01, 0.1);
    }
}

TEST(MeterLoudness, SwitchingOffReadsZeroAndKeepsTheWindows) {
    Meter meter;
    meter.set_loudness_enabled(true);
    push_in_blocks(meter, test::sine(997, 0.1, kRate, kRate * 4));
    const float before = meter.snapshot().kw_ms_s;
    meter.set_loudness_enabled(false);
    EXPECT_EQ(meter.snapshot().kw_ms, 0.0f);
    EXPECT_EQ(meter.snapshot().kw_ms_s, 0.0f);
    // Silence pushed while off does not enter the windows.
    push_in_blocks(meter, std::vector<float>(kRate, 0.0f));
    // Switching on again must bring back the very same short-term value, which is why the
    // comparison is exact.
    meter.set_loudness_enabled(true);
    EXPECT_EQ(meter.snapshot().kw_ms_s, before);
    push_in_blocks(meter, test::sine(997, 0.1, kRate, 256));
    // If the second of silence had entered the 3 s window, a third of it would be zero and the
    // reading would be about 1.76 dB lower, far outside the tolerance.
    EXPECT_NEAR(lufs(meter.snapshot().kw_ms_s), -23.01, 0.1);
}

TEST(LoudnessWindowTrim, HoldsTheFewestNewestBlocksThatCoverTheWindow) {
    struct Case {
        const char* name;
        std::uint64_t window_frames;
        std::uint32_t block;
        std::uint64_t want_count;
        std::uint64_t want_frames;
    };
    // The oldest blocks go as long as the rest still cover the window. 19200 / 256 is exactly 75
    // blocks; 144000 / 256 is 562.5, so 563 are kept and hold 144128 frames. With 64-frame blocks
    // the limit of 1024 blocks comes first, and a single block is kept even when it is longer than
    // the window.
    const Case cases[] = {
        {"400 ms of 256-frame blocks", 19200, 256, 75, 19200},
        {"3 s of 256-frame blocks", 144000, 256, 563, 144128},
        {"3 s of 64-frame blocks is capped", 144000, 64, 1024, 65536},
        {"one block longer than the window", 100, 256, 1, 256},
    };
    for (const Case& c : cases) {
        auto window = std::make_unique<Meter::LoudnessWindow>();
        window->window_frames = c.window_frames;
        // 3000 pushes exceed every expected count, the limit of 1024 included, so old blocks have
        // been dropped in each case.
        for (int i = 0; i < 3000; ++i) window->push(1.0f, c.block);
        EXPECT_EQ(window->count, c.want_count) << c.name;
        EXPECT_EQ(window->total_frames, c.want_frames) << c.name;
        // Each block adds its mean square once, whatever its length, so with values of 1 the sum
        // equals the count. A dropped block that was not subtracted would show here.
        EXPECT_NEAR(window->sum, static_cast<double>(c.want_count), 1e-6) << c.name;
        window->push(5.0f, 0);  // empty blocks are ignored
        EXPECT_EQ(window->count, c.want_count) << c.name;
    }
}

// After a new rate the 400 ms window is 17640 frames at 44.1 kHz: half a
// window of silence after a steady sine halves the mean square (-3 dB).
TEST(MeterLoudness, NewRateRecomputesTheWindowLengths) {
    Meter meter;
    meter.configure(44100, 1.0f, 300.0f, 300.0f);
    meter.set_loudness_enabled(true);
    push_in_blocks(meter, test::sine(997, 0.1, 44100, 44100), 441);
    // In 441-frame blocks the window is exactly 40 blocks, 20 of them silent. A window still sized
    // for 48 kHz would be 19200 frames, or 44 blocks with 24 of tone, and would read about 2.6 dB
    // down instead of 3.01.
    push_in_blocks(meter, std::vector<float>(8820, 0.0f), 441);
    EXPECT_NEAR(lufs(meter.snapshot().kw_ms), -23.01 - 3.01, 0.1);
}

// The meter's batched arithmetic against the plain per-sample recurrences,
// for every kind of ballistics (attack slower than release included) and
// block sizes that cut the internal groups and chunks anywhere.
TEST(MeterEnvelopes, MatchThePerSampleRecurrences) {
    struct Times {
        float attack, release, window;
    };
    const Times times[] = {{1, 300, 300}, {0, 350, 300}, {150, 150, 300}, {0, 50, 100},
                           {200, 20, 50}, {0, 0, 0}};
    const std::vector<float> signal = [] {
        std::vector<float> s = test::white_noise(0.8, 9000, 5);
        const std::vector<float> tone = test::sine(440, 0.9, kRate, 9000);
        // A tone replaces the middle third of the noise and drops by 20 dB at sample 4000, which
        // gives the envelopes a long fall as well as rises.
        for (std::size_t i = 3000; i < 6000; ++i) s[i] = tone[i] * (i < 4000 ? 1.0f : 0.1f);
        return s;
    }();
    for (const Times& t : times) {
        for (std::size_t block : {1u, 3u, 64u, 255u, 1000u}) {
            SCOPED_TRACE(testing::Message() << t.attack << "/" << t.release << "/" << t.window
                                            << " blocks of " << block);
            Meter meter;
            meter.configure(kRate, t.attack, t.release, t.window);
            meter.true_peak_enabled = true;
            auto coeff = [](float ms) {
                return ms <= 0 ? 0.0f : std::exp(-1.0f / (static_cast<float>(kRate) * ms * 0.001f));
            };
            // Float arithmetic throughout, with alpha as the weight of the new sample: a window of
            // zero gives alpha 1, so the mean square is simply the last sample squared.
            const float a = coeff(t.attack), r = coeff(t.release), alpha = 1.0f - coeff(t.window);
            // This state lives across blocks and starts anew only with each meter, so the expected
            // values do not depend on the block size.
            float env = 0, tp_env = 0, ms = 0, held = 0, tp_held = 0;
            // The true-peak samples come from the detector itself, one at a time, so this test
            // checks how the meter groups and smooths them, not the interpolation.
            TruePeakDetector detector;
            for (std::size_t i = 0; i < signal.size(); i += block) {
                const std::size_t n = std::min(block, signal.size() - i);
                meter.push_block(signal.data() + i, n);
                for (std::size_t k = i; k < i + n; ++k) {
                    const float x = signal[k], m = std::fabs(x), tp = detector.process(x);
                    // The comparison uses the envelope before the update to pick the attack or
                    // release factor. With an attack of 0, an envelope of 0.2 and a sample of 0.5
                    // it becomes 0.5 at once.
                    env = m > env ? a * env + (1 - a) * m : r * env + (1 - r) * m;
                    tp_env = tp > tp_env ? a * tp_env + (1 - a) * tp : r * tp_env + (1 - r) * tp;
                    ms = (1 - alpha) * ms + alpha * x * x;
                    held = std::max(held, m);
                    tp_held = std::max(tp_held, tp);
                }
                const MeterSnapshot s = meter.snapshot();
                // The expected values pass through the same level function as gain readings do
                // elsewhere, so the floor and the clamp apply to both sides.
                ASSERT_NEAR(s.peak_db, meter_level_db(env), 1e-3) << "at " << i;
                ASSERT_NEAR(s.true_peak_db, meter_level_db(tp_env), 1e-3) << "at " << i;
                ASSERT_NEAR(s.rms_db, meter_level_db(std::sqrt(ms)), 1e-3) << "at " << i;
                ASSERT_NEAR(s.peak_max_db, meter_level_db(held), 1e-5) << "at " << i;
                ASSERT_NEAR(s.true_peak_max_db, meter_level_db(tp_held), 1e-4) << "at " << i;
            }
        }
    }
}

TEST(TruePeakDetectorResponse, BlockProcessingMatchesSampleBySample) {
    const std::vector<float> signal = test::white_noise(1.0, 5000, 11);
    TruePeakDetector one, blocks;
    std::vector<float> out(signal.size());
    std::size_t i = 0;
    // Odd sizes and single samples mixed in, across chunk boundaries.
    for (std::size_t size : {1u, 7u, 64u, 65u, 2u, 130u, 3u, 1000u}) {
        for (int repeat = 0; repeat < 3 && i < signal.size(); ++repeat) {
            const std::size_t n = std::min(size, signal.size() - i);
            // Single samples go through the per-sample call on the same detector, so both calls
            // must read and leave the history in the same form.
            if (n == 1) {
                out[i] = blocks.process(signal[i]);
            } else {
                blocks.process_block(signal.data() + i, out.data() + i, n);
            }
            i += n;
        }
    }
    // The sizes add up to 1272 and each is used three times, so 3816 of the 5000 samples are
    // processed. The rest of the output is never written and is not compared.
    ASSERT_GT(i, 1000u);
    // The second detector must run in order from the first sample, because each result depends on
    // the samples before it.
    for (std::size_t k = 0; k < i; ++k) ASSERT_NEAR(out[k], one.process(signal[k]), 1e-6f) << k;
}

}  // namespace
}  // namespace tavrosen::audio
