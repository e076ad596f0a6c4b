// Preview on a second null device ("Phones") while the show plays on the
// first ("Main Out"): the preview is heard on the phones only, also while
// other items load and route; its in and out points and loop; its failures,
// which leave a running preview alone only where nothing was changed yet;
// and stopping, also by stop all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_log_history.h"
#include "support/common_wait.h"
#include "support/audio_envelope.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"
#include "support/core_edit_document.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowRig;

constexpr double kFull = ShowRig::kToneLevel;
constexpr double kSilent = 0.005;
const char* const kDevices = "Main Out,default;Phones";

json show(ShowRig& rig, json settings = {{"previewDevice", "Phones"}}) {
    json doc = test::show_document(
        {test::audio_item("A", rig.tone(300, 4.0)), test::audio_item("P", rig.tone(700, 4.0)),
         test::audio_item("window", rig.tone(500, 2.0),
                          {{"inPoint", 0.2}, {"outPoint", 0.6}, {"endBehavior", {{"action", "loop"}}}}),
         test::audio_item("once", rig.tone(500, 2.0), {{"inPoint", 0.2}, {"outPoint", 0.6}})});
    doc["settings"] = settings;
    return doc;
}

// The most recent seconds of one channel of the phones.
test::ToneEnvelope phones(const ShowRig& rig, double hz, double seconds, std::size_t channel) {
    const auto capture = rig.engine.backend->capture("Phones");
    const auto frames = capture->last_frames(static_cast<std::size_t>(seconds * capture->sample_rate()));
    return test::ToneEnvelope(frames.at(channel), hz, capture->sample_rate());
}

TEST(Preview, IsHeardOnThePhonesAloneWhileTheShowPlaysAndItemsLoad) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    ASSERT_TRUE(rig.state->start_preview("P"));  // opens the phones while the clock runs
    EXPECT_EQ(rig.state->current_preview_item_uuid(), "P");
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));

    // Loads and default routing passes race the previews started meanwhile.
    std::atomic<bool> done{false};
    std::thread router([&] {
        while (!done.load()) rig.engine->ensure_default_routing();
    });
    for (int i = 0; i < 40; ++i) {
        if (i % 10 == 0)
            rig.state->add_item(test::audio_item(test::numbered("new", i), rig.tone(300, 0.5)), "", false);
        ASSERT_TRUE(rig.state->start_preview("P"));
        const audio::CueId cue = rig.state->current_preview_cue_id();
        for (std::size_t channel = 0; channel < 2; ++channel) {
            const auto sends = test::cue_sends(*rig.engine.engine, cue, channel);
            EXPECT_TRUE(std::all_of(sends.begin(), sends.end(),
                                    [](const test::Send& s) { return std::get<0>(s) == "Preview"; }))
                << "preview " << i << " channel " << channel;
        }
        ASSERT_TRUE(rig.run_for(0.02));
    }
    done = true;
    router.join();
    ASSERT_TRUE(rig.run_for(0.5));

    // From after A's first window on (its hard start spreads over every band).
    EXPECT_LT(rig.envelope(700).max_between(0.05, rig.now()), kSilent);
    EXPECT_GT(rig.envelope(300).at(rig.now() - 0.1) / kFull, 0.98);
    for (std::size_t channel = 0; channel < 2; ++channel) {  // a mono item on both sides
        EXPECT_NEAR(phones(rig, 700, 0.3, channel).at(0.15) / kFull, 1.0, 0.02) << channel;
        EXPECT_LT(phones(rig, 300, 0.3, channel).max_between(0.0, 0.3), kSilent) << channel;
    }
    // Forty previews, one device and one mixer.
    std::size_t mixers = 0;
    for (const auto& mixer : rig.engine->snapshot_topology()->mixers) mixers += mixer->name == "Preview";
    EXPECT_EQ(mixers, 1u);
}

