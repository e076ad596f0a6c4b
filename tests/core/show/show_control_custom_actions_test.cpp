// Timed custom actions: fired once each when the playback reaches their
// time, in document order within one tick; an action queued for a start
// that has been replaced is skipped; an action that throws is logged and the
// others go on; "http-request" goes to the handler unchanged and the server
// sends nothing itself; the targets of "play-index".
// ShowControl runs on its own (ShowControlRig): the show's data, a fake of
// the document part and the null engine.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using test::ShowControlRig;
using test::ShowStage;

constexpr double kTick = ShowStage::kSequencerTickSec;

json request(int n) { return {{"type", "http-request"}, {"url", "http://127.0.0.1:9/" + std::to_string(n)}}; }

json at(double time_point, json action) { return {{"timePoint", time_point}, {"action", std::move(action)}}; }

struct Received {
    json action;
    double when;  // the hold's time when the handler ran
};

TEST(CustomActions, FireOnceAtTheirTimeInDocumentOrderAndSurviveAThrowingNeighbour) {
    ShowControlRig rig;
    const json actions = json::array({
        at(0.3, request(2)),
        at(0.1, request(1)),
        at(0.3, request(3)),
        at(0.5, {{"type", 5}}),  // a "type" that is no string throws
        at(0.5, request(4)),
        at(0.6, {{"type", "Stop-All"}}),  // names are exact
        {{"timePoint", 0.7}},             // no action: ignored
    });
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item("A", rig.tone(300, 1.5), {{"customActions", actions}})})));
    std::vector<Received> received;
    rig.show->set_external_action_handler([&](const json& action) {
        received.push_back({action, rig.now()});
        if (action["url"] == "http://127.0.0.1:9/3") throw std::runtime_error("client gone");
    });
    const std::size_t threw = test::log_lines_containing("sequencer action (item 'A') threw:");
    const std::size_t unknown = test::log_lines_containing("custom action: unknown type 'Stop-All'");
    ASSERT_TRUE(rig.begin());
    const double start = rig.now();
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(1.0));

    ASSERT_EQ(received.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)].action, request(i + 1));
    // Positions lead the hold by the output's delay, less than a tick.
    const double due[] = {0.1, 0.3, 0.3, 0.5};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(received[i].when - start, due[i] - kTick - 0.001) << i;
        EXPECT_LE(received[i].when - start, due[i] + kTick + 0.001) << i;
    }
    EXPECT_DOUBLE_EQ(received[1].when, received[2].when);  // one tick
    EXPECT_EQ(test::log_lines_containing("sequencer action (item 'A') threw:"), threw + 1);
    EXPECT_EQ(test::log_lines_containing("custom action: unknown type 'Stop-All'"), unknown + 1);
    EXPECT_EQ(rig.transport("A"), audio::TransportState::Playing);  // "Stop-All" is no stop-all
    const auto records = rig.show->sequencer().records();
    for (const auto& scheduled : records.at(0).custom_actions) EXPECT_TRUE(scheduled.fired);
}

// The first of two actions due in one tick restarts the item: the second
// belongs to the replaced start and is skipped; the new start fires both.
TEST(CustomActions, AnActionOfAReplacedStartIsSkipped) {
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {test::audio_item("A", rig.tone(300, 2.0), {{"customActions", {at(0.2, request(1)), at(0.2, request(2))}}})})));
    std::vector<json> received;
    bool restarted = false;
    rig.show->set_external_action_handler([&](const json& action) {
        received.push_back(action);
        if (restarted) return;
        restarted = true;
        ASSERT_TRUE(rig.show->stop_item("A"));
        rig.engine->find_cue(*rig.item_to_cue_id("A"))->stop_now();
        ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    });
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.8));
    EXPECT_EQ(received, (std::vector<json>{request(1), request(1), request(2)}));
}

