/*
 * Checks the decibel conversions through one table whose results are computed as it is built,
 * after which one loop compares each row with its own tolerance. Silence reads -120 dB and the
 * meter level stops at +60, while of the two conversions to linear only the stored-gain one turns
 * -120 into 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/dsp/gain.h"

namespace tavrosen::audio {
namespace {

TEST(DecibelConventions, ConversionsAndSilenceFloor) {
    struct Case {
        const char* name;
        float got;
        float want;
        float tolerance;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // By 20 log10 an input of 1e-10 would be -200 dB, so its row shows the clamp.
    const Case cases[] = {
        {"1e-10 is the floor", linear_to_db_precise(1e-10f), -120.0f, 0.0f},
        {"unity", linear_to_db_precise(1.0f), 0.0f, 1e-6f},
        {"zero", linear_to_db_precise(0.0f), -120.0f, 0.0f},
        {"NaN reads as silence", linear_to_db_precise(nan), -120.0f, 0.0f},
        {"-6 dB", db_to_linear_precise(-6.0f), 0.501187f, 1e-5f},
        {"-120 dB precise has no floor", db_to_linear_precise(-120.0f), 1e-6f, 1e-11f},
        {"stored gain at -120 is 0", gain_db_to_linear(-120.0f), 0.0f, 0.0f},
        {"stored gain below -120 is 0", gain_db_to_linear(-300.0f), 0.0f, 0.0f},
        {"stored gain just above -120", gain_db_to_linear(-119.0f), 1.12202e-6f, 1e-10f},
        {"stored gain 0 reads -120", gain_linear_to_db(0.0f), -120.0f, 0.0f},
        {"stored gain negative reads -120", gain_linear_to_db(-1.0f), -120.0f, 0.0f},
        {"meter level clamps at +60", meter_level_db(1e5f), 60.0f, 0.0f},
        {"meter level -6 dB", meter_level_db(0.5f), -6.0206f, 1e-3f},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, c.tolerance) << c.name;
}

}  // namespace
}  // namespace tavrosen::audio
