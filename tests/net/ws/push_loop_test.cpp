// The live push loop: its messages as pure functions of what a tick read,
// the change trackers, and the loop ticking over a null-backend engine and
// a stub project with fake clients, paced on a simulated clock.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "net/device_state_record.h"
#include "net/ws/push_loop.h"
#include "net/ws/ws_client_registry.h"
#include "support/audio_engine_null.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/net_fake_connection.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using audio::CueId;
using audio::MeterSnapshot;
using nlohmann::json;
using test::FakeConnection;
using Strings = std::vector<std::string>;

// nlohmann::json keeps object keys sorted by default, which is why whole messages can be compared
// as text here and below. Expected strings must list their keys in alphabetical order.
const std::string kEmptyMeters = R"({"items":[],"master_channels":[],"mixer_channels":[],"type":"meters"})";

MeterSnapshot levels(float peak, float peak_max) {
    MeterSnapshot m;
    m.peak_db = peak;
    m.peak_max_db = peak_max;
    return m;
}

TEST(PushMessages, MasterListedWhileItCarriesSignalOrLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        MeterSnapshot meter;
        float gain_reduction;
        bool listed;
    };
    // A master is listed when its peak or held peak is above -119 dB, or its gain reduction is
    // below -0.05 dB. The limits themselves do not count: -119.0 is left out and -118.99 is
    // listed. NaN fails every such comparison, so a meter full of NaN is not listed.
    const Case cases[] = {
        {"floor", levels(-120.0f, -120.0f), 0.0f, false},
        {"thresholds exactly", levels(-119.0f, -119.0f), -0.05f, false},
        {"peak just above", levels(-118.99f, -120.0f), 0.0f, true},
        {"held peak only", levels(-120.0f, -30.0f), 0.0f, true},
        {"quiet but limiting", levels(-120.0f, -120.0f), -0.1f, true},
        {"limiting just below", levels(-120.0f, -120.0f), -0.0501f, true},
        {"all NaN", levels(nan, nan), nan, false},
    };
    for (const auto& c : cases) EXPECT_EQ(master_is_listed(c.meter, c.gain_reduction), c.listed) << c.name;
}

TEST(PushMessages, MetersCarryEveryEntryWithItsSevenKeys) {
    EXPECT_EQ(meters_message({}, {}, {}).dump(), kEmptyMeters);

    // The values are exact binary fractions, so they print as written, with no stray digits from
    // the step from float to double.
    MeterSnapshot m;
    m.peak_db = -6.0f;
    m.rms_db = -9.0f;
    m.peak_max_db = -3.0f;
    m.true_peak_db = -5.5f;
    m.true_peak_max_db = -2.5f;
    m.kw_ms = 0.25f;
    m.kw_ms_s = 0.125f;
    // The seven keys sort next to each other in sources and masters, so one fragment serves both.
    // In a mixer entry "mixer_id" sorts between "kw_ms_s" and "peak_db", so that entry is spelled
    // out in full.
    const std::string keys =
        R"("kw_ms":0.25,"kw_ms_s":0.125,"peak_db":-6.0,"peak_max_db":-3.0,"rms_db":-9.0,"true_peak_db":-5.5,"true_peak_max_db":-2.5)";
    const std::vector<CueMeters> cues{{"c1", 4, 1.5, {m, m}}};
    const std::vector<MixerMeters> mixers{{"mx", m}};
    // The first master sits at the floor and is left out. The second keeps its own index, 3,
    // rather than its place in the resulting array.
    const std::vector<MasterMeters> masters{{0, levels(-120.0f, -120.0f), 0.0f}, {3, m, -1.5f}};
    EXPECT_EQ(meters_message(cues, mixers, masters).dump(),
              R"({"items":[{"cue_id":"c1","playhead_seconds":1.5,"sources":[{)" + keys + "},{" + keys +
                  R"(}],"transport":4}],"master_channels":[{"gain_reduction_db":-1.5,"index":3,)" + keys +
                  R"(}],"mixer_channels":[{"kw_ms":0.25,"kw_ms_s":0.125,"mixer_id":"mx","peak_db":-6.0,"peak_max_db":-3.0,)"
                  R"("rms_db":-9.0,"true_peak_db":-5.5,"true_peak_max_db":-2.5}],"type":"meters"})");
}