TEST(Preview, PlaysBetweenTheInAndOutPointsAndLoopsThereWhenTheItemLoops) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    ASSERT_TRUE(rig.state->start_preview("window"));
    const auto cue = rig.engine->find_cue(rig.state->current_preview_cue_id());
    ASSERT_NE(cue, nullptr);
    ASSERT_TRUE(rig.engine.wait_simulated_ns(1'500'000'000));
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
    EXPECT_GE(cue->stats().position_seconds, 0.2);
    EXPECT_LE(cue->stats().position_seconds, 0.6);

    ASSERT_TRUE(rig.state->start_preview("once"));
    EXPECT_EQ(rig.engine->find_cue(cue->id()), nullptr);  // the first was unloaded
    const auto once = rig.engine->find_cue(rig.state->current_preview_cue_id());
    ASSERT_TRUE(rig.engine.wait_simulated_ns(1'000'000'000));
    EXPECT_EQ(once->transport_state(), audio::TransportState::Stopped);
    // A preview that ended stays until the next start or stop.
    EXPECT_EQ(rig.state->current_preview_item_uuid(), "once");
    EXPECT_TRUE(rig.state->stop_preview());
    EXPECT_FALSE(rig.state->stop_preview());
    EXPECT_EQ(rig.engine->find_cue(once->id()), nullptr);
}

TEST(Preview, FailuresLeaveTheRunningPreviewOnlyWhenNothingChangedYet) {
    struct Case {
        const char* name;
        std::string item;
        json settings;
        bool preview_survives;
    };
    const Case cases[] = {
        {"no uuid", "", {{"previewDevice", "Phones"}}, true},
        {"no such item", "ghost", {{"previewDevice", "Phones"}}, true},
        {"its file is missing", "missing", {{"previewDevice", "Phones"}}, true},
        {"no preview device", "A", json::object(), false},
        {"a device not listed", "A", {{"previewDevice", "Nope"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig(kDevices);
        ASSERT_TRUE(rig.load(show(rig)));
        ASSERT_TRUE(rig.state->start_preview("P"));
        const audio::CueId running = rig.state->current_preview_cue_id();
        test::edit_document(rig.state->data(), [&](json& doc) {
            doc["settings"] = c.settings;
            doc["items"].push_back(test::audio_item("missing", (rig.dir.path() / "nowhere.wav").string()));
        });
        EXPECT_FALSE(rig.state->start_preview(c.item));
        if (c.preview_survives) {
            EXPECT_EQ(rig.state->current_preview_cue_id(), running);
            EXPECT_EQ(rig.engine->find_cue(running)->transport_state(), audio::TransportState::Playing);
        } else {
            EXPECT_TRUE(rig.state->current_preview_cue_id().empty());
            EXPECT_EQ(rig.state->current_preview_item_uuid(), "");
            EXPECT_EQ(rig.engine->find_cue(running), nullptr);
        }
    }
}

TEST(Preview, ADeviceNamedByItsIdIsTheOneOpenedAlready) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    ASSERT_TRUE(rig.state->start_preview("P"));
    std::string phones_id;
    for (const auto& device : rig.engine->enumerate_devices())
        if (device.display_name == "Phones" && device.is_open) phones_id = device.id;
    ASSERT_FALSE(phones_id.empty());
    test::edit_document(rig.state->data(), [&](json& doc) { doc["settings"]["previewDevice"] = phones_id; });
    ASSERT_TRUE(rig.state->start_preview("A"));
    std::size_t open = 0;
    for (const auto& device : rig.engine->enumerate_devices()) open += device.is_open;
    EXPECT_EQ(open, 2u);
}

TEST(Preview, StopAllStopsAndClearsThePreview) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    ASSERT_TRUE(rig.state->start_preview("P"));
    const audio::CueId cue = rig.state->current_preview_cue_id();
    ASSERT_TRUE(rig.begin());
    rig.state->stop_all_cues(200);
    EXPECT_TRUE(rig.state->current_preview_cue_id().empty());
    EXPECT_EQ(rig.state->current_preview_item_uuid(), "");
    EXPECT_EQ(rig.engine->find_cue(cue), nullptr);
    EXPECT_EQ(rig.state->state_summary()["preview"], json({{"active", false}, {"itemUuid", ""}}));
    EXPECT_FALSE(rig.state->stop_preview());
}

// The preview keeps its own lock: what it plays is read while a document
// step holds the project's state mutex, and the summary, cached until the
// document changes, shows each start and stop at once.
TEST(Preview, IsReadBesideTheStateMutexAndTheSummaryFollowsIt) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    EXPECT_EQ(rig.state->state_summary()["preview"], json({{"active", false}, {"itemUuid", ""}}));
    ASSERT_TRUE(rig.state->start_preview("P"));
    EXPECT_EQ(rig.state->state_summary()["preview"], json({{"active", true}, {"itemUuid", "P"}}));
    {
        core::ShowData::Writing held(rig.state->data());
        std::string read;
        std::atomic<bool> returned{false};
        std::thread reader([&] {
            read = rig.state->current_preview_item_uuid();
            returned = true;
        });
        EXPECT_TRUE(test::wait_until([&] { return returned.load(); }, std::chrono::seconds(3)))
            << "the preview's item was read under the state mutex";
        held.unlock();
        reader.join();
        EXPECT_EQ(read, "P");
    }
    EXPECT_TRUE(rig.state->stop_preview());
    EXPECT_EQ(rig.state->state_summary()["preview"], json({{"active", false}, {"itemUuid", ""}}));
}

// Stop all never waits for a preview start. With the clock held no device
// can open, so a preview start on a device not yet open waits there; stop
// all returns meanwhile and stops the show. Once the clock runs the preview
// starts after all, playing and named, as if it had come after the stop.
TEST(Preview, StopAllDoesNotWaitForAPreviewStart) {
    ShowRig rig(kDevices);
    ASSERT_TRUE(rig.load(show(rig)));
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.state->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.2));
    std::atomic<bool> started{false};
    const std::string mark = "preview test: the preview start begins";
    Logger::info("{}", mark);
    std::thread starter([&] { started = rig.state->start_preview("P"); });
    // The start has reached its device once the phones' stream is set up
    // (logged before it is started, which waits for the clock): had it not,
    // this test would pass without showing anything, never fail.
    EXPECT_TRUE(test::wait_until([&] {
        const std::string history = test::log_history();
        const auto at = history.rfind(mark);
        return at != std::string::npos && history.find("AudioEngine: device 'Phones' ring ", at) != std::string::npos;
    }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        rig.state->stop_all_cues(0);
        stopped = true;
    });
    const bool returned = test::wait_until([&] { return stopped.load(); }, std::chrono::seconds(3));
    EXPECT_TRUE(returned) << "stop all waited for the preview start";
    EXPECT_FALSE(started.load()) << "the preview start did not wait for its device";
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Stopped);
    // The clock runs: the device opens and the preview starts.
    std::atomic<bool> done{false};
    std::thread clock([&] {
        while (!done.load())
            if (!rig.run_for(0.01)) break;
    });
    stopper.join();
    starter.join();
    done = true;
    clock.join();
    EXPECT_TRUE(started.load());
    EXPECT_EQ(rig.state->current_preview_item_uuid(), "P");
    const auto cue = rig.engine->find_cue(rig.state->current_preview_cue_id());
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
}

}  // namespace
}  // namespace tavrosen::core
