/*
 * Applies a cue model to a running audio engine and checks what the engine then holds. The fixture
 * starts an engine and makes a tone file, each test builds a model and hands it over through
 * apply, and the results are read back from the engine. Applying also changes the model, since
 * mixer records take on the ids the engine gave them, so later lookups must go through the updated
 * records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "audio/engine/topology.h"
#include "core/document/cue_model.h"
#include "core/document/cue_model_engine.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/core_project_fixtures.h"
#include "support/common_missing_tool.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

class CueModelEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("ffmpeg program not available");
        ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
        // The backend variable is set before the engine is constructed, so it is in place whenever
        // the engine comes to read it.
        engine_ = std::make_unique<audio::AudioEngine>();
        ASSERT_TRUE(engine_->start());
        tone_ = test::make_tone(dir_.path(), "tone.wav", {});
        ASSERT_FALSE(tone_.empty());
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, when the engine may not
        // have been created yet.
        if (engine_) engine_->stop();
    }

    // The cue model fixture with its media pointed at a real file.
    CueModelDocument fixture_model() {
        json doc = test::read_project_fixture("cue-model-v2.vexor");
        // Cues that cannot load are skipped, so without a real file here the lookups by id would
        // find nothing.
        for (json& cue : doc["cues"]) cue["file_path"] = tone_.string();
        return read_cue_model_document(doc);
    }

    // Takes the model by non-const reference because the mixer ids in it are rewritten.
    void apply(CueModelDocument& model) {
        apply_cue_model_to_engine(*engine_, model.cues, model.mixer_channels, model.item_routes, model.mixer_routes,
                                  model.master_assignments);
    }

    test::TempDir dir_;
    std::filesystem::path tone_;
    // Declared after dir_ so that it is destroyed first, while the directory with the tone file
    // still exists.
    std::unique_ptr<audio::AudioEngine> engine_;
};

TEST_F(CueModelEngine, CuesLoadUnderTheirIdsWithTheirSettings) {
    CueModelDocument model = fixture_model();
    CueMeta missing;
    missing.id = audio::CueId("cue-missing");
    missing.file_path = dir_ / "none.wav";
    model.cues.emplace("cue-missing", missing);
    apply(model);

    const auto intro = engine_->find_cue(audio::CueId("cue-intro"));
    ASSERT_TRUE(intro);
    EXPECT_NEAR(intro->gain_db(), -3.0f, 1e-3);
    EXPECT_EQ(intro->fade_in_ms(), 250);
    EXPECT_EQ(intro->fade_out_ms(), 1500);
    EXPECT_TRUE(intro->ltc_enabled());
    const auto walkin = engine_->find_cue(audio::CueId("cue-walkin"));
    ASSERT_TRUE(walkin);
    EXPECT_FALSE(walkin->ltc_enabled());
    EXPECT_FALSE(engine_->find_cue(audio::CueId("cue-missing"))) << "a cue that cannot load is skipped";
}

TEST_F(CueModelEngine, MixersAreCreatedAnewAndRoutesFollowThem) {
    CueModelDocument model = fixture_model();
    apply(model);

    ASSERT_EQ(model.mixer_channels.size(), 2u);
    // Looked up after apply under the old key; fx.id is by now the engine's id, the one
    // find_mixer_channel needs.
    const MixerChannelMeta& fx = model.mixer_channels.at("mix-fx");
    EXPECT_NE(fx.id.str(), "mix-fx") << "the record takes the engine's new id; the key stays";
    const auto channel = engine_->find_mixer_channel(fx.id);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->mute.load());

    // The mixer routes name the model's ids; they reach the new mixers.
    const auto topology = engine_->snapshot_topology();
    ASSERT_TRUE(topology);
    // Guards the index 2 below, which needs at least three masters.
    ASSERT_GT(topology->masters.size(), 2u);
    EXPECT_FALSE(topology->masters[2].sends.empty()) << "mix-fx reaches master 2";

    // An assignment to a device that is not open is refused.
    EXPECT_EQ(engine_->master_destination(2), std::nullopt);
}

TEST_F(CueModelEngine, AssignmentsToAnOpenDeviceTakeEffect) {
    // The device has to be open before the model is applied, since an assignment to a device that
    // is not open is refused.
    const audio::DeviceId device = engine_->open_default_device(2);
    ASSERT_FALSE(device.empty());
    CueModelDocument model = fixture_model();
    model.master_assignments = {MasterAssignment{4, device.str(), 1}, MasterAssignment{5, "", 0}};
    apply(model);
    EXPECT_EQ(engine_->master_destination(4), (audio::MasterDestination{device, 1}));
    EXPECT_EQ(engine_->master_destination(5), std::nullopt) << "an empty device means unassigned";
}

}  // namespace
}  // namespace tavrosen::core
