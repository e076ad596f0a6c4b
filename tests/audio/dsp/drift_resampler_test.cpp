#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/dsp/clock_adapter.h"
#include "audio/dsp/drift_resampler.h"
#include "support/audio_spectrum.h"

namespace tavrosen::audio {
namespace {

constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.5;
constexpr std::size_t kBlock = 256;

// A follower's callbacks: kBlock frames each out of a stream of sine
// frames (two channels, the same), with the correction the callback asks
// for set before it. Returns the output after the history has filled.
template <typename Correction>
std::vector<float> play_sine(ClockAdapter& adapter, double hz, std::size_t frames, Correction correction) {
    std::vector<float> out(2 * (frames + 4096));
    std::vector<float> in(2 * 1024);
    std::size_t next_input = 0, in_offset = 0, in_frames = 0, made = 0;
    for (std::size_t callback = 0; made < out.size() / 2; ++callback) {
        correction(adapter, callback);
        const std::size_t want = std::min(kBlock, out.size() / 2 - made);
        std::size_t done = 0;
        while (done < want) {
            if (in_offset == in_frames) {
                for (std::size_t i = 0; i < 1024; ++i, ++next_input) {
                    const auto v = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(next_input) / kRate));
                    in[2 * i] = v;
                    in[2 * i + 1] = v;
                }
                in_offset = 0;
                in_frames = 1024;
            }
            const ClockAdapter::Result r = adapter.process(in.data() + 2 * in_offset, in_frames - in_offset,
                                                           out.data() + 2 * (made + done), want - done);
            in_offset += r.input_used;
            done += r.output_generated;
        }
        made += done;
    }
    out.erase(out.begin(), out.begin() + 2 * 4096);
    return out;
}

// A follower is heard like the clock master: at any correction within the
// range a tone keeps its level to 20 kHz, and nothing else rises above
// -100 dB of it (the linear interpolator it replaced was 5 dB down at
// 16 kHz with images at -48 dB).
TEST(DriftResampler, ToneKeepsItsLevelAndGainsNoImagesAtAnyCorrection) {
    const std::int32_t corrections[] = {100, -5000, 5000};
    const double tones[] = {1000.0, 10000.0, 16000.0, 20000.0};
    for (const std::int32_t ppm : corrections) {
        for (const double hz : tones) {
            ClockAdapter adapter(2);
            adapter.set_correction_ppm(ppm);
            const std::vector<float> out = play_sine(adapter, hz, 1 << 15, [](ClockAdapter&, std::size_t) {});
            // The tone comes out at the device's rate: hz stretched by the correction.
            const double heard = hz * (1.0 + ppm * 1e-6);
            for (std::size_t c = 0; c < 2; ++c) {
                const test::ToneAnalysis a = test::analyse_tone(out.data() + c, 1 << 15, 2, kRate, heard);
                EXPECT_NEAR(a.level_db, 20.0 * std::log10(kAmplitude), 0.1) << hz << " Hz at " << ppm << " ppm";
                EXPECT_LE(a.worst_spur_db, -100.0)
                    << hz << " Hz at " << ppm << " ppm: spur at " << a.spur_hz << " Hz";
            }
        }
    }
}

// While the correction slews every callback, the output is the input read
// at the times the ratio gives, within -100 dB of the tone at every sample:
// a retune is no click.
TEST(DriftResampler, SlewingCorrectionFollowsTheRatioWithoutClicks) {
    for (const double hz : {1000.0, 10000.0, 18000.0}) {
        ClockAdapter adapter(2);
        std::vector<double> steps;
        const std::vector<float> out = play_sine(adapter, hz, 1 << 16, [&](ClockAdapter& a, std::size_t callback) {
            // Back and forth across most of the range, 9 ppm a callback.
            a.slew((callback / 500) % 2 == 0 ? 4000 : -4000);
            steps.push_back(1.0 + a.applied_ppm() * 1e-6);
        });
        // Output frame n reads the input at the sum of the steps before it,
        // less the resampler's delay.
        double at = -static_cast<double>(DriftResampler::kDelayFrames);
        double worst = 0.0;
        const std::size_t skipped = 4096;
        for (std::size_t n = 0; n < skipped + out.size() / 2; ++n) {
            if (n >= skipped) {
                const double expected = kAmplitude * std::sin(2.0 * M_PI * hz * at / kRate);
                worst = std::max(worst, std::abs(out[2 * (n - skipped)] - expected));
            }
            at += steps[n / kBlock];
        }
        EXPECT_LE(20.0 * std::log10(worst / kAmplitude), -100.0) << hz << " Hz";
    }
}

TEST(DriftResampler, AtTheNominalRateThePathIsTheInputDelayed) {
    DriftResampler r(2);
    std::vector<float> in(2 * 1000), out(2 * 1000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37 * static_cast<double>(i));
    const DriftResampler::Result res = r.process(in.data(), 1000, out.data(), 1000);
    EXPECT_EQ(res.output_generated, 1000u);
    for (std::size_t i = 0; i < 2 * DriftResampler::kDelayFrames; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 2 * DriftResampler::kDelayFrames; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[i - 2 * DriftResampler::kDelayFrames]) << i;
}

// A held channel (LTC) is never interpolated: each of its samples is one of
// the input's, so a square wave keeps one-sample edges, and its edges stay
// where the interpolated channels put the same wave.
TEST(DriftResampler, HeldChannelKeepsOneSampleEdgesInStepWithTheOthers) {
    for (const double step : {1.0, 1.0 + 2e-3, 1.0 - 4.9e-3}) {
        DriftResampler r(2);
        r.set_held_channels(0b10);
        r.set_step(step);
        constexpr std::size_t kHalfPeriod = 20;  // an LTC bit at 30 frames per second
        constexpr std::size_t kFrames = 48000;
        std::vector<float> in(2 * kFrames), out(2 * kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float v = (i / kHalfPeriod) % 2 == 0 ? 0.5f : -0.5f;
            in[2 * i] = v;
            in[2 * i + 1] = v;
        }
        const DriftResampler::Result res = r.process(in.data(), kFrames, out.data(), kFrames);
        ASSERT_GT(res.output_generated, kFrames / 2);
        std::size_t run = 0, edges = 0;
        for (std::size_t n = 2 * DriftResampler::kDelayFrames; n < res.output_generated; ++n) {
            const float held = out[2 * n + 1];
            ASSERT_TRUE(held == 0.5f || held == -0.5f) << "frame " << n << " at step " << step;
            if (held != out[2 * (n - 1) + 1]) {
                if (edges > 0) {
                    EXPECT_GE(run, kHalfPeriod - 1) << n;
                    EXPECT_LE(run, kHalfPeriod + 1) << n;
                }
                // The interpolated copy crosses zero within a sample of it.
                const float a = out[2 * (n - 1)], b = out[2 * n], c = out[2 * (n + 1)];
                EXPECT_TRUE((a > 0) != (b > 0) || (b > 0) != (c > 0)) << "frame " << n << " at step " << step;
                ++edges;
                run = 0;
            }
            ++run;
        }
        // Every edge of the input that came through is there.
        const double passed = static_cast<double>(res.output_generated - 2 * DriftResampler::kDelayFrames) * step;
        EXPECT_NEAR(static_cast<double>(edges), passed / kHalfPeriod, 2.0) << "step " << step;
    }
}

}  // namespace
}  // namespace tavrosen::audio
