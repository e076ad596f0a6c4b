// The preview on its own: a null engine with the show's device and a
// second one for the phones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/preview/preview.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

struct PreviewRig {
    test::TempDir dir;
    test::NullEngine engine{"Main Out,default;Phones;Desk"};
    Preview preview{*engine.engine};
    std::filesystem::path stereo = test::make_wav(dir.path(), "stereo.wav", 2.0, 2);

    PreviewRig() { engine->start(); }

    ~PreviewRig() {
        preview.release();
        engine->stop();
    }

    bool start(const std::string& item, Preview::Source source) {
        return preview.start(item, [&] { return source; });
    }
    Preview::Source on(const std::string& device) const { return {stereo, 0.0, 0.0, false, device}; }
    std::size_t preview_mixers() const {
        std::size_t n = 0;
        for (const auto& mixer : engine->snapshot_topology()->mixers) n += mixer->name == "Preview";
        return n;
    }
};

TEST(PreviewAlone, PlaysThroughItsOwnMixerAndKeepsTheDeviceForTheNextStart) {
    PreviewRig rig;
    ASSERT_TRUE(rig.start("P", rig.on("Phones")));
    const audio::CueId first = rig.preview.cue();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(rig.preview.item_uuid(), "P");
    for (std::size_t channel = 0; channel < 2; ++channel) {
        const auto sends = test::cue_sends(*rig.engine.engine, first, channel);
        ASSERT_FALSE(sends.empty());
        EXPECT_TRUE(std::all_of(sends.begin(), sends.end(),
                                [](const test::Send& s) { return std::get<0>(s) == "Preview"; }));
    }
    // A second start replaces the cue on the same device and mixer.
    ASSERT_TRUE(rig.start("Q", rig.on("Phones")));
    EXPECT_EQ(rig.engine->find_cue(first), nullptr);
    EXPECT_EQ(rig.preview.item_uuid(), "Q");
    EXPECT_EQ(rig.preview_mixers(), 1u);

    const audio::CueId second = rig.preview.cue();
    EXPECT_TRUE(rig.preview.stop());
    EXPECT_FALSE(rig.preview.stop());
    EXPECT_EQ(rig.engine->find_cue(second), nullptr);
    EXPECT_TRUE(rig.preview.item_uuid().empty());
    EXPECT_EQ(rig.preview_mixers(), 1u);  // kept for the next preview
}

TEST(PreviewAlone, FailuresLeaveTheRunningPreviewOnlyWhenNothingChangedYet) {
    struct Case {
        const char* name;
        std::string item;
        bool missing_file;
        std::string device;
        bool survives;
    };
    const Case cases[] = {
        {"no uuid", "", false, "Phones", true},
        {"no file", "M", true, "Phones", true},
        {"no device", "A", false, "", false},
        {"a device not listed", "A", false, "Nope", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewRig rig;
        ASSERT_TRUE(rig.start("P", rig.on("Phones")));
        const audio::CueId running = rig.preview.cue();
        Preview::Source source = rig.on(c.device);
        if (c.missing_file) source.media = rig.dir.path() / "nowhere.wav";
        EXPECT_FALSE(rig.start(c.item, source));
        if (c.survives) {
            EXPECT_EQ(rig.preview.cue(), running);
            EXPECT_NE(rig.engine->find_cue(running), nullptr);
        } else {
            EXPECT_TRUE(rig.preview.cue().empty());
            EXPECT_EQ(rig.engine->find_cue(running), nullptr);
        }
    }
}

// A changed device setting stops the running preview; the next start sets
// the new device up in place of the old one, still with one mixer.
TEST(PreviewAlone, ADeviceChangeStopsItAndTheNextStartMovesToTheNewDevice) {
    PreviewRig rig;
    ASSERT_TRUE(rig.start("P", rig.on("Phones")));
    const audio::CueId running = rig.preview.cue();
    rig.preview.device_changed();
    EXPECT_TRUE(rig.preview.cue().empty());
    EXPECT_EQ(rig.engine->find_cue(running), nullptr);
    const auto desk = rig.engine.backend->capture("Desk");
    ASSERT_NE(desk, nullptr);
    ASSERT_TRUE(rig.start("P", rig.on("Desk")));
    EXPECT_EQ(rig.preview_mixers(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return desk->frames_played() > desk->silent_frames(); }))
        << desk->frames_played() << " frames played, " << desk->silent_frames() << " silent";
}

// What a close takes while it resets the project: the published cue, taken
// once, with the starting cue untouched.
TEST(PreviewAlone, TheTakenCueIsGoneForTheNextStop) {
    PreviewRig rig;
    ASSERT_TRUE(rig.start("P", rig.on("Phones")));
    EXPECT_TRUE(rig.preview.cues().starting.empty());
    const audio::CueId taken = rig.preview.take_cue();
    EXPECT_FALSE(taken.empty());
    EXPECT_TRUE(rig.preview.item_uuid().empty());
    EXPECT_TRUE(rig.preview.cues().published.empty());
    EXPECT_FALSE(rig.preview.stop_published());
    rig.engine->unload_cue(taken);
}

// The operator trims the running preview: a range is refused with no
// preview, when it is no range from a point at or after the start, and when
// the engine no longer holds the cue; whether it loops is asked only of a
// range that is set, and the preview then comes round inside it.
TEST(PreviewAlone, ARangeTrimsTheRunningPreviewOnly) {
    using Range = Preview::RangeResult;
    PreviewRig rig;
    int asked = 0;
    const auto loop = [&] {
        ++asked;
        return true;
    };
    EXPECT_EQ(rig.preview.set_range(0.5, 1.5, loop), Range::NoPreview);
    ASSERT_TRUE(rig.start("P", rig.on("Phones")));
    const struct {
        const char* name;
        double in, out;
    } refused[] = {
        {"empty", 1.0, 1.0},
        {"reversed", 1.5, 0.5},
        {"before the start", -0.1, 1.0},
        {"no number", std::nan(""), 1.0},
        {"no end", 0.5, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : refused) EXPECT_EQ(rig.preview.set_range(c.in, c.out, loop), Range::InvalidRange) << c.name;
    EXPECT_EQ(asked, 0);

    EXPECT_EQ(rig.preview.set_range(0.5, 1.5, loop), Range::Set);
    EXPECT_EQ(asked, 1);
    const auto cue = rig.engine->find_cue(rig.preview.cue());
    ASSERT_NE(cue, nullptr);
    EXPECT_TRUE(test::wait_until([&] { return cue->stats().position_seconds > 1.2; }));
    EXPECT_TRUE(test::wait_until([&] { return cue->stats().position_seconds < 1.0; }));
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);

    rig.engine->unload_cue(rig.preview.cue());
    EXPECT_EQ(rig.preview.set_range(0.5, 1.5, loop), Range::NotLoaded);
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tavrosen::core
