// Races the show's operations against each other from several threads: GO,
// triggers of items and groups, sequence steps, plays that duck or stop the
// others, engine-cue stops and the operator's setters, while the engine and
// the sequencer run. Whatever the interleaving: no lock is taken out of
// order (the checked build aborts), no data race (the sanitizer run), and
// the records stay whole: at most one record per item, each with its fence
// entry, at most one run per group, and no empty duck entry. ShowControl
// runs on its own: the show's data and a fake of the document part.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_control_fake.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

void expect_records_whole(const ShowSequencer& show) {
    const auto fence = show.fence();
    std::set<std::string> seen;
    for (const SequencedItem& r : show.records()) {
        EXPECT_TRUE(seen.insert(r.item_uuid).second) << "two records of " << r.item_uuid;
        auto entry = fence.find(r.item_uuid);
        ASSERT_NE(entry, fence.end()) << r.item_uuid;
        EXPECT_EQ(entry->second, r.generation) << r.item_uuid;
    }
    std::set<std::string> groups;
    for (const GroupRun& run : show.group_runs()) EXPECT_TRUE(groups.insert(run.group_uuid).second) << run.group_uuid;
    for (const auto& [cue, owners] : show.duck_claims()) EXPECT_FALSE(owners.empty()) << cue;
}

TEST(ShowConcurrency, GoTriggersStopsAndOperatorStateRaceEachOther) {
    test::TempDir dir;
    const std::string tone = test::make_wav(dir.path(), "tone.wav", 0.4, 1).string();
    const auto item = [&](const std::string& uuid, json extra) { return test::audio_item(uuid, tone, extra); };
    const json duck = {{"duckingBehavior", {{"mode", "duck-others"}, {"duckLevel", 0.3}, {"duckFadeIn", 0.02},
                                            {"duckFadeOut", 0.05}}}};
    const json next = {{"endBehavior", {{"action", "next"}}}, {"fadeOutDuration", 0.05}};
    const json doc = test::show_document(
        {item("a", next), item("b", duck), item("c", {{"startBehavior", {{"action", "play-item"}, {"targetUuid", "a"}}}}),
         {{"type", "group"},
          {"uuid", "g"},
          {"startBehavior", {{"action", "play-all"}}},
          {"children", {item("g1", duck), item("g2", next)}}},
         {{"type", "group"}, {"uuid", "h"}, {"children", {item("h1", next), item("h2", json::object())}}}});
    const std::vector<std::string> uuids = {"a", "b", "c", "g", "g1", "g2", "h", "h1", "h2", "missing"};

    test::NullEngine engine;
    ASSERT_TRUE(engine->start());
    test::LoneShow lone(*engine.engine);
    ShowControl& show = lone.control;
    std::atomic<std::uint64_t> arms{0}, events{0};
    show.set_next_item_broadcaster([&](const std::string&) { ++arms; });
    show.set_ui_state_broadcaster([&](const json&) { ++events; });
    ASSERT_TRUE(lone.load(doc));
    ASSERT_TRUE(lone.document.item_ready_to_play("h2"));
    show.start_sequencer();

    constexpr int kRounds = 150;
    std::vector<std::thread> threads;
    const auto worker = [&](unsigned seed, auto body) {
        threads.emplace_back([&uuids, seed, body] {
            std::mt19937 random(seed);
            for (int round = 0; round < kRounds; ++round) body(random, uuids[random() % uuids.size()]);
        });
    };
    worker(1, [&](std::mt19937& random, const std::string& uuid) {
        if (random() % 2) show.set_next_item_override(uuid, random() % 2);
        show.go();
    });
    worker(2, [&](std::mt19937& random, const std::string& uuid) {
        if (random() % 3 == 0) show.trigger_sequence_item(uuids[random() % uuids.size()], uuid, -1.0, {});
        else show.trigger_item(uuid, random() % 2 ? -1.0 : 0.0, {}, true);
    });
    worker(3, [&](std::mt19937& random, const std::string& uuid) {
        show.play_item(uuid, -1.0, {}, random() % 2 ? -1.0 : 0.1);
        if (const auto cue = lone.item_to_cue_id(uuids[random() % uuids.size()])) show.stop_cue(*cue);
    });
    worker(4, [&](std::mt19937& random, const std::string& uuid) {
        show.set_selected_item(uuid);
        show.step_selection(static_cast<std::int32_t>(random() % 5) - 2, {uuid});
        show.toggle_show_mode();
        show.set_ui_locale(random() % 2 ? "de-CH" : "en");
        (void)show.next_item_override();
        (void)show.item_trigger_seq(uuid);
    });
    for (std::thread& t : threads) t.join();

    expect_records_whole(show.sequencer());
    const std::string armed = show.next_item_override();
    EXPECT_TRUE(armed.empty() || std::find(uuids.begin(), uuids.end() - 1, armed) != uuids.end() - 1) << armed;
    EXPECT_GT(arms.load(), 0u);
    engine->stop_all(0, true);
    // Held ducks settle once their cues have stopped.
    EXPECT_TRUE(test::wait_until([&] { return show.sequencer().held_ducks().empty(); }));
}

}  // namespace
}  // namespace tavrosen::core
