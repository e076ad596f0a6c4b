#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/show/duck_table.h"

namespace tavrosen::core {
namespace {

using Sound = DuckTable::Sound;

const audio::CueId kBed("bed");
const audio::CueId kOther("other");

std::vector<DuckTable::CueSound> sounding(const audio::CueId& cue, Sound sound) { return {{cue, sound}}; }

TEST(DuckTable, TheLowestClaimRulesAndOnlyALowerLevelRamps) {
    DuckTable table;
    const auto first = table.claim(1, kBed, 0.5f, 250, 0.5);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->cue_id, kBed);
    EXPECT_FLOAT_EQ(first->level, 0.5f);
    EXPECT_EQ(first->ramp_ms, 250);
    // A second owner below the first lowers the cue; one above changes nothing.
    const auto lower = table.claim(2, kBed, 0.2f, 1000, 0.75);
    ASSERT_TRUE(lower.has_value());
    EXPECT_FLOAT_EQ(lower->level, 0.2f);
    EXPECT_FALSE(table.claim(3, kBed, 0.9f, 100, 1.0).has_value());
    EXPECT_EQ(table.claims().at(kBed.str()).size(), 3u);
    // The lowest owner going lets the cue rise to the next lowest claim.
    const auto ramps = table.release(2, sounding(kBed, Sound::Sounding), 750);
    ASSERT_EQ(ramps.size(), 1u);
    EXPECT_FLOAT_EQ(ramps[0].level, 0.5f);
    EXPECT_EQ(ramps[0].ramp_ms, 750);
    // A higher owner going changes nothing; the last going gives full level.
    EXPECT_TRUE(table.release(3, sounding(kBed, Sound::Sounding), 100).empty());
    const auto last = table.release(1, sounding(kBed, Sound::Sounding), 500);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FLOAT_EQ(last[0].level, 1.0f);
    EXPECT_TRUE(table.claims().empty());
}

// How a release that would raise the cue treats it, by what the cue does.
struct ReleaseCase {
    const char* name;
    Sound sound;
    std::optional<std::int64_t> ramp_ms;  // none: no ramp
    bool held;
};

class DuckTableRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(DuckTableRelease, RisesOnlyWhereNothingDiesAway) {
    const ReleaseCase& c = GetParam();
    DuckTable table;
    ASSERT_TRUE(table.claim(7, kBed, 0.25f, 100, 1.0).has_value());
    const auto ramps = table.release(7, sounding(kBed, c.sound), 1000);
    EXPECT_TRUE(table.claims().empty());
    if (c.ramp_ms) {
        ASSERT_EQ(ramps.size(), 1u);
        EXPECT_FLOAT_EQ(ramps[0].level, 1.0f);
        EXPECT_EQ(ramps[0].ramp_ms, *c.ramp_ms);
    } else {
        EXPECT_TRUE(ramps.empty());
    }
    EXPECT_EQ(table.any_held(), c.held);
    if (c.held) {
        EXPECT_FLOAT_EQ(table.held().at(kBed.str()).level, 0.25f);
        EXPECT_EQ(table.held().at(kBed.str()).ramp_ms, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Sounds, DuckTableRelease,
                         ::testing::Values(ReleaseCase{"Sounding", Sound::Sounding, 1000, false},
                                           ReleaseCase{"StoppedAtOnce", Sound::Stopped, 0, false},
                                           ReleaseCase{"FadingOutHeld", Sound::FadingOut, std::nullopt, true},
                                           ReleaseCase{"GoneNothing", Sound::Gone, std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DuckTable, AReleaseNamingNoClaimOfTheOwnerChangesNothing) {
    DuckTable table;
    ASSERT_TRUE(table.claim(1, kBed, 0.5f, 0, 1.0).has_value());
    EXPECT_TRUE(table.release(2, sounding(kBed, Sound::Sounding), 100).empty());
    EXPECT_TRUE(table.release(1, sounding(kOther, Sound::Sounding), 100).empty());
    EXPECT_EQ(table.claims().at(kBed.str()).count(1), 1u);
}

// A cue being stopped (fading out) when its last claim goes is held, and a
// second release of any owner while it is held never ramps it up.
TEST(DuckTable, AHeldCueNeverRampsUpUntilItSettles) {
    DuckTable table;
    table.claim(1, kBed, 0.2f, 100, 1.0);
    table.claim(2, kBed, 0.5f, 100, 1.0);
    EXPECT_TRUE(table.release(1, sounding(kBed, Sound::FadingOut), 1000).empty());
    ASSERT_TRUE(table.any_held());
    EXPECT_TRUE(table.release(2, sounding(kBed, Sound::FadingOut), 1000).empty());
    EXPECT_FLOAT_EQ(table.held().at(kBed.str()).level, 0.2f);
    // Settling skips it while it still fades out, unless forced.
    EXPECT_EQ(table.held_cues(), std::vector<audio::CueId>{kBed});
    EXPECT_TRUE(table.settle(sounding(kBed, Sound::FadingOut), false).empty());
    EXPECT_TRUE(table.any_held());
    const auto forced = table.settle(sounding(kBed, Sound::FadingOut), true);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_FLOAT_EQ(forced[0].level, 1.0f);
    EXPECT_EQ(forced[0].ramp_ms, 1000);
    EXPECT_FALSE(table.any_held());
}

struct SettleCase {
    const char* name;
    Sound sound;
    std::optional<std::int64_t> ramp_ms;
};

class DuckTableSettle : public ::testing::TestWithParam<SettleCase> {};

// A held cue settles to what its remaining claims say (0.5 here).
TEST_P(DuckTableSettle, GoesToItsClaimedLevel) {
    const SettleCase& c = GetParam();
    DuckTable table;
    table.claim(1, kBed, 0.2f, 100, 1.0);
    table.claim(2, kBed, 0.5f, 100, 1.0);
    table.release(1, sounding(kBed, Sound::FadingOut), 400);
    const auto ramps = table.settle(sounding(kBed, c.sound), false);
    EXPECT_FALSE(table.any_held());
    if (c.ramp_ms) {
        ASSERT_EQ(ramps.size(), 1u);
        EXPECT_FLOAT_EQ(ramps[0].level, 0.5f);
        EXPECT_EQ(ramps[0].ramp_ms, *c.ramp_ms);
    } else {
        EXPECT_TRUE(ramps.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sounds, DuckTableSettle,
                         ::testing::Values(SettleCase{"StoppedAtOnce", Sound::Stopped, 0},
                                           SettleCase{"PlayingAgainRamps", Sound::Sounding, 400},
                                           SettleCase{"GoneDropped", Sound::Gone, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new claim below a held cue's level takes it over from the hold; one
// above leaves it held.
TEST(DuckTable, AClaimBelowAHeldLevelEndsTheHold) {
    DuckTable table;
    table.claim(1, kBed, 0.4f, 100, 1.0);
    table.release(1, sounding(kBed, Sound::FadingOut), 1000);
    ASSERT_TRUE(table.any_held());
    EXPECT_FALSE(table.claim(2, kBed, 0.6f, 100, 1.0).has_value());
    EXPECT_TRUE(table.any_held());
    const auto lower = table.claim(3, kBed, 0.1f, 200, 1.0);
    ASSERT_TRUE(lower.has_value());
    EXPECT_FLOAT_EQ(lower->level, 0.1f);
    EXPECT_EQ(lower->ramp_ms, 200);
    EXPECT_FALSE(table.any_held());
}

TEST(DuckTable, MovedClaimsAreReleasedUnderTheirNewOwner) {
    DuckTable table;
    table.claim(1, kBed, 0.3f, 0, 1.0);
    table.claim(1, kOther, 0.6f, 0, 1.0);
    table.move_claims(1, 9);
    EXPECT_TRUE(table.release(1, {{kBed, Sound::Sounding}, {kOther, Sound::Sounding}}, 10).empty());
    const auto ramps = table.release(9, {{kBed, Sound::Sounding}, {kOther, Sound::Sounding}}, 10);
    ASSERT_EQ(ramps.size(), 2u);
    EXPECT_TRUE(table.claims().empty());
    table.claim(4, kBed, 0.3f, 0, 1.0);
    table.release(4, sounding(kBed, Sound::FadingOut), 10);
    table.clear();
    EXPECT_TRUE(table.claims().empty());
    EXPECT_FALSE(table.any_held());
}

}  // namespace
}  // namespace tavrosen::core