TEST(PushMessages, CueStateOverAScriptedTransportSequence) {
    TransportChanges changes;
    Strings sent;
    // Asks the tracker first and builds a message only when it reports a change. Nine steps give
    // six messages: the first sight of a stopped cue and the two repeats stay silent.
    auto step = [&](const std::string& cue, std::uint8_t transport, double at) {
        if (!changes.update(cue, transport)) return;
        CueFacts facts{cue, transport, at, std::nullopt, std::nullopt};
        if (cue == "bound") {
            facts.item_uuid = "item-1";
            facts.trigger_seq = 7;
        }
        sent.push_back(cue_state_message(facts).dump());
    };
    step("c", 0, 0.0);    // first seen stopped: nothing
    step("c", 1, 0.1);    // playing
    step("c", 1, 0.5);    // the position moves: nothing (it travels in meters)
    step("c", 2, 0.6);    // fading in
    step("c", 4, 0.7);    // paused
    step("c", 4, 0.7);
    step("c", 3, 0.8);    // fading out
    step("c", 0, 0.0);    // stopped
    step("bound", 1, 2.0);  // first seen playing: announced
    EXPECT_EQ(sent, (Strings{
                        R"({"cue_id":"c","playhead_seconds":0.1,"transport":1,"type":"cue_state"})",
                        R"({"cue_id":"c","playhead_seconds":0.6,"transport":2,"type":"cue_state"})",
                        R"({"cue_id":"c","playhead_seconds":0.7,"transport":4,"type":"cue_state"})",
                        R"({"cue_id":"c","playhead_seconds":0.8,"transport":3,"type":"cue_state"})",
                        R"({"cue_id":"c","playhead_seconds":0.0,"transport":0,"type":"cue_state"})",
                        R"({"cue_id":"bound","item_uuid":"item-1","playhead_seconds":2.0,"transport":1,"trigger_seq":7,"type":"cue_state"})",
                    }));
    // A trigger sequence without an item is never carried.
    EXPECT_EQ(cue_state_message({"x", 1, 0.0, std::nullopt, 9}).dump(),
              R"({"cue_id":"x","playhead_seconds":0.0,"transport":1,"type":"cue_state"})");
}

TEST(PushMessages, DevicesAreAnnouncedOnlyWhenTheirFourFieldsChange) {
    DeviceChanges changes;
    audio::DeviceInfo d;
    d.id = "dev";
    struct Step {
        const char* name;
        std::function<void(audio::DeviceInfo&)> edit;
        bool announced;
    };
    const Step steps[] = {
        {"new device", [](audio::DeviceInfo&) {}, true},
        {"unchanged", [](audio::DeviceInfo&) {}, false},
        {"counters and ring", [](audio::DeviceInfo& x) {
             x.underrun_count = 40;
             x.callback_entry_count = 9000;
             x.ring_occupancy_frames = 512;
             x.clock_correction_ppm = 12;
         }, false},
        {"runtime state", [](audio::DeviceInfo& x) { x.runtime_state = "running"; }, true},
        {"clock master", [](audio::DeviceInfo& x) { x.is_clock_master = true; }, true},
        {"recovery id", [](audio::DeviceInfo& x) { x.recovery_request_id = 3; }, true},
        {"recovery status", [](audio::DeviceInfo& x) { x.recovery_status = "pending"; }, true},
        {"display name alone", [](audio::DeviceInfo& x) { x.display_name = "renamed"; }, false},
    };
    for (const auto& s : steps) {
        // The edits pile up on one device, so each step is compared with the state the step before
        // left behind, not with a fresh device.
        s.edit(d);
        EXPECT_EQ(changes.update(d), s.announced) << s.name;
    }
    audio::DeviceInfo other;
    other.id = "other";
    // Changes are tracked per device id, so a second device is new even though the first is
    // already known.
    EXPECT_TRUE(changes.update(other));
    // The message carries the whole record. Fields that do not cause an announcement, such as the
    // counters and the display name, therefore travel with the next one that something else
    // causes.
    EXPECT_EQ(device_state_message(d), (json{{"type", "device_state"}, {"device", device_info_to_json(d)}}));
}