// A "stop-all" action does what stop all does, each cue with its own
// fade-out: nothing it stops runs a window or an end behaviour afterwards
// (F, fading out under it, reaches its early advance, which would start N),
// the ducker's claims go (B, started after, plays at its own level, not at
// D's 0.2), and the preview, apart from the show, plays on and stays named.
TEST(CustomActions, AStopAllActionEndsTheShowsWatchAndItsDucksButLeavesThePreview) {
    ShowControlRig rig("Main Out,default;Phones");
    const json none = {{"mode", "none"}};
    json doc = test::show_document(
        {test::audio_item("bed", rig.tone(1000, 10.0), {{"duckingBehavior", none}}),
         test::audio_item("F", rig.tone(500, 2.0),
                          {{"duckingBehavior", none}, {"fadeOutDuration", 2.5}, {"endBehavior", {{"action", "next"}}}}),
         test::audio_item("N", rig.tone(900, 2.0)),
         test::audio_item("D", rig.tone(300, 10.0),
                          {{"duckingBehavior", {{"mode", "duck-others"}, {"duckLevel", 0.2}, {"duckFadeIn", 0.05},
                                                {"duckFadeOut", 0.05}}},
                           {"fadeOutDuration", 0.2},
                           {"customActions", {at(0.3, {{"type", "stop-all"}})}}}),
         test::audio_item("B", rig.tone(700, 2.0), {{"duckingBehavior", none}}),
         test::audio_item("P", rig.tone(1100, 1.0), {{"endBehavior", {{"action", "loop"}}}})});
    doc["settings"]["previewDevice"] = "Phones";
    ASSERT_TRUE(rig.load(doc));
    const core::PreviewSource source{rig.tone(1100, 1.0), 0.0, 0.0, true, "Phones"};
    ASSERT_TRUE(rig.preview.start("P", [&] { return source; }));  // its device opens while the clock runs free
    const audio::CueId preview = rig.preview.cue();
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("bed", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("F", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.show->play_item("D", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(3.0));
    for (const char* uuid : {"bed", "F", "D"}) EXPECT_EQ(rig.transport(uuid), audio::TransportState::Stopped) << uuid;
    EXPECT_EQ(rig.show->item_trigger_seq("N"), std::nullopt) << "the stop started what follows F";

    const double b = rig.now();
    ASSERT_TRUE(rig.show->play_item("B", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.5));
    EXPECT_GT(rig.envelope(700).at(b + 0.3) / ShowStage::kToneLevel, 0.98) << "B plays ducked";

    EXPECT_EQ(rig.preview.item_uuid(), "P");
    EXPECT_EQ(rig.preview.cue(), preview);
    const auto cue = rig.engine->find_cue(preview);
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
}

// Actions near the end fire before it: inside a crossfade (the item is
// watched until it has faded out), at the out point, and in the last scan
// period before a natural end or the end of a stop fade, whatever the phase
// of the sequencer's tick against the start.
TEST(CustomActions, ActionsNearTheEndFireBeforeTheEnd) {
    struct Case {
        const char* name;
        double seconds;
        json extra;
        std::vector<double> actions;
    };
    const Case cases[] = {
        {"inside a crossfade", 3.0, {{"crossFade", 2.0}, {"endBehavior", {{"action", "next"}}}}, {0.5, 2.0}},
        {"at the out point", 2.0, {{"outPoint", 1.0}}, {1.0}},
        {"in the last scan period", 1.0, json::object(), {0.99}},
        {"at the end of a stop fade", 1.0, {{"stopFade", 0.3}}, {0.995}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowControlRig rig;
        json actions = json::array();
        for (std::size_t i = 0; i < c.actions.size(); ++i)
            actions.push_back(at(c.actions[i], request(static_cast<int>(i) + 1)));
        json extra = c.extra;
        extra["customActions"] = actions;
        ASSERT_TRUE(rig.load(test::show_document(
            {test::audio_item("A", rig.tone(300, c.seconds), extra), test::audio_item("B", rig.tone(500, 1.0))})));
        std::vector<json> received;
        rig.show->set_external_action_handler([&](const json& action) { received.push_back(action); });
        ASSERT_TRUE(rig.begin());
        constexpr int kPhases = 5;
        for (int phase = 0; phase < kPhases; ++phase) {
            SCOPED_TRACE(phase);
            received.clear();
            // Each start at another point between two ticks.
            const double into = std::fmod(rig.now(), ShowStage::kSequencerTickSec);
            ASSERT_TRUE(rig.run_for(ShowStage::kSequencerTickSec - into + 0.01 * phase));
            ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
            ASSERT_TRUE(rig.run_for(c.seconds + 0.5));
            EXPECT_EQ(received.size(), c.actions.size());
            for (std::size_t i = 0; i < received.size() && i < c.actions.size(); ++i)
                EXPECT_EQ(received[i], request(static_cast<int>(i) + 1));
            rig.show->stop_all_cues(0);
            ASSERT_TRUE(rig.run_for(0.05));
        }
    }
}

TEST(CustomActions, PlayIndexFollowsTheShowsIndexPaths) {
    struct Case {
        const char* name;
        json index;
        std::vector<std::string> started;
    };
    const Case cases[] = {
        {"a child of a group", {0, 1}, {"c1"}},
        {"past the children", {0, 5}, {}},
        {"negative", {-1}, {}},
        {"empty", json::array(), {}},
        {"not an array", "0", {}},
        {"a group: its start behaviour", {0}, {"c0"}},
        {"non-integers skipped", {"x", 1.5, 2}, {"D"}},
    };
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document(
        {{{"type", "group"},
          {"uuid", "G"},
          {"children", {test::audio_item("c0", rig.tone(300, 2.0)), test::audio_item("c1", rig.tone(500, 2.0))}}},
         test::audio_item("C", rig.tone(600, 2.0)), test::audio_item("D", rig.tone(700, 2.0))})));
    ASSERT_TRUE(rig.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = [&](const std::string& uuid) { return rig.show->item_trigger_seq(uuid); };
        const std::vector<std::optional<std::uint64_t>> seqs = {before("c0"), before("c1"), before("C"), before("D")};
        rig.show->execute_custom_action({{"type", "play-index"}, {"index", c.index}});
        std::vector<std::string> started;
        const char* uuids[] = {"c0", "c1", "C", "D"};
        for (std::size_t i = 0; i < 4; ++i)
            if (rig.show->item_trigger_seq(uuids[i]) != seqs[i]) started.emplace_back(uuids[i]);
        EXPECT_EQ(started, c.started);
        rig.show->stop_all_cues(0);
    }
}

// The clients make the request: the handler gets the object as written,
// members the server knows nothing of included, and no log line, not even a
// failing handler's or a missing one's, carries any of it (a url or body may
// hold credentials).
TEST(CustomActions, AnHttpRequestIsForwardedWholeAndNeverLogged) {
    const json action = {{"type", "http-request"},
                         {"url", "http://127.0.0.1:9/lights?key=url-secret-7f3a"},
                         {"method", "POST"},
                         {"headers", {{"Authorization", "Bearer header-secret-51c2"}}},
                         {"body", "{\"scene\":\"body-secret-9d04\"}"},
                         {"extra", {1, 2.5, nullptr}}};
    const char* const secrets[] = {"url-secret-7f3a", "header-secret-51c2", "body-secret-9d04", "/lights"};
    ShowControlRig rig;
    ASSERT_TRUE(rig.load(test::show_document({test::audio_item(
        "A", rig.tone(300, 1.0), {{"customActions", {at(0.1, action), at(0.2, action), at(0.3, action)}}})})));
    std::vector<json> received;
    rig.show->set_external_action_handler([&](const json& got) {
        received.push_back(got);
        if (received.size() == 2) throw std::runtime_error("client gone");
    });
    ASSERT_TRUE(rig.begin());
    ASSERT_TRUE(rig.show->play_item("A", -1.0, {}, -1.0));
    ASSERT_TRUE(rig.run_for(0.45));
    rig.show->set_external_action_handler({});
    rig.show->execute_custom_action(action);

    EXPECT_EQ(received, std::vector<json>(3, action));
    for (const char* secret : secrets) EXPECT_EQ(test::log_lines_containing(secret), 0u) << secret;
}

TEST(CustomActions, AnHttpRequestWithoutAHandlerIsLostWithAWarning) {
    ShowControlRig rig;
    rig.show->set_external_action_handler({});
    const std::size_t before = test::log_lines_containing("custom action http-request: no handler installed");
    rig.show->execute_custom_action(request(1));
    rig.show->execute_custom_action(json::array({request(1)}));  // not an object: nothing
    EXPECT_EQ(test::log_lines_containing("custom action http-request: no handler installed"), before + 1);
}

}  // namespace
}  // namespace tavrosen::core
