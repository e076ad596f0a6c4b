/*
 * Turns settings objects into meter levels, a meter mode and meter ballistics, and checks the
 * results against fixed values. The functions under test take only JSON, so no engine or project
 * is set up. The output target picks a preset that supplies bands, ceiling, loudness and unit; the
 * ceiling and the meter mode can then be overridden by their own settings. The tests also pin down
 * which bad values fall back quietly and which throw json::type_error.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/document/client_document.h"
#include "core/output_target.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// Widens as the levels do, so expected values match exactly: -0.1f becomes about -0.1000000015,
// which is not the double -0.1.
double f(float value) {
    return static_cast<double>(value);
}

TEST(OutputTargets, EveryPresetGivesItsTenLevels) {
    const struct {
        const char* name;
        float blue, green_min, green_max, yellow_min, yellow_max, ceiling, loudness;
        const char* unit;
    } cases[] = {
        {"ebu-r128", -28, -28, -20, -20, -1, -1, -23, "LUFS"},
        {"streaming", -19, -19, -11, -11, -1, -1, -14, "LUFS"},
        {"radio", -21, -21, -13, -13, -1, -1, -16, "LUFS"},
        {"netflix", -32, -32, -24, -24, -2, -2, -27, "LUFS"},
        {"live", -24, -24, -9, -9, -0.1f, -0.1f, -18, "dBFS"},
    };
    // Ties the table to the preset list: a sixth preset fails here until the count, and with it a
    // row, is added.
    EXPECT_EQ(kOutputTargets.size(), 5u);
    for (const auto& c : cases) {
        const json levels = compute_output_target_levels(json{{"outputTarget", c.name}});
        // Whole objects are compared, so a missing or extra key fails too. Red has no column of
        // its own because it starts where yellow ends.
        const json expected = {
            {"blueBelow", f(c.blue)},        {"greenMin", f(c.green_min)},
            {"greenMax", f(c.green_max)},    {"yellowMin", f(c.yellow_min)},
            {"yellowMax", f(c.yellow_max)},  {"redAbove", f(c.yellow_max)},
            {"limiterCeilingDb", f(c.ceiling)}, {"loudnessTargetLufs", f(c.loudness)},
            {"meterUnit", c.unit},           {"waveformColor", "#00e676"},
        };
        EXPECT_EQ(levels, expected) << c.name;
        // JSON equality treats -28 and -28.0 as equal, so the comparison above would not notice a
        // level stored as an integer.
        for (const char* key : {"blueBelow", "limiterCeilingDb", "loudnessTargetLufs"})
            EXPECT_TRUE(levels[key].is_number_float()) << c.name << " " << key;
    }
    // Single-precision rounding shows in the widened value.
    EXPECT_NE(compute_output_target_levels(json{{"outputTarget", "live"}})["limiterCeilingDb"].get<double>(), -0.1);
}

TEST(OutputTargets, MissingOrUnknownTargetFallsBackToEbu) {
    const json ebu = compute_output_target_levels(json{{"outputTarget", "ebu-r128"}});
    EXPECT_EQ(compute_output_target_levels(json::object()), ebu);
    EXPECT_EQ(compute_output_target_levels(json{{"outputTarget", "cinema"}}), ebu);
    EXPECT_EQ(compute_output_target_levels(json{{"outputTarget", "LIVE"}}), ebu) << "names are case-sensitive";
    // Settings that are no object read as empty, never as a type error.
    EXPECT_EQ(compute_output_target_levels(json("loud")), ebu);
    // A default-constructed json is null, which is no object either.
    EXPECT_EQ(compute_output_target_levels(json()), ebu);
    // The default document's target.
    const json live = compute_output_target_levels(default_empty_document()["settings"]);
    // Only the live preset has this unit, so the default document must name a target and not
    // merely reach the EBU fallback.
    EXPECT_EQ(live["meterUnit"], "dBFS");
    EXPECT_EQ(live["limiterCeilingDb"].get<double>(), f(-0.1f));
    // A mistyped name is an error the caller sees.
    EXPECT_THROW(compute_output_target_levels(json{{"outputTarget", 3}}), json::type_error);
    // A null value counts as present and mistyped, unlike a missing key, which falls back.
    EXPECT_THROW(compute_output_target_levels(json{{"outputTarget", nullptr}}), json::type_error);
}

// The accepted range is -60 to 0 with both ends included. Outside it, or with a string or null,
// the radio preset's -1 stays; a mistyped ceiling does not throw, unlike a mistyped target name.
TEST(OutputTargets, ACeilingSettingInRangeReplacesThePresetCeiling) {
    const struct {
        json ceiling;
        double expected;
    } cases[] = {
        {-3, -3.0}, {-60, -60.0}, {0, 0.0}, {-0.5, -0.5}, {-61, -1.0}, {1, -1.0}, {"-3", -1.0}, {nullptr, -1.0},
    };
    for (const auto& c : cases) {
        const json levels = compute_output_target_levels(json{{"outputTarget", "radio"}, {"limiterCeilingDb", c.ceiling}});
        EXPECT_EQ(levels["limiterCeilingDb"].get<double>(), c.expected) << c.ceiling.dump();
        EXPECT_EQ(levels["yellowMax"].get<double>(), -1.0) << "the bands stay the preset's";
        EXPECT_EQ(levels["loudnessTargetLufs"].get<double>(), -16.0);
    }
}

// Any string is taken as it stands, even "anything", while the number 7 is passed over for the
// target's unit. Without a target the EBU fallback gives LUFS.
TEST(MeterMode, AStringSettingWinsElseTheTargetsUnit) {
    const struct {
        json settings;
        const char* mode;
    } cases[] = {
        {{{"meterMode", "dBTP"}, {"outputTarget", "netflix"}}, "dBTP"},
        {{{"outputTarget", "netflix"}}, "LUFS"},
        {{{"outputTarget", "live"}}, "dBFS"},
        {{{"meterMode", 7}, {"outputTarget", "live"}}, "dBFS"},
        {{{"meterMode", "anything"}}, "anything"},
        {json::object(), "LUFS"},
        {json("text"), "LUFS"},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_meter_mode(c.settings), c.mode) << c.settings.dump();
}

// A missing name and an unknown one differ: the first gives 0/350/300 ms, the second 1/300/300, as
// "VU" in capitals shows. Custom times are limited one by one, so -4, 20000 and 0 become 0, 10000
// and 1, and a time left out keeps its value from 1/300/300.
TEST(MeterBallisticsFromSettings, PresetsCustomTimesAndFallbacks) {
    const struct {
        const char* name;
        json settings;
        float attack, release, window;
    } cases[] = {
        {"default name", json::object(), 0.0f, 350.0f, 300.0f},
        {"preset", {{"meterBallistics", "vu"}}, 150.0f, 150.0f, 300.0f},
        {"unknown name", {{"meterBallistics", "VU"}}, 1.0f, 300.0f, 300.0f},
        {"custom without object", {{"meterBallistics", "custom"}}, 1.0f, 300.0f, 300.0f},
        {"custom limited",
         {{"meterBallistics", "custom"}, {"meterBallisticsCustom", {{"attackMs", -4}, {"releaseMs", 20000}, {"rmsWindowMs", 0}}}},
         0.0f, 10000.0f, 1.0f},
        {"custom partial",
         {{"meterBallistics", "custom"}, {"meterBallisticsCustom", {{"releaseMs", 120.5}}}}, 1.0f, 120.5f, 300.0f},
        {"custom object ignored for a preset",
         {{"meterBallistics", "ppm-i"}, {"meterBallisticsCustom", {{"attackMs", 99}}}}, 5.0f, 550.0f, 300.0f},
        {"settings not an object", json::array(), 0.0f, 350.0f, 300.0f},
    };
    for (const auto& c : cases) {
        const audio::MeterBallistics b = meter_ballistics_from_settings(c.settings);
        EXPECT_EQ(b.attack_ms, c.attack) << c.name;
        EXPECT_EQ(b.release_ms, c.release) << c.name;
        EXPECT_EQ(b.rms_window_ms, c.window) << c.name;
    }
    // A name that is no string throws here, whereas a mistyped meter mode is ignored.
    EXPECT_THROW(meter_ballistics_from_settings(json{{"meterBallistics", 1}}), json::type_error);
    EXPECT_THROW(meter_ballistics_from_settings(
                     json{{"meterBallistics", "custom"}, {"meterBallisticsCustom", {{"attackMs", "fast"}}}}),
                 json::type_error);
}

}  // namespace
}  // namespace tavrosen::core