TEST(PushMessages, SnapshotListsChangedOutputGainsAndThePreview) {
    SnapshotFacts facts;
    facts.cues = {{"c1", 1, 2.5, std::string("item-1"), 4}, {"c2", 4, 0.0, std::nullopt, std::nullopt}};
    // Filled by position: next item, selected item, show mode, locale, preview item. The preview
    // object in the message joins the last of these with the cue id set on the next line.
    facts.operator_state = {"next-1", "sel-1", true, "de", "prev-item"};
    facts.preview_cue = CueId("prev-cue");
    facts.master_gain_db = -6.0f;
    // The position in the list is the channel number, and channels at 0 dB are left out, so only 1
    // and 3 appear. When every channel is at 0 dB the key stays, with an empty array.
    facts.output_channel_gains_db = {0.0f, -3.0f, 0.0f, 6.0f};
    EXPECT_EQ(
        playback_snapshot_message(facts).dump(),
        R"({"cues":[{"cue_id":"c1","item_uuid":"item-1","playhead_seconds":2.5,"transport":1,"trigger_seq":4},)"
        R"({"cue_id":"c2","playhead_seconds":0.0,"transport":4}],"locale":"de","master_gain_db":-6.0,"next_item_uuid":"next-1",)"
        R"("output_channel_gains":[{"channel":1,"db":-3.0},{"channel":3,"db":6.0}],"preview":{"cue_id":"prev-cue",)"
        R"("item_uuid":"prev-item"},"selected_item_uuid":"sel-1","show_mode":true,"type":"playback_snapshot"})");
    facts.output_channel_gains_db.assign(32, 0.0f);
    EXPECT_EQ(playback_snapshot_message(facts)["output_channel_gains"], json::array());
}

TEST(PushPacing, PeriodAndAbsoluteSchedule) {
    // A rate of 0 is treated like 1 Hz, which keeps it from becoming a division by zero. At 30 Hz
    // the period is cut to whole nanoseconds: 1,000,000,000 / 30 gives 33,333,333.
    EXPECT_EQ(broadcast_period(0), 1s);
    EXPECT_EQ(broadcast_period(1), 1s);
    EXPECT_EQ(broadcast_period(30), 33333333ns);
    EXPECT_EQ(broadcast_period(1000), 1ms);
    // The next tick is due one period after the last due time, so work that ends at 4 ms, or
    // exactly at 10 ms, leaves it at 10 ms. At 25 ms that slot has passed, and the next is counted
    // from now: 25 + 10 = 35 ms, with nothing run for 10, 20 or 30.
    const PushClock::time_point t0{};
    EXPECT_EQ(next_tick_time(t0, 10ms, t0 + 4ms), t0 + 10ms);
    EXPECT_EQ(next_tick_time(t0, 10ms, t0 + 10ms), t0 + 10ms);
    // Behind: dropped, not caught up.
    EXPECT_EQ(next_tick_time(t0, 10ms, t0 + 25ms), t0 + 35ms);
}

// The project state as the loop sees it, with hooks into its reads.
struct StubSource : PushSource {
    // Mutable because the const project_cues locks it. It covers only cues; the other fields are
    // read without a lock, so change them between ticks or from a hook on the ticking thread.
    mutable std::mutex mutex;
    std::vector<CueId> cues;
    CueId preview;
    std::vector<audio::MixerChannelId> mixers;
    std::map<std::string, std::string> items;
    std::map<std::string, std::uint64_t> seqs;
    OperatorState op;
    // Runs before the mixers are returned, on the ticking thread. The tests use it to time ticks,
    // to make one slow, or to throw and so fail the whole tick.
    std::function<void()> on_mixers;    // once per tick, while meters are read
    // An exception thrown here fails only the snapshot; the rest of the tick goes on.
    std::function<void()> on_operator;  // while the snapshot is built

