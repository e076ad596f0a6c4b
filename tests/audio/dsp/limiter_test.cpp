/*
 * Pushes impulses, noise, sines and square waves through a Limiter in place and compares the
 * result with values worked out in the tests. Each configured case sets rate, ceiling, look-ahead
 * and release, runs process() over the signal, then reads the buffer and gain_reduction_db. A
 * configured limiter delays by its look-ahead window, so output i is matched with input i minus
 * the window, 240 samples for 5 ms at 48 kHz. One test skips configure() and expects no delay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/dsp/limiter.h"
#include "audio/dsp/true_peak_detector.h"
#include "support/audio_signals.h"

namespace tavrosen::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

double db(double linear) { return 20.0 * std::log10(linear); }

void process_in_blocks(Limiter& limiter, std::vector<float>& signal, bool enabled,
                       std::size_t block = 256) {
    for (std::size_t i = 0; i < signal.size(); i += block) {
        // The last block is cut to what remains: 1000 samples in blocks of 64 make 15 full blocks
        // and one of 40.
        limiter.process(signal.data() + i, std::min(block, signal.size() - i), enabled);
    }
}

// An impulse comes out exactly one look-ahead window later, on or off.
TEST(LimiterLatency, IsTheLookAheadWindowWhetherEnabledOrNot) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        float lookahead_ms;
        std::uint64_t want_window;
    };
    // 5 ms at 48 kHz is 240 frames; 0.01 ms is 0.48 frames, below the minimum of 6; 1 ms at 44.1
    // kHz is 44.1 frames, which becomes 45.
    const Case cases[] = {
        {"engine default 5 ms", 48000, 5.0f, 240},
        {"tiny look-ahead gives the minimum", 48000, 0.01f, 6},
        {"1 ms at 44.1 kHz rounds up", 44100, 1.0f, 45},
    };
    for (const Case& c : cases) {
        for (bool enabled : {true, false}) {
            Limiter limiter;
            limiter.configure(c.rate, -0.1f, c.lookahead_ms, 50.0f);
            EXPECT_EQ(limiter.window_frames(), c.want_window) << c.name;
            std::vector<float> signal(1000, 0.0f);
            signal[3] = 0.5f;
            process_in_blocks(limiter, signal, enabled, 64);
            // 0.5 lies under the ceiling, so it must come out bit for bit. If it is missing, the
            // search yields 1000 and the comparison fails.
            const auto at = std::find(signal.begin(), signal.end(), 0.5f) - signal.begin();
            EXPECT_EQ(static_cast<std::uint64_t>(at), 3 + c.want_window)
                << c.name << (enabled ? " on" : " off");
        }
    }
}

TEST(LimiterBypass, DisabledOnlyDelaysEvenAboveFullScale) {
    Limiter limiter;
    limiter.configure(kRate, -0.1f, 5.0f, 50.0f);
    const std::vector<float> input = test::white_noise(3.0, 4800);
    std::vector<float> signal = input;
    process_in_blocks(limiter, signal, false);
    // The first 240 outputs come from the empty delay line. After them equality is exact, so
    // bypass may neither scale nor clip.
    for (std::size_t i = 240; i < signal.size(); ++i) ASSERT_EQ(signal[i], input[i - 240]) << i;
    EXPECT_EQ(limiter.gain_reduction_db.load(), 0.0f);
}

TEST(LimiterBypass, QuietSignalPassesUnchanged) {
    Limiter limiter;
    limiter.configure(kRate, -0.1f, 5.0f, 50.0f);
    const std::vector<float> input = test::sine(1000, 0.5, kRate, 4800);
    std::vector<float> signal = input;
    process_in_blocks(limiter, signal, true);
    for (std::size_t i = 240; i < signal.size(); ++i) ASSERT_EQ(signal[i], input[i - 240]) << i;
    EXPECT_EQ(limiter.gain_reduction_db.load(), 0.0f);
}

// A lone over: it leaves at no more than the ceiling, the gain reduction
// shows, and once the peak has left the window the gain recovers along
// 1 - (1 - g) r^n.
TEST(LimiterGain, SingleOverAndReleaseCurve) {
    Limiter limiter;
    limiter.configure(kRate, -0.1f, 5.0f, 50.0f);
    const float ceiling = std::pow(10.0f, -0.1f * 0.05f);
    std::vector<float> block(256, 0.0f);
    block[10] = 2.0f;
    limiter.process(block.data(), block.size(), true);
    const float reduced_db = limiter.gain_reduction_db.load();
    // Bringing 2.0 down to the ceiling of about 0.9886 takes a gain of 0.494, or -6.12 dB. The
    // sample enters at index 10 and leaves at 250, inside this first block of 256.
    EXPECT_LT(reduced_db, -6.0f);
    std::vector<float> out = block;
    for (int i = 0; i < 2; ++i) {
        std::vector<float> zeros(256, 0.0f);
        limiter.process(zeros.data(), zeros.size(), true);
        out.insert(out.end(), zeros.begin(), zeros.end());
    }
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, ceiling);
    EXPECT_GT(peak, 0.5f * ceiling);

    // Replay the gain with the release coefficient from the block where the
    // peak left the window; compare one later block's reading.
    const double r = std::exp(-1.0 / 2400.0);
    const float g0 = std::pow(10.0f, limiter.gain_reduction_db.load() / 20.0f);
    std::vector<float> zeros(2400, 0.0f);
    limiter.process(zeros.data(), zeros.size(), true);
    const double want = 1.0 - (1.0 - g0) * std::pow(r, 2400);
    // This matches only if the reading is the gain at the end of the block; at its start the gain
    // is still near g0.
    EXPECT_NEAR(limiter.gain_reduction_db.load(), db(want), 0.01);
}

TEST(LimiterCeiling, ClampedAndNonFiniteIgnored) {
    struct Case {
        const char* name;
        float first_db;
        float second_db;  // applied with set_ceiling_db after configure
        double want_db;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"below -60 is -60", -80.0f, -80.0f, -60.0},
        {"above 0 is 0", 3.0f, 3.0f, 0.0},
        {"NaN keeps the previous ceiling", -6.0f, nan, -6.0},
        {"NaN at configure keeps the default", nan, nan, 0.0},
        {"infinity is ignored", -3.0f, std::numeric_limits<float>::infinity(), -3.0},
    };
    for (const Case& c : cases) {
        Limiter limiter;
        limiter.configure(kRate, c.first_db, 5.0f, 50.0f);
        limiter.set_ceiling_db(c.second_db);
        // A low sine: its true peak is its sample peak, held 0.25 dB under.
        std::vector<float> signal = test::sine(200, 4.0, kRate, 9600);
        process_in_blocks(limiter, signal, true);
        float peak = 0.0f;
        // Skipping 4800 samples, 100 ms, leaves out the delay and the initial settling. The other
        // 4800 hold 20 full periods of the 200 Hz sine, so its crests are among them.
        for (std::size_t i = 4800; i < signal.size(); ++i) peak = std::max(peak, std::fabs(signal[i]));
        EXPECT_NEAR(db(peak), c.want_db - 0.25, 0.02) << c.name;
    }
}

TEST(LimiterInput, NonFiniteSamplesBecomeSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (bool enabled : {true, false}) {
        Limiter limiter;
        limiter.configure(kRate, -0.1f, 5.0f, 50.0f);
        std::vector<float> signal = test::sine(1000, 0.5, kRate, 2000);
        signal[100] = nan;
        signal[101] = inf;
        signal[102] = -inf;
        process_in_blocks(limiter, signal, enabled);
        // The whole signal is scanned because a NaN that got into the running state could spoil
        // later samples, not just the three bad ones.
        for (float s : signal) ASSERT_TRUE(std::isfinite(s));
        EXPECT_EQ(signal[340], 0.0f);
        EXPECT_EQ(signal[341], 0.0f);
        EXPECT_EQ(signal[342], 0.0f);
        EXPECT_TRUE(std::isfinite(limiter.gain_reduction_db.load()));
    }
}

TEST(LimiterInput, UnconfiguredOnlyClipsAndSanitises) {
    Limiter limiter;
    float signal[] = {0.5f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()};
    // Without configure() each result stands at the index of its input, and the reported reduction
    // stays 0 although limiting is asked for.
    limiter.process(signal, 4, true);
    EXPECT_EQ(signal[0], 0.5f);
    EXPECT_EQ(signal[1], 1.0f);
    EXPECT_EQ(signal[2], -1.0f);
    EXPECT_EQ(signal[3], 0.0f);
    EXPECT_EQ(limiter.gain_reduction_db.load(), 0.0f);
}

float four_times_true_peak(std::vector<float> signal) {
    // The detector keeps a history of samples, so trailing zeros let the last real ones pass
    // through it; without them a peak near the end could be missed.
    signal.insert(signal.end(), TruePeakDetector::kHistoryLength, 0.0f);
    TruePeakDetector detector;
    float peak = 0.0f;
    for (float s : signal) peak = std::max(peak, detector.process(s));
    return peak;
}

// Hard material: the sample peak never exceeds the ceiling, and the 4x true
// peak stays within 0.5 dB of it.
TEST(LimiterCeiling, HoldsSampleAndTruePeakOnHardMaterial) {
    struct Case {
        const char* name;
        float ceiling_db;
        std::vector<float> signal;
    };
    // 12 dB is a factor of about 3.98, applied on top of each ceiling's linear value: about 3.94
    // for -0.1 dB and 2.0 for -6 dB.
    const double over = std::pow(10.0, 12.0 / 20.0);
    const double c01 = std::pow(10.0, -0.1 / 20.0), c6 = std::pow(10.0, -6.0 / 20.0);
    const Case cases[] = {
        {"full-scale noise, -0.1 dB", -0.1f, test::white_noise(1.0, 24000, 7)},
        {"noise 12 dB over, -0.1 dB", -0.1f, test::white_noise(over * c01, 24000, 8)},
        {"noise 12 dB over, -6 dB", -6.0f, test::white_noise(over * c6, 24000, 9)},
        {"square 12 dB over, period 100", -0.1f, test::square(over * c01, 100, 24000)},
        {"square 12 dB over, period 37", -6.0f, test::square(over * c6, 37, 24000)},
        {"sine 12 dB over near Nyquist", -0.1f, test::sine(11000, over * c01, kRate, 24000, 0.7)},
    };
    for (const Case& c : cases) {
        Limiter limiter;
        limiter.configure(kRate, c.ceiling_db, 5.0f, 50.0f);
        std::vector<float> signal = c.signal;
        process_in_blocks(limiter, signal, true);
        signal.erase(signal.begin(), signal.begin() + 240);  // the delay's leading zeros
        const double ceiling = std::pow(10.0f, c.ceiling_db * 0.05f);
        float sample_peak = 0.0f;
        for (float s : signal) sample_peak = std::max(sample_peak, std::fabs(s));
        // The ceiling is computed in float and then widened, so casting back gives the same float
        // and no tolerance is needed.
        EXPECT_LE(sample_peak, static_cast<float>(ceiling)) << c.name;
        EXPECT_GT(db(sample_peak), c.ceiling_db - 4.0) << c.name << " (limited, not muted)";
        EXPECT_LE(db(four_times_true_peak(signal)), c.ceiling_db + 0.5) << c.name;
    }
}

}  // namespace
}  // namespace tavrosen::audio
