/*
 * Feeds timecode labels and rate codes to the SMPTE parser and compares the results in whole
 * nanoseconds. Each table row becomes a named test, so another label only needs another row.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/smpte_timecode.h"

namespace tavrosen::core {
namespace {

struct Case {
    const char* name;
    const char* timecode;
    int rate_code;
    // Fractions of a nanosecond are cut off, not rounded: frame 29 at 30 fps is 966666666.67 ns
    // and the row expects 966666666.
    std::int64_t ns;
};

// GoogleTest finds this overload by name and would otherwise print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SmpteTimecode : public ::testing::TestWithParam<Case> {};

TEST_P(SmpteTimecode, ConvertsToNanoseconds) {
    EXPECT_EQ(parse_smpte_timecode_to_ns(GetParam().timecode, GetParam().rate_code).count(), GetParam().ns);
}

// The limited row becomes 23:59:59:24, or 86399 s plus 24/25 s. The drop-frame hour is 108000 -
// 108 = 107892 frames of 1001/30000 s, which gives 3599.9964 s.
INSTANTIATE_TEST_SUITE_P(
    Labels, SmpteTimecode,
    ::testing::Values(Case{"OneSecondAt25", "00:00:01:00", 1, 1000000000},
                      Case{"OneSecondAt2997IsLonger", "00:00:01:00", 2, 1001000000},
                      Case{"LastFrameAt30", "00:00:00:29", 4, 966666666},
                      // Drop-frame labels: 108 labels of the first hour do not exist.
                      Case{"AnHourOfDropFrame", "01:00:00;00", 3, 3599996400000},
                      Case{"AnHourOfDropFrameWithColons", "01:00:00:00", 3, 3599996400000},
                      Case{"TenMinutesOfDropFrameDropNothingAtTheTenth", "00:10:00;00", 3, 599999400000},
                      Case{"DropFrameWithinTheFirstMinuteIsPlain", "00:00:10;05", 3, 10176833333},
                      Case{"NonDropAnHour", "01:00:00:00", 2, 3603600000000},
                      Case{"FieldsAreLimited", "25:61:61:99", 1, 86399960000000},
                      Case{"RateBelowRangeIs24", "00:00:01:00", -3, 1000000000},
                      Case{"RateAboveRangeIs30", "00:00:00:29", 9, 966666666},
                      Case{"SemicolonBeforeFrames", "00:00:10;05", 4, 10166666666},
                      Case{"Garbage", "soon", 1, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrosen::core