    std::vector<CueId> project_cues() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return cues;
    }
    CueId preview_cue() const override { return preview; }
    std::vector<audio::MixerChannelId> mixer_channels() const override {
        if (on_mixers) on_mixers();
        return mixers;
    }
    std::optional<std::string> cue_item(const CueId& cue) const override {
        const auto it = items.find(cue.str());
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::uint64_t> item_trigger_seq(const std::string& uuid) const override {
        const auto it = seqs.find(uuid);
        return it == seqs.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    OperatorState operator_state() const override {
        if (on_operator) on_operator();
        return op;
    }
};

struct LoopRig {
    // With start false the engine exists but does not run, for tests that need its devices to hold
    // still.
    explicit LoopRig(const std::string& devices = "Main Out", bool start = true) : engine(devices) {
        if (start) engine->start();
    }

    // The client is only registered here. Its snapshot comes with the next tick.
    std::shared_ptr<FakeConnection> connect() {
        auto c = std::make_shared<FakeConnection>();
        clients.add(c);
        return c;
    }
    // Moves the clock on by one period and then ticks at that time, so a test can run many ticks
    // without sleeping.
    void tick() { loop.tick(now += loop.period()); }

    // The loop below keeps references to the engine, the source and the registry, and its purge
    // hooks write the two counters. All of these must stay declared before it, so that they are
    // built first and destroyed last.
    test::NullEngine engine;
    StubSource source;
    WsClientRegistry clients;
    int token_purges = 0;
    int upload_purges = 0;
    PushLoop loop{*engine.engine, source, clients, 30,
                  Housekeeping{60s, [this] { ++token_purges; }, [this] { ++upload_purges; }}};
    PushClock::time_point now{};
};

// Returns the full texts in the order they were sent, so callers can compare them byte for byte or
// take the latest with back().
Strings of_type(const FakeConnection& c, const std::string& type) {
    Strings out;
    for (const auto& t : c.texts()) {
        if (json::parse(t)["type"] == type) out.push_back(t);
    }
    return out;
}

TEST(PushLoopTicks, ANewClientGetsTheSnapshotThenMetersThenTheChanges) {
    // Not started yet: no device changes under the test's feet.
    LoopRig rig("Main Out;Second", false);
    auto a = rig.connect();
    auto b = rig.connect();
    rig.tick();
    const Strings types = a->types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "playback_snapshot");
    EXPECT_EQ(types[1], "meters");
    EXPECT_EQ(types[2], "device_state");
    // Both clients got the very same snapshot text.
    EXPECT_EQ(a->sent()[0].text.get(), b->sent()[0].text.get());
    EXPECT_EQ(*a->sent()[0].text,
              R"({"cues":[],"locale":"en","master_gain_db":0.0,"next_item_uuid":"","output_channel_gains":[],)"
              R"("preview":{"cue_id":"","item_uuid":""},"selected_item_uuid":"","show_mode":false,"type":"playback_snapshot"})");
    // Every listed device once.
    EXPECT_EQ(of_type(*a, "device_state").size(), 2u);

    // With nothing loaded each later tick is exactly the empty meters
    // object, and the devices, unchanged, are not announced again.
    a->clear();
    for (int i = 0; i < 3; ++i) rig.tick();
    EXPECT_EQ(a->texts(), (Strings{kEmptyMeters, kEmptyMeters, kEmptyMeters}));

    // A device that opens appears under its new id, once it runs. Said
    // again only when what is watched of it changed: beside the whole
    // suite it was once said twice in the two ticks after it started.
    ASSERT_TRUE(rig.engine->start());
    const auto second = rig.engine->open_device_matching("Second", 2);
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(rig.engine.wait_state(second, "running"));
    // Forgets everything sent so far, so that only the two ticks after the device is known to run
    // are looked at.
    a->clear();
    rig.tick();
    rig.tick();
    std::vector<json> announced;
    for (const auto& text : of_type(*a, "device_state")) {
        const json device = json::parse(text)["device"];
        // The engine has just been started, so other devices may have changed too; only the newly
        // opened one is checked.
        if (device["id"] != second.str()) continue;
        // The same four fields that decide whether a device is announced. Two messages for this
        // device in a row are accepted only if one of these differs.
        const auto watched = [](const json& d) {
            return json::array({d["runtime_state"], d["is_clock_master"], d["recovery_request_id"], d["recovery_status"]});
        };
        if (!announced.empty()) {
            EXPECT_NE(watched(device), watched(announced.back())) << "announced again unchanged";
        }
        announced.push_back(device);
        EXPECT_EQ(device["runtime_state"], "running");
        EXPECT_EQ(device["is_open"], true);
    }
    EXPECT_GE(announced.size(), 1u);
}

