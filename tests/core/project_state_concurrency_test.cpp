#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "core/document/task_window.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_document_probe.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Races whole-document replacements (each starting a background pass)
// against single-item loads, bulk mirrors, closes and the readers. Whatever
// the interleaving: progress never passes its total, and once everything has
// settled the engine holds exactly the cues the project records, every bound
// item among them; nothing is loaded twice or left behind.
TEST(ProjectStateConcurrency, LoadsMirrorsAndResetsAgainstDocumentReplacement) {
    test::TempDir dir;
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 0.1, 1);
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        const fs::path path = dir / test::numbered("f", i, ".wav");
        fs::create_hard_link(tone, path);
        files.push_back(path.string());
    }
    // Two documents sharing some items, with the media of one item swapped.
    const auto document = [&](int variant) {
        std::vector<json> items;
        for (int i = 0; i < 5; ++i) {
            const int file = (variant == 1 && i == 2) ? 5 : i;
            items.push_back(test::audio_item(test::numbered("item", i + variant), files[file]));
        }
        items.push_back(test::audio_item("none", ""));
        return test::show_document(items, {{"cartItems", {{{"slot", 0}, {"itemUuid", "item1"}}}}});
    };

    set_mirror_worker_window(2);
    test::NullEngine engine;
    {
        ProjectState state(*engine.engine);
        test::DocumentProbe probe(state.document());
        std::atomic<bool> stop{false}, progress_wrong{false}, closing{false};
        std::vector<std::thread> threads;

        threads.emplace_back([&] {
            for (int round = 0; round < 30; ++round) {
                probe.adopt_document(document(round % 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        threads.emplace_back([&] {
            for (int round = 0; !stop.load(); ++round) {
                // A close waits for every pending load: a steady stream of new
                // ones would hold it for its whole 20 s.
                if (!closing.load()) probe.queue_item_load(test::numbered("item", round % 6));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                probe.mirror_now();
                std::this_thread::sleep_for(std::chrono::milliseconds(7));
            }
        });
        threads.emplace_back([&] {
            for (int round = 0; round < 4 && !stop.load(); ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                closing = true;
                state.reset();
                closing = false;
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                const json r = state.audio_readiness();
                if (r["loaded"].get<std::uint64_t>() > r["total"].get<std::uint64_t>()) progress_wrong = true;
                for (int i = 0; i < 6; ++i) {
                    const std::string uuid = test::numbered("item", i);
                    if (auto cue = state.item_to_cue_id(uuid)) (void)state.cue_to_item_uuid(*cue);
                    (void)state.item_ready_to_play(uuid);
                }
                (void)state.list_cues();
            }
        });

        threads[0].join();
        stop = true;
        for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();

        // Settle on the last document, then compare the engine with the records.
        probe.adopt_document(document(1));
        state.document().join_background_mirror();
        ASSERT_TRUE(test::wait_until([&] { return state.audio_readiness()["pendingCount"] == 0; }));
        EXPECT_FALSE(progress_wrong.load());

        std::set<std::string> recorded;
        for (const CueMeta& record : state.list_cues()) recorded.insert(record.id.str());
        engine->ensure_default_routing();
        std::set<std::string> held;
        for (const auto& entry : engine->snapshot_topology()->items) held.insert(entry.item->id().str());
        EXPECT_EQ(held, recorded);
        for (int i = 1; i < 6; ++i) {
            const std::string uuid = test::numbered("item", i);
            const auto cue = state.item_to_cue_id(uuid);
            ASSERT_TRUE(cue.has_value()) << uuid;
            EXPECT_EQ(held.count(cue->str()), 1u) << uuid;
            EXPECT_TRUE(state.item_ready_to_play(uuid)) << uuid;
        }
        EXPECT_EQ(state.find_cue(*state.item_to_cue_id("item3"))->file_path, fs::path(files[5]));
        EXPECT_EQ(state.audio_readiness()["failedCount"], 1);  // the item without media
    }
    set_mirror_worker_window(0);
}

// Level edits of the items race the background pass that sets every cue
// from the document a batch of items at a time (the first pass loading the
// cues, the later ones keeping them): whatever the interleaving, each cue
// ends at the level its item ends with, never at one the pass read before
// an edit.
TEST(ProjectStateConcurrency, LevelEditsDuringAPassLeaveEveryCueAtItsItemsLevel) {
    constexpr int kItems = 160;  // more than two batches of the pass
    test::TempDir dir;
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 0.05, 1);
    std::vector<json> items;
    for (int i = 0; i < kItems; ++i) {
        const fs::path path = dir / test::numbered("t", i, ".wav");
        fs::create_hard_link(tone, path);
        items.push_back(test::audio_item(test::numbered("item", i), path.string(), {{"volume", 0.5}}));
    }
    const json document = test::show_document(items);

    set_mirror_worker_window(2);
    test::NullEngine engine;
    {
        ProjectState state(*engine.engine);
        test::DocumentProbe probe(state.document());
        int edits_during_passes = 0;
        for (int round = 0; round < 6; ++round) {
            std::vector<double> level(kItems, 0.5);
            ASSERT_TRUE(state.replace_full_document(document));
            for (int k = 0; state.is_audio_loading(); k = (k + 7) % kItems) {
                const double volume = 0.1 + 0.001 * static_cast<double>(++edits_during_passes % 800);
                ASSERT_TRUE(state.update_item(test::numbered("item", k), {{"volume", volume}}));
                level[static_cast<std::size_t>(k)] = volume;
            }
            state.document().join_background_mirror();
            for (int i = 0; i < kItems; ++i) {
                const std::string uuid = test::numbered("item", i);
                const auto cue = state.item_to_cue_id(uuid);
                ASSERT_TRUE(cue.has_value()) << uuid;
                const auto loaded = engine->find_cue(*cue);
                ASSERT_NE(loaded, nullptr) << uuid;
                EXPECT_NEAR(loaded->gain_db(), 20.0 * std::log10(level[static_cast<std::size_t>(i)]), 1e-3)
                    << uuid << " in round " << round;
            }
        }
        EXPECT_GT(edits_during_passes, 0);
    }
    set_mirror_worker_window(0);
}

// Pollers of the summary against an operator renaming the selected item: a
// poll started after a rename was answered shows that name or a later one,
// and no poller ever sees a name go back.
TEST(ProjectStateConcurrency, SummaryPollersSeeEveryAnsweredRenameInOrder) {
    constexpr int kRenames = 300;
    test::NullEngine engine;
    ProjectState state(*engine.engine);
    ASSERT_TRUE(state.load_from_json(test::show_document(
        {{{"type", "group"}, {"uuid", "G"}, {"displayName", "0"}, {"children", json::array()}}})));
    ASSERT_EQ(state.set_selected_item("G"), ProjectState::SelectionChange::Changed);
    std::atomic<int> answered{0};
    std::atomic<bool> wrong{false}, stop{false};
    std::vector<std::thread> pollers;
    for (int p = 0; p < 4; ++p) {
        pollers.emplace_back([&] {
            int last = 0;
            while (last < kRenames && !stop.load()) {
                const int floor = answered.load(std::memory_order_acquire);
                const int seen = std::stoi(state.state_summary()["selection"]["name"].get<std::string>());
                if (seen < floor || seen < last) wrong = true;
                last = seen;
            }
        });
    }
    bool renamed = true;
    for (int k = 1; k <= kRenames && renamed; ++k) {
        renamed = state.update_item("G", {{"displayName", std::to_string(k)}});
        answered.store(k, std::memory_order_release);
    }
    stop = true;
    for (std::thread& t : pollers) t.join();
    EXPECT_TRUE(renamed);
    EXPECT_FALSE(wrong.load());
}

// Pollers of the summary and the header, and lookups, against GOs, each
// one run of holds whose changes are counted at its end: a poll started
// after a GO was answered shows that GO's trigger or a later one, no poller
// sees the triggers go back, and the readers share the state mutex with
// one another while the GOs write under it.
TEST(ProjectStateConcurrency, PollersSeeEveryAnsweredGo) {
    constexpr int kGos = 200;
    test::TempDir dir;
    const std::string tone = test::make_wav(dir.path(), "tone.wav", 60.0, 1).string();
    const json alongside = {{"duckingBehavior", {{"mode", "none"}}}};
    test::NullEngine engine;
    ProjectState state(*engine.engine);
    ASSERT_TRUE(state.load_from_json(
        test::show_document({test::audio_item("A", tone, alongside), test::audio_item("B", tone, alongside)})));
    ASSERT_TRUE(test::wait_until([&] { return state.item_ready_to_play("A") && state.item_ready_to_play("B"); }));
    const auto newest_trigger = [](const json& summary) {
        std::int64_t newest = 0;
        for (const json& row : summary["playing"]) newest = std::max(newest, row.value("triggerSeq", std::int64_t{0}));
        return newest;
    };
    std::atomic<int> answered{0};
    std::atomic<bool> wrong{false}, stop{false};
    std::vector<std::thread> readers;
    for (int p = 0; p < 3; ++p) {
        readers.emplace_back([&] {
            std::int64_t last = 0;
            while (!stop.load()) {
                const int floor = answered.load(std::memory_order_acquire);
                const std::int64_t seen = newest_trigger(state.state_summary());
                if (seen < floor || seen < last) wrong = true;
                last = seen;
            }
        });
    }
    readers.emplace_back([&] {
        while (!stop.load()) {
            (void)state.header_document();
            (void)state.item_to_cue_id("A");
            (void)state.next_item_override();
            (void)state.current_playback_snapshot();
        }
    });
    bool fired = true;
    for (int k = 1; k <= kGos && fired; ++k) {
        const char* uuid = k % 2 != 0 ? "A" : "B";
        fired = state.set_next_item_override(uuid, true) && state.go() == uuid;
        answered.store(k, std::memory_order_release);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(newest_trigger(state.state_summary()), kGos);
}

}  // namespace
}  // namespace tavrosen::core
