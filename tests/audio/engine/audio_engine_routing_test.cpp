/*
 * Checks how the engine turns routes from cue channels to mixer lanes, and from lanes to master
 * channels, into the topology it publishes. The routing cases edit the engine, take a snapshot and
 * compare the sends listed in it; a snapshot equal to one held from before means that the edit
 * rebuilt nothing. The tones are written once for the fixture's cases, while each case makes its
 * own engine. The remaining cases cover fades on a stop of all cues, the clamping of master
 * settings, and an engine built with zeros and no backend.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::NullEngine;

class EngineRouting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        for (std::uint32_t ch : {1u, 2u, 6u}) {
            test::ToneSpec params;
            params.seconds = 0.5;
            params.channels = ch;
            paths_[ch] = test::make_tone(dir_->path(), "tone" + std::to_string(ch) + ".wav", params);
        }
    }
    static void TearDownTestSuite() { delete dir_; }

    // Returns a pointer into the given topology, so it must not be used after that snapshot is
    // gone. Null means that the cue is not published.
    static const ItemRouteEntry* entry(const Topology& topo, const CueId& id) {
        for (const auto& e : topo.items)
            if (e.item->id() == id) return &e;
        return nullptr;
    }
    // (mixer name, lane, gain) of every send of one source channel.
    static std::vector<std::tuple<std::string, std::uint32_t, float>> sends(AudioEngine& engine, const CueId& id,
                                                                            std::size_t channel) {
        // The snapshot is held to the end, because the entry points into it and s.mixer is an
        // index into this same snapshot's mixer list. Names are copied out, so the result outlives
        // it.
        auto topo = engine.snapshot_topology();
        std::vector<std::tuple<std::string, std::uint32_t, float>> out;
        const ItemRouteEntry* e = entry(*topo, id);
        // An unpublished cue and a channel past the list both come out empty, just like an
        // unrouted channel. A case that expects empty cannot tell these apart by this alone.
        if (e == nullptr || channel >= e->sends.size()) return out;
        for (const auto& s : e->sends[channel]) out.emplace_back(topo->mixers[s.mixer]->name, s.lane, s.gain);
        return out;
    }

    static inline test::TempDir* dir_ = nullptr;
    // Indexed by channel count, hence seven slots: 1, 2 and 6 are filled and the others stay
    // empty.
    static inline std::filesystem::path paths_[7];
};

using Send = std::tuple<std::string, std::uint32_t, float>;

TEST_F(EngineRouting, DefaultRoutingSpreadsChannelsOverMainAndReachesTheDefaultDevice) {
    NullEngine e;
    ASSERT_TRUE(e->start());
    const DeviceId device = e->master_destination(0)->device;
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(*e->master_destination(0), (MasterDestination{device, 0}));
    EXPECT_EQ(*e->master_destination(1), (MasterDestination{device, 1}));
    auto topo = e->snapshot_topology();
    ASSERT_EQ(topo->mixers.size(), 1u);
    EXPECT_EQ(topo->mixers[0]->name, "Main");
    ASSERT_EQ(topo->masters[0].sends.size(), 1u);
    EXPECT_EQ(topo->masters[0].sends[0].lane, 0u);
    EXPECT_EQ(topo->masters[1].sends[0].lane, 1u);

    const CueId mono = e->load_cue(paths_[1]);
    const CueId stereo = e->load_cue(paths_[2]);
    const CueId six = e->load_cue(paths_[6]);
    ASSERT_FALSE(mono.empty());
    // A single channel is sent to both lanes at full gain, so a mono cue is heard on both sides;
    // from two channels on, each channel gets one lane.
    EXPECT_EQ(sends(*e.engine, mono, 0), (std::vector<Send>{{"Main", 0, 1.0f}, {"Main", 1, 1.0f}}));
    EXPECT_EQ(sends(*e.engine, stereo, 0), (std::vector<Send>{{"Main", 0, 1.0f}}));
    EXPECT_EQ(sends(*e.engine, stereo, 1), (std::vector<Send>{{"Main", 1, 1.0f}}));
    // Channels fold onto the two lanes by parity: channel 4 goes to lane 0 and channel 5 to lane
    // 1. Three channels share a lane, yet the gain of each stays 1.0.
    for (std::size_t c = 0; c < 6; ++c)
        EXPECT_EQ(sends(*e.engine, six, c), (std::vector<Send>{{"Main", static_cast<std::uint32_t>(c % 2), 1.0f}}))
            << c;
    // The LTC slot exists but is never routed by default.
    EXPECT_EQ(entry(*e->snapshot_topology(), stereo)->scratch_channels, 3u);
    // One scratch for all, as wide as the widest cue.
    EXPECT_EQ(e->snapshot_topology()->item_buffers.size(), 7u);
}

TEST_F(EngineRouting, DefaultRoutingAdoptsTheMainItMadeNotAnyOtherMixer) {
    NullEngine e;
    // A bus made before default routing runs (a preview bus, say).
    const MixerChannelId preview = e->create_mixer_channel("Preview");
    // Gives the preview bus a master send of its own, which the last check expects to find
    // untouched by all the default routing in between.
    e->route_mixer_to_master(preview, 30, 0.0f, 0);
    const CueId cue = e->load_cue(paths_[2]);
    EXPECT_EQ(sends(*e.engine, cue, 0), (std::vector<Send>{{"Main", 0, 1.0f}}));
    const std::size_t mixers = e->snapshot_topology()->mixers.size();
    EXPECT_EQ(mixers, 2u);
    e->ensure_default_routing();
    EXPECT_EQ(e->snapshot_topology()->mixers.size(), 2u);  // the same Main again

    // Main removed: a new Main is made, Preview still carries nothing of the cue.
    MixerChannelId main;
    // Main was made inside load_cue, which returns only the cue's id, so the mixer's id has to be
    // looked up by name.
    for (const auto& m : e->snapshot_topology()->mixers)
        if (m->name == "Main") main = m->id;
    e->remove_mixer_channel(main);
    // Removing the mixer took the cue's sends with it. That leaves the cue without a route, which
    // is what lets the next call route it by default again.
    EXPECT_TRUE(sends(*e.engine, cue, 0).empty());
    e->ensure_default_routing_for_cue(cue);
    EXPECT_EQ(sends(*e.engine, cue, 0), (std::vector<Send>{{"Main", 0, 1.0f}}));
    EXPECT_EQ(e->snapshot_topology()->masters[30].sends.size(), 1u);
}

TEST_F(EngineRouting, RoutingEditsFollowTheirRules) {
    NullEngine e;
    const CueId cue = e->load_cue_no_route(paths_[2]);
    ASSERT_FALSE(cue.empty());
    EXPECT_EQ(entry(*e->snapshot_topology(), cue), nullptr);  // not published before a rebuild
    // Making a mixer rebuilds the topology, and that rebuild also publishes the cue loaded above.
    const MixerChannelId bus = e->create_mixer_channel("Bus");
    ASSERT_NE(entry(*e->snapshot_topology(), cue), nullptr);

    auto before = e->snapshot_topology();
    // Each of these edits changes nothing: an unknown cue, an unknown mixer, a master one past the
    // last, an unknown device, and a cue that has no routes to remove.
    e->route_item_source_to_mixer(CueId("nope"), 0, bus, 0.0f, 0);
    e->route_item_source_to_mixer(cue, 0, MixerChannelId("nope"), 0.0f, 0);
    e->route_mixer_to_master(bus, e->master_channel_count(), 0.0f, 0);
    e->assign_master_to_device(0, DeviceId("nope"), 0);
    e->unroute_item_from_all_mixers(cue);
    // Compares the snapshots themselves, not their contents, so even a rebuild that gave equal
    // routes would fail.
    EXPECT_EQ(e->snapshot_topology(), before) << "no-op edits must not rebuild";

    e->route_item_source_to_mixer(cue, 0, bus, 0.0f, 0);
    e->route_item_source_to_mixer(cue, 0, bus, -6.0f, 1);  // replaces lane and gain
    EXPECT_EQ(sends(*e.engine, cue, 0).size(), 1u);
    EXPECT_EQ(std::get<1>(sends(*e.engine, cue, 0)[0]), 1u);
    // -6 dB is 10^(-6/20), about 0.501 in linear gain.
    EXPECT_NEAR(std::get<2>(sends(*e.engine, cue, 0)[0]), 0.501f, 0.001f);
    // -120 dB is the floor and becomes exactly 0, not the 0.000001 the formula would give. The
    // request for all lanes turns into one send for each of the two.
    e->route_item_source_to_mixer(cue, 1, bus, -120.0f, kAllMixerLanes);
    EXPECT_EQ(sends(*e.engine, cue, 1), (std::vector<Send>{{"Bus", 0, 0.0f}, {"Bus", 1, 0.0f}}));
    e->route_item_source_to_mixer(cue, 1, bus, 0.0f, 2);  // stored, never rendered
    EXPECT_TRUE(sends(*e.engine, cue, 1).empty());

    // Beyond the cue's channel slots (2 decoded + LTC) a request is refused.
    before = e->snapshot_topology();
    // The valid slots are 0 to 2, so 3 is the first one refused; the huge index must be refused in
    // the same way.
    e->route_item_source_to_mixer(cue, 3, bus, 0.0f, 0);
    e->route_item_source_to_mixer(cue, 4000000000u, bus, 0.0f, 0);
    EXPECT_EQ(e->snapshot_topology(), before);
    e->route_item_source_to_mixer(cue, 2, bus, 0.0f, 0);  // the LTC slot: kept, silent while LTC is off
    EXPECT_NE(e->snapshot_topology(), before);

    e->route_mixer_to_master(bus, 4, 0.0f, 0);
    // Replaces the lane 0 send made just before, so the master ends with 2 sends, not 3.
    e->route_mixer_to_master(bus, 4, -6.0f, kAllMixerLanes);
    EXPECT_EQ(e->snapshot_topology()->masters[4].sends.size(), 2u);

    e->unroute_item_source_from_mixer(cue, 0, bus);
    EXPECT_TRUE(sends(*e.engine, cue, 0).empty());
    e->remove_mixer_channel(bus);
    auto topo = e->snapshot_topology();
    EXPECT_TRUE(topo->mixers.empty());
    EXPECT_TRUE(topo->masters[4].sends.empty());
    EXPECT_TRUE(entry(*topo, cue)->sends[1].empty());
}

TEST_F(EngineRouting, ReloadingAnIdReplacesTheItemAndKeepsItsRoutes) {
    NullEngine e;
    const MixerChannelId bus = e->create_mixer_channel("Bus");
    const CueId cue = e->load_cue_no_route(paths_[2], CueId("cue-1"));
    ASSERT_EQ(cue, CueId("cue-1"));
    e->route_item_source_to_mixer(cue, 1, bus, 0.0f, 0);
    // Holding the first item keeps its address from being reused, so the later comparison really
    // shows a new item.
    auto first = e->find_cue(cue);
    ASSERT_EQ(e->load_cue_no_route(paths_[6], cue), cue);
    e->ensure_default_routing_for_cue(cue);  // channel 1 routed already: left alone
    EXPECT_NE(e->find_cue(cue), first);
    EXPECT_EQ(sends(*e.engine, cue, 1), (std::vector<Send>{{"Bus", 0, 1.0f}}));
    // One routed channel counts for the whole cue: channel 0 stays without a send and does not get
    // Main.
    EXPECT_TRUE(sends(*e.engine, cue, 0).empty());
    EXPECT_EQ(entry(*e->snapshot_topology(), cue)->sends.size(), 6u);
    e->unload_cue(cue);
    EXPECT_EQ(e->find_cue(cue), nullptr);
    EXPECT_EQ(entry(*e->snapshot_topology(), cue), nullptr);
    EXPECT_TRUE(e->load_cue(dir_->path() / "missing.wav").empty());
}

TEST_F(EngineRouting, StopAllFadesByTheItemsOwnFadeOrTheGivenOne) {
    NullEngine e;
    const CueId own = e->load_cue_no_route(paths_[2]);
    const CueId plain = e->load_cue_no_route(paths_[2]);
    auto own_item = e->find_cue(own);
    auto plain_item = e->find_cue(plain);
    own_item->set_fade_out_ms(2000);
    auto play_both = [&] {
        own_item->play();
        plain_item->play();
    };
    play_both();
    // A fade given here applies to both items, even to the one whose own fade is 0, and leaves
    // their stored fades as they were.
    e->stop_all(500, false);
    EXPECT_EQ(own_item->stats().state, TransportState::FadingOut);
    EXPECT_EQ(plain_item->stats().state, TransportState::FadingOut);
    EXPECT_EQ(own_item->fade_out_ms(), 2000);
    EXPECT_EQ(plain_item->fade_out_ms(), 0);  // the given fade was for this stop only

    play_both();
    // With true, the stop is immediate and the item's own 2000 ms fade is passed over.
    e->stop_all(0, true);
    EXPECT_EQ(own_item->stats().state, TransportState::Stopped);
    EXPECT_EQ(plain_item->stats().state, TransportState::Stopped);
    EXPECT_EQ(own_item->fade_out_ms(), 2000);

    play_both();
    // With 0 and false each item falls back on its stored fade: 2000 ms starts a fade out, 0 stops
    // at once.
    e->stop_all(0, false);  // each item's own stop
    EXPECT_EQ(own_item->stats().state, TransportState::FadingOut);
    EXPECT_EQ(plain_item->stats().state, TransportState::Stopped);
    e->play(CueId("nope"));
    e->stop(CueId("nope"));
}

TEST(EngineMasterBus, SettingsClampAndReadBack) {
    NullEngine e;
    struct Case {
        const char* name;
        float set, expect;
    };
    for (const Case& c : {Case{"above", 20.0f, 12.0f}, Case{"below", -200.0f, -120.0f}, Case{"in", -6.0f, -6.0f}}) {
        e->set_master_gain_db(c.set);
        EXPECT_NEAR(e->master_gain_db(), c.expect, 1e-4) << c.name;
    }
    e->set_output_channel_gain_db(3, 50.0f);
    EXPECT_NEAR(e->output_channel_gain_db(3), 40.0f, 1e-4);
    e->set_output_channel_gain_db(3, -130.0f);
    EXPECT_EQ(e->output_channel_gain_db(3), -120.0f);
    // One past the last channel: the write is dropped and the read gives 0 dB rather than the -6
    // just set.
    e->set_output_channel_gain_db(e->master_channel_count(), -6.0f);
    EXPECT_EQ(e->output_channel_gain_db(e->master_channel_count()), 0.0f);

    EXPECT_TRUE(e->limiter_enabled());
    e->set_limiter_enabled(false);
    EXPECT_FALSE(e->limiter_enabled());
    EXPECT_EQ(e->read_master_gain_reduction_db(0), 0.0f);

    const MeterSnapshot floor = e->read_master_meter(e->master_channel_count());
    EXPECT_EQ(floor.peak_db, -120.0f);
    EXPECT_EQ(floor.kw_ms, 0.0f);
    EXPECT_EQ(e->read_master_meter_consume(1000).peak_max_db, -120.0f);

    // Only the last value shows in the result: -70 is clamped to -60. The NaN set afterwards must
    // leave that -60 in place.
    for (float ceiling : {std::nanf(""), 1.0f, -70.0f}) e->set_master_ceiling_db(ceiling);
    EXPECT_EQ(e->config().ceiling_db, -60.0f);
    e->set_master_ceiling_db(std::nanf(""));
    EXPECT_EQ(e->config().ceiling_db, -60.0f);
}

TEST(EngineConstruction, ZeroConfigTakesDefaultsAndNoBackendCannotStart) {
    // Zero in a config field selects its default. Without a backend the engine still builds its 64
    // masters, but start fails and no device opens or is listed.
    AudioEngine engine(EngineConfig{0, 0, 0, 0.0f}, nullptr);
    EXPECT_EQ(engine.config().sample_rate, 48000u);
    EXPECT_EQ(engine.config().block_frames, 256u);
    EXPECT_EQ(engine.master_channel_count(), 64u);
    EXPECT_EQ(engine.snapshot_topology()->masters.size(), 64u);
    EXPECT_FALSE(engine.start());
    EXPECT_TRUE(engine.open_default_device(2).empty());
    EXPECT_TRUE(engine.enumerate_devices().empty());
}

}  // namespace
}  // namespace tavrosen::audio