// A 20 s tone file in the folder (empty path when it could not be made).
std::filesystem::path twenty_second_tone(const test::TempDir& dir) {
    test::ToneSpec tone;
    tone.seconds = 20.0;
    return test::make_tone(dir.path(), "tone.wav", tone);
}

// Two cues of one 20 s tone in the model, the first bound to item-1.
struct TwoCues {
    // The members below are initialised before this body runs, so both cues are already loaded.
    // The trigger sequence hangs on the item, not on the cue: the cue leads to "item-1", and that
    // leads to the number.
    explicit TwoCues(std::uint64_t trigger_seq) {
        rig.source.cues = {first, second};
        rig.source.items[first.str()] = "item-1";
        rig.source.seqs["item-1"] = trigger_seq;
    }
    // The order matters: the tone is made in the folder, and the rig must exist before it can load
    // the tone into the two cues.
    test::TempDir dir;
    std::filesystem::path file = twenty_second_tone(dir);
    LoopRig rig;
    CueId first = rig.engine->load_cue(file);
    CueId second = rig.engine->load_cue(file);
};

TEST(PushLoopTicks, CueStatesFollowTheEngineCues) {
    TwoCues cues(3);
    // Stops here when the tone could not be made or loaded, since nothing below makes sense
    // without a cue.
    ASSERT_FALSE(cues.first.empty());
    LoopRig& rig = cues.rig;
    const CueId bound = cues.first;
    const CueId orphan = cues.second;
    auto a = rig.connect();
    rig.tick();
    EXPECT_TRUE(of_type(*a, "cue_state").empty());  // first seen stopped

    rig.engine->play(bound);
    a->clear();
    rig.tick();
    rig.tick();
    Strings states = of_type(*a, "cue_state");
    // Two ticks but one message, because the second tick finds the transport unchanged.
    ASSERT_EQ(states.size(), 1u);
    json state = json::parse(states[0]);
    EXPECT_EQ(state["transport"], 1);
    EXPECT_EQ(state["item_uuid"], "item-1");
    EXPECT_EQ(state["trigger_seq"], 3);
    // The playing cue is metered with one entry per source channel.
    const json meters = json::parse(of_type(*a, "meters").back());
    // The second cue is in the model as well, but it is stopped and so has no entry.
    ASSERT_EQ(meters["items"].size(), 1u);
    EXPECT_EQ(meters["items"][0]["cue_id"], bound.str());
    EXPECT_EQ(meters["items"][0]["sources"].size(), 2u);

    rig.engine->find_cue(bound)->pause();
    rig.engine->play(orphan);
    a->clear();
    rig.tick();
    states = of_type(*a, "cue_state");
    // Both changes come out of one tick, in the order the model lists the cues: the pause of the
    // first, then the start of the second.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(json::parse(states[0])["transport"], 4);
    // The playhead depends on how far the engine has got, so it is copied from the message itself.
    // What is checked is the rest, above all that a cue without an item carries neither item_uuid
    // nor trigger_seq.
    EXPECT_EQ(json::parse(states[1]).dump(),
              json({{"cue_id", orphan.str()}, {"playhead_seconds", json::parse(states[1])["playhead_seconds"]},
                    {"transport", 1}, {"type", "cue_state"}}).dump());

    // Unloaded while the model still lists it: transport 0 at 0.0.
    rig.engine->unload_cue(bound);
    // Dropped from the model while playing: stopped once more, then never
    // again.
    {
        std::lock_guard<std::mutex> lock(rig.source.mutex);
        rig.source.cues = {bound};
    }
    a->clear();
    rig.tick();
    rig.tick();
    states = of_type(*a, "cue_state");
    // One message for each cue over two ticks: the unloaded cue goes from paused to stopped, and
    // the dropped one is said to have stopped once, then forgotten.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], R"({"cue_id":")" + bound.str() +
                             R"(","item_uuid":"item-1","playhead_seconds":0.0,"transport":0,"trigger_seq":3,"type":"cue_state"})");
    EXPECT_EQ(states[1], R"({"cue_id":")" + orphan.str() + R"(","playhead_seconds":0.0,"transport":0,"type":"cue_state"})");
}

