/*
 * Applies project settings, given as JSON, to an audio engine and reads the outcome back from the
 * engine. The cases cover the output ceiling, the limiter and the device latency, including
 * settings that are absent or of the wrong type. Wrong types are handled in two ways: latency
 * figures are passed over, while a mistyped target, meter or limiter setting throws.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/audio_settings.h"
#include "core/document/client_document.h"
#include "support/core_project_fixtures.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// The variable is set before the engine is constructed, and stays set for the rest of the process.
std::unique_ptr<audio::AudioEngine> null_engine() {
    ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
    return std::make_unique<audio::AudioEngine>();
}

TEST(ApplyAudioSettings, CeilingAndLimiterFollowTheSettings) {
    auto engine = null_engine();
    const struct {
        const char* name;
        json settings;
        float ceiling;
        bool limiter;
    } cases[] = {
        {"show fixture: radio with a -3 dB ceiling", test::read_project_fixture("show.vexor")["settings"], -3.0f, true},
        {"default document: live", default_empty_document()["settings"], -0.1f, true},
        {"no target: ebu", json::object(), -1.0f, true},
        {"limiter off", {{"outputTarget", "netflix"}, {"disableLimiter", true}}, -2.0f, false},
        {"settings not an object", json("loud"), -1.0f, true},
    };
    for (const auto& c : cases) {
        // Set to the opposite of what is expected first, so a match proves that the call wrote the
        // limiter state and did not just find it so.
        engine->set_limiter_enabled(!c.limiter);
        apply_audio_settings(*engine, c.settings);
        EXPECT_FLOAT_EQ(engine->config().ceiling_db, c.ceiling) << c.name;
        EXPECT_EQ(engine->limiter_enabled(), c.limiter) << c.name;
    }
}

// The device latency: one figure for all, figures by name; figures of
// another type are passed over when a document is adopted.
TEST(ApplyAudioSettings, DeviceLatencyForAllAndByDevice) {
    auto engine = null_engine();
    const struct {
        const char* name;
        json settings;
        double all_ms;
        std::vector<std::pair<std::string, double>> by_device;
    } cases[] = {
        {"none", json::object(), 0.0, {}},
        {"for all", {{"deviceLatencyMs", 20}}, 20.0, {}},
        {"by device", {{"deviceLatencyMs", 20}, {"deviceLatencyMsByDevice", {{"vexor_b", 10}}}}, 20.0, {{"vexor_b", 10.0}}},
        {"mistyped figures", {{"deviceLatencyMs", "20"}, {"deviceLatencyMsByDevice", {{"a", "x"}, {"b", 7}}}}, 0.0,
         {{"b", 7.0}}},
        {"null", {{"deviceLatencyMs", nullptr}, {"deviceLatencyMsByDevice", nullptr}}, 0.0, {}},
        {"beyond the range: held to it", {{"deviceLatencyMs", 5000}}, 1000.0, {}},
    };
    // One engine serves all rows, so each call must also clear what the row before left: after the
    // row that sets "b" to 7, the null row expects no device entries at all.
    for (const auto& c : cases) {
        apply_audio_settings(*engine, c.settings);
        EXPECT_EQ(engine->device_latency().all_ms, c.all_ms) << c.name;
        EXPECT_EQ(engine->device_latency().by_device, c.by_device) << c.name;
    }
}

TEST(ApplyAudioSettings, AMistypedSettingChangesNothing) {
    auto engine = null_engine();
    // The starting point is netflix, with a ceiling of -2 dB and the limiter on.
    apply_audio_settings(*engine, json{{"outputTarget", "netflix"}});
    // The first two rows pair a valid "live" with one mistyped value. Live would move the ceiling
    // to -0.1 dB, so finding -2 after the throw shows that nothing is applied until the whole
    // object has been read.
    for (const json& bad : {json{{"outputTarget", "live"}, {"meterBallistics", 3}},
                            json{{"outputTarget", "live"}, {"disableLimiter", "yes"}},
                            json{{"outputTarget", 5}}}) {
        EXPECT_THROW(apply_audio_settings(*engine, bad), json::type_error) << bad.dump();
        EXPECT_FLOAT_EQ(engine->config().ceiling_db, -2.0f) << bad.dump();
        EXPECT_TRUE(engine->limiter_enabled()) << bad.dump();
    }
}

}  // namespace
}  // namespace tavrosen::core
