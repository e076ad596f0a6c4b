// Races preview starts and stops, and changes of the preview device, against
// stop all and a show whose timed custom actions trigger items from the
// sequencer thread. Stop all never waits for a preview start and spares the
// cue a start has loaded, so whatever the interleaving a preview that the
// state still names is loaded and playing (its item loops, so nothing else
// stops it), and the engine holds no other preview cue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowRig;

// Cues the engine sends to a "Preview" mixer.
std::size_t preview_cues(ShowRig& rig) {
    const auto topology = rig.engine->snapshot_topology();
    std::size_t count = 0;
    for (const auto& entry : topology->items) {
        bool previewed = false;
        for (const auto& sends : entry.sends)
            for (const auto& send : sends) previewed = previewed || topology->mixers.at(send.mixer)->name == "Preview";
        count += previewed;
    }
    return count;
}

TEST(PreviewConcurrency, StartsStopsAndDeviceChangesRaceStopAllAndCustomActions) {
    ShowRig rig("Main Out,default;Phones;Desk");
    const json loop = {{"endBehavior", {{"action", "loop"}}}};
    const auto at = [](double time_point, json action) { return json{{"timePoint", time_point}, {"action", action}}; };
    json doc = test::show_document(
        {test::audio_item("A", rig.tone(300, 0.3),
                          {{"customActions", {at(0.0, {{"type", "play-item"}, {"uuid", "B"}}),
                                              at(0.1, {{"type", "play-index"}, {"index", {2}}})}}}),
         test::audio_item("B", rig.tone(500, 0.3),
                          {{"customActions", {at(0.05, {{"type", "play-item"}, {"uuid", "A"}})}}}),
         test::audio_item("P", rig.tone(700, 1.0), loop)});
    doc["settings"] = {{"previewDevice", "Phones"}};
    ASSERT_TRUE(rig.load(doc));
    ASSERT_TRUE(rig.begin());

    constexpr int kRounds = 60;
    std::atomic<int> running{4};
    // The show's clock, and with it the sequencer ticks that fire the
    // actions, runs until the others are done.
    std::thread clock([&] {
        while (running.load() > 0)
            if (!rig.run_for(ShowRig::kSequencerTickSec)) break;
    });
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::mt19937 random(1);
        for (int i = 0; i < kRounds; ++i) {
            if (random() % 3) rig.state->start_preview("P");
            else rig.state->stop_preview();
        }
        --running;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) rig.state->patch_settings({{"previewDevice", i % 2 ? "Desk" : "Phones"}});
        --running;
    });
    threads.emplace_back([&] {
        std::mt19937 random(2);
        for (int i = 0; i < kRounds; ++i) {
            rig.state->trigger_item(random() % 2 ? "A" : "B", -1.0, {}, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        }
        --running;
    });
    threads.emplace_back([&] {
        std::mt19937 random(3);
        for (int i = 0; i < kRounds; ++i) {
            rig.state->stop_all_cues(random() % 2 ? 0 : 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
        }
        --running;
    });
    for (std::thread& t : threads) t.join();
    clock.join();

    const auto expect_preview_whole = [&] {
        const audio::CueId previewed = rig.state->current_preview_cue_id();
        if (previewed.empty()) {
            EXPECT_EQ(preview_cues(rig), 0u);
            return;
        }
        const auto cue = rig.engine->find_cue(previewed);
        ASSERT_NE(cue, nullptr);
        EXPECT_NE(cue->transport_state(), audio::TransportState::Stopped);
        EXPECT_NE(cue->transport_state(), audio::TransportState::FadingOut);
        EXPECT_EQ(preview_cues(rig), 1u);
    };
    expect_preview_whole();

    // One start against one stop all at a time: either order leaves a
    // preview that plays or none at all. The clock runs meanwhile (a device
    // opens or closes only while it does).
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> done{false};
        std::thread ticking([&] {
            while (!done.load())
                if (!rig.run_for(0.01)) break;
        });
        std::thread starter([&] { rig.state->start_preview("P"); });
        rig.state->stop_all_cues(0);
        starter.join();
        done = true;
        ticking.join();
        expect_preview_whole();
    }

    // A final stop all leaves no preview behind, in the state or the engine.
    rig.state->stop_all_cues(0);
    EXPECT_TRUE(rig.state->current_preview_cue_id().empty());
    EXPECT_EQ(rig.state->current_preview_item_uuid(), "");
    EXPECT_EQ(preview_cues(rig), 0u);
}

}  // namespace
}  // namespace tavrosen::core