// A cue dropped from the model while it sounds is announced stopped by the
// thread that pushes the removal, before that push, with the item it was
// announced for; the tick does not announce it again, and a cue that
// stopped before it went owes nothing.
TEST(PushLoopTicks, ACueDroppedWhileItSoundsIsAnnouncedStoppedBeforeTheRemoval) {
    TwoCues cues(5);
    LoopRig& rig = cues.rig;
    const CueId& sounding = cues.first;  // the one still sounding when it goes
    auto a = rig.connect();
    rig.engine->play(sounding);
    rig.engine->play(cues.second);
    rig.tick();
    rig.tick();
    ASSERT_EQ(of_type(*a, "cue_state").size(), 2u);
    rig.engine->find_cue(cues.second)->stop_now();
    // This tick announces the stop of the second cue, so the loop already has it as stopped when
    // the cue is dropped.
    rig.tick();

    rig.engine->unload_cue(sounding);
    rig.engine->unload_cue(cues.second);
    {
        std::lock_guard<std::mutex> lock(rig.source.mutex);
        rig.source.cues = {};
        // With the binding gone from the source, the "item-1" expected below can only come from
        // what the loop remembered when it announced the cue.
        rig.source.items.clear();
    }
    a->clear();
    // Has to come before the broadcast of the removal; the other way round, clients would hear of
    // a stop for a cue they had already been told to drop.
    rig.loop.announce_departed_cues();
    rig.clients.broadcast(std::make_shared<const std::string>(R"({"op":"item_removed","type":"doc_patch"})"));
    rig.tick();
    EXPECT_EQ(a->texts()[0], R"({"cue_id":")" + sounding.str() +
                                 R"(","item_uuid":"item-1","playhead_seconds":0.0,"transport":0,"trigger_seq":5,"type":"cue_state"})");
    EXPECT_EQ(a->texts()[1], R"({"op":"item_removed","type":"doc_patch"})");
    EXPECT_EQ(of_type(*a, "cue_state").size(), 1u);
}

TEST(PushLoopTicks, APatchDuringTheSnapshotBuildFollowsTheSnapshot) {
    LoopRig rig;
    auto a = rig.connect();
    const auto patch = std::make_shared<const std::string>(R"({"op":"selection_changed","type":"doc_patch"})");
    rig.source.op.selected_item_uuid = "old";
    rig.source.on_operator = [&] {
        rig.source.on_operator = nullptr;
        rig.clients.broadcast(patch);
    };
    rig.tick();
    const Strings types = a->types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "playback_snapshot");
    // A client applies the patch on top of the snapshot. If the patch came first, a snapshot built
    // from older state could undo it.
    EXPECT_EQ(a->texts()[1], *patch);
    EXPECT_EQ(types[2], "meters");
}

TEST(PushLoopTicks, AFailedSnapshotBuildLeavesTheClientWaiting) {
    LoopRig rig;
    auto a = rig.connect();
    rig.source.on_operator = [] { throw std::runtime_error("document busy"); };
    rig.tick();
    EXPECT_TRUE(test::log_contains("[WARNING] build_playback_snapshot failed: document busy"));
    EXPECT_TRUE(of_type(*a, "playback_snapshot").empty());
    // The failure is confined to the snapshot: the same tick still sends meters, and the client
    // stays marked as waiting, so the next tick tries again. Once served, it gets no second
    // snapshot.
    EXPECT_FALSE(of_type(*a, "meters").empty());
    rig.source.on_operator = nullptr;
    rig.tick();
    EXPECT_EQ(of_type(*a, "playback_snapshot").size(), 1u);
    rig.tick();
    EXPECT_EQ(of_type(*a, "playback_snapshot").size(), 1u);
}

TEST(PushLoopTicks, HousekeepingRunsEverySixtySecondsFromTheStart) {
    LoopRig rig;
    const PushClock::time_point t0{};
    // The first tick starts the count. Nothing is due at 59 s, both purges run at 60 s, 61 s is
    // too soon for another, and 121 s is past the next one due at 120 s. The loop is called
    // directly, since rig.tick() would need about 1800 steps for each minute.
    rig.loop.tick(t0);
    rig.loop.tick(t0 + 59s);
    EXPECT_EQ(rig.token_purges, 0);
    rig.loop.tick(t0 + 60s);
    rig.loop.tick(t0 + 61s);
    EXPECT_EQ(rig.token_purges, 1);
    EXPECT_EQ(rig.upload_purges, 1);
    rig.loop.tick(t0 + 121s);
    EXPECT_EQ(rig.token_purges, 2);
    EXPECT_EQ(rig.upload_purges, 2);
}

