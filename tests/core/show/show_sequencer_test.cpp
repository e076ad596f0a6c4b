// The show sequencer on its own: a null engine, a host that records what it
// is handed, and records made by the test.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "core/show/show_sequencer.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

using Kind = ShowSequencer::ActionKind;

class RecordingHost : public ShowSequencer::Host {
public:
    void run_show_action(const ShowSequencer::PendingAction& pending) override {
        std::lock_guard lock(mutex_);
        actions_.push_back(pending);
    }
    void settle_show_ducks() override {}
    std::vector<ShowSequencer::PendingAction> actions() const {
        std::lock_guard lock(mutex_);
        return actions_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ShowSequencer::PendingAction> actions_;
};

struct SequencerRig {
    test::TempDir dir;
    test::NullEngine engine;
    RecordingHost host;
    ShowSequencer show{*engine.engine, host};

    // A record of a started item under a new generation.
    SequencedItem start(const std::string& uuid, const audio::CueId& cue) {
        SequencedItem record;
        record.item_uuid = uuid;
        record.cue_id = cue;
        record.generation = show.begin_start(uuid, cue, false).generation;
        show.record(record);
        return record;
    }
};

ShowSequencer::PendingAction pending(const SequencedItem& item, Kind kind) {
    ShowSequencer::PendingAction action;
    action.item = item;
    action.kind = kind;
    return action;
}

TEST(ShowSequencer, TheFenceAdmitsOnlyTheCurrentStartAndADroppingActionEndsIt) {
    SequencerRig rig;
    const SequencedItem first = rig.start("A", audio::CueId("a"));
    const SequencedItem second = rig.start("A", audio::CueId("a"));  // not sounding: a new start
    EXPECT_GT(second.generation, first.generation);
    EXPECT_EQ(rig.show.records().size(), 1u);
    EXPECT_FALSE(rig.show.admit(pending(first, Kind::NaturalEnd)));
    EXPECT_TRUE(rig.show.admit(pending(second, Kind::StopFade)));      // keeps the entry
    EXPECT_TRUE(rig.show.admit(pending(second, Kind::CustomAction)));  // so does this
    EXPECT_TRUE(rig.show.admit(pending(second, Kind::NaturalEnd)));    // takes it
    EXPECT_FALSE(rig.show.admit(pending(second, Kind::CustomAction)));
}

// A start of a cue that still sounds plays on under its generation; one
// crossfading out is a new start.
TEST(ShowSequencer, ASoundingStartKeepsItsRecordUnlessItCrossfadesOut) {
    SequencerRig rig;
    const SequencedItem first = rig.start("A", audio::CueId("a"));
    ShowSequencer::Start again = rig.show.begin_start("A", audio::CueId("a"), true);
    ASSERT_TRUE(again.running.has_value());
    EXPECT_EQ(again.generation, first.generation);
    EXPECT_TRUE(again.previous.empty());
    EXPECT_TRUE(rig.show.records().empty());  // out of the scan's sight until recorded
    SequencedItem fading = *again.running;
    fading.crossfade_fired = true;
    rig.show.record(fading);
    const ShowSequencer::Start over = rig.show.begin_start("A", audio::CueId("a"), true);
    EXPECT_FALSE(over.running.has_value());
    ASSERT_EQ(over.previous.size(), 1u);
    EXPECT_GT(over.generation, first.generation);
    EXPECT_EQ(rig.show.fence().at("A"), over.generation);
}

TEST(ShowSequencer, RecordsLeaveByItemByCueOrAllAtOnce) {
    SequencerRig rig;
    const auto fill = [&] {
        rig.show.clear();
        rig.start("A", audio::CueId("a"));
        rig.start("B", audio::CueId("b"));
        rig.start("C", audio::CueId("c"));
    };
    fill();
    EXPECT_EQ(rig.show.drop_item("B").size(), 1u);
    EXPECT_EQ(rig.show.fence().count("B"), 0u);
    EXPECT_EQ(rig.show.records().size(), 2u);

    fill();
    const auto dropped = rig.show.drop_cues({audio::CueId("a"), audio::CueId("c")});
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(rig.show.records().size(), 1u);
    EXPECT_EQ(rig.show.fence().size(), 1u);

    fill();
    ASSERT_TRUE(rig.show.drop_first("C").has_value());
    EXPECT_FALSE(rig.show.drop_first("C").has_value());
    rig.show.start_group_run(GroupRun{"G", {"A", "B"}, "", "", {}, 0});
    EXPECT_EQ(rig.show.take_all().size(), 2u);
    EXPECT_TRUE(rig.show.records().empty());
    EXPECT_TRUE(rig.show.fence().empty());
    EXPECT_TRUE(rig.show.group_runs().empty());
}

TEST(ShowSequencer, GroupRunsEndByTransitionCancellationOrCompletion) {
    SequencerRig rig;
    const std::uint64_t outer = rig.show.start_group_run(GroupRun{"outer", {"A", "B", "C"}, "next", "", {}, 0});
    const std::uint64_t inner = rig.show.start_group_run(GroupRun{"inner", {"B", "C"}, "", "", {}, 0});
    EXPECT_NE(outer, inner);
    EXPECT_EQ(rig.show.innermost_run_listing("B")->group_uuid, "inner");
    EXPECT_EQ(rig.show.innermost_run_listing("A")->group_uuid, "outer");
    EXPECT_FALSE(rig.show.innermost_run_listing("Z").has_value());

    // A step from A to B leaves no run (the outer lists both); one from B to
    // A leaves the inner, which ends.
    EXPECT_EQ(rig.show.prepare_transition("A", "B"), std::vector<std::uint64_t>{outer});
    EXPECT_EQ(rig.show.group_runs().size(), 2u);
    EXPECT_EQ(rig.show.prepare_transition("B", "A"), std::vector<std::uint64_t>{outer});
    EXPECT_EQ(rig.show.group_runs().size(), 1u);

    // A second start of a group replaces its run under a new id.
    const std::uint64_t again = rig.show.start_group_run(GroupRun{"outer", {"A", "B"}, "", "", {}, 0});
    EXPECT_GT(again, inner);
    EXPECT_FALSE(rig.show.end_group_run("outer", outer));
    rig.show.cancel_group_runs("A", {again});
    EXPECT_EQ(rig.show.group_runs().size(), 1u);
    rig.show.cancel_group_runs("A", {});
    EXPECT_TRUE(rig.show.group_runs().empty());
}

// A cue that has gone is handed over once and its record dropped; an action
// due at a cue's position fires once; a stopped cue that was not fading
// raises nothing.
TEST(ShowSequencer, ATickHandsWhatIsDueToTheHostOnce) {
    SequencerRig rig;
    const audio::CueId loaded = rig.engine->load_cue(test::make_wav(rig.dir.path(), "tone.wav", 1.0));
    ASSERT_FALSE(loaded.empty());
    SequencedItem with_action;
    with_action.item_uuid = "A";
    with_action.cue_id = loaded;
    with_action.generation = rig.show.begin_start("A", loaded, false).generation;
    with_action.custom_actions.push_back({0.0, {{"type", "play-item"}, {"uuid", "B"}}, false});
    rig.show.record(with_action);
    rig.start("gone", audio::CueId("no-such-cue"));

    rig.show.tick();
    rig.show.tick();
    const auto actions = rig.host.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, Kind::CustomAction);
    EXPECT_EQ(actions[0].action.at("uuid"), "B");
    EXPECT_EQ(actions[1].kind, Kind::CueGone);
    EXPECT_EQ(actions[1].item.item_uuid, "gone");
    ASSERT_EQ(rig.show.records().size(), 1u);
    EXPECT_TRUE(rig.show.records()[0].custom_actions[0].fired);
}

TEST(ShowSequencer, ItsThreadTicksUntilStopped) {
    SequencerRig rig;
    rig.start("gone", audio::CueId("no-such-cue"));
    rig.show.start();
    EXPECT_TRUE(test::wait_until([&] { return !rig.host.actions().empty(); }));
    rig.show.stop();
    rig.show.stop();
    rig.start("gone again", audio::CueId("still-none"));
    const std::size_t seen = rig.host.actions().size();
    rig.show.tick();  // by hand, as a test on its own clock does
    EXPECT_EQ(rig.host.actions().size(), seen + 1);
}

}  // namespace
}  // namespace tavrosen::core