// The loop's own pacing on a simulated clock: sleeping moves the clock.
struct SimulatedRun {
    PushClock::time_point now{};
    PushClock::time_point end;
    std::vector<PushClock::time_point> ticks;

    void run(LoopRig& rig, std::chrono::nanoseconds length) {
        end = now + length;
        // Wraps the hook the test has set, so a test must set its own before calling run. The time
        // is noted before that hook runs, so a tick that stalls or throws is still recorded at its
        // start.
        rig.source.on_mixers = [this, prev = rig.source.on_mixers] {
            ticks.push_back(now);
            if (prev) prev();
        };
        // The loop gets its clock and its sleep from outside. The sleep moves the clock forward to
        // the time asked for, never back, so a due time already past returns at once. Its false
        // result, once the clock is beyond end, is what ends the run.
        rig.loop.run([this] { return now; },
                     [this](PushClock::time_point until) {
                         if (until > now) now = until;
                         return now <= end;
                     });
    }
};

TEST(PushPacing, ThirtyHertzGivesSixtyMetersFramesInTwoSeconds) {
    LoopRig rig;
    auto a = rig.connect();
    SimulatedRun sim;
    sim.run(rig, 2s);
    // 2 s / 33.333333 ms is 60 frames; the margin of 3 covers whether ticks at the very start and
    // end are counted. The spacing below can be exact because no real time passes.
    EXPECT_NEAR(static_cast<double>(of_type(*a, "meters").size()), 60.0, 3.0);
    for (std::size_t i = 1; i < sim.ticks.size(); ++i) EXPECT_EQ(sim.ticks[i] - sim.ticks[i - 1], 33333333ns);
}

TEST(PushPacing, AStalledTickDropsTheMissedTicksInsteadOfBunchingThem) {
    LoopRig rig;
    SimulatedRun sim;
    bool stalled = false;
    rig.source.on_mixers = [&] {
        // Moves the clock after the start of the tick has been noted, so the loop sees work that
        // took 500 ms.
        if (!stalled) sim.now += 500ms;  // the first tick's work takes half a second
        stalled = true;
    };
    sim.run(rig, 2s);
    // The fifteen ticks it missed are not caught up back to back: the next
    // one follows at once, then the schedule runs on from there.
    ASSERT_GE(sim.ticks.size(), 40u);
    // The second tick was due about 33 ms after the first, long past by the time the stalled one
    // ends, so it runs with no further wait. From the third on, each gap is a plain period again.
    EXPECT_EQ(sim.ticks[1] - sim.ticks[0], 500ms);
    for (std::size_t i = 2; i < sim.ticks.size(); ++i) EXPECT_EQ(sim.ticks[i] - sim.ticks[i - 1], 33333333ns);
}

TEST(PushPacing, AFailingTickPausesAndTheLoopGoesOn) {
    LoopRig rig;
    int failures = 3;
    rig.source.on_mixers = [&] {
        // Throws while the mixers are read, before any meters go out, so the first three ticks
        // send none.
        if (failures > 0) {
            --failures;
            throw std::runtime_error("engine hiccup");
        }
    };
    auto a = rig.connect();
    SimulatedRun sim;
    sim.run(rig, 1s);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(test::log_contains("[ERROR] broadcast_loop: unhandled exception (continuing): engine hiccup"));
    // Three failed ticks, 50 ms apart, then the schedule again.
    ASSERT_GE(sim.ticks.size(), 5u);
    // The gap after a failure is the fixed 50 ms pause, not the 33 ms period. The next check
    // covers the third failed tick and the first good one, so the pause does not grow with
    // repeated failures.
    EXPECT_EQ(sim.ticks[1] - sim.ticks[0], 50ms);
    EXPECT_EQ(sim.ticks[3] - sim.ticks[2], 50ms);
    EXPECT_FALSE(of_type(*a, "meters").empty());
}

}  // namespace
}  // namespace tavrosen::net
