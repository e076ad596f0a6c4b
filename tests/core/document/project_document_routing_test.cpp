// Device routing on the null backend with sixteen named output devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/project_document.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_document_fake.h"
#include "support/core_document_probe.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Send;

// Pads to two digits, so stage(3) is "Stage 03" and stage(12) is "Stage 12", matching the names
// the tests spell out by hand.
std::string stage(int n) { return test::numbered(n < 10 ? "Stage 0" : "Stage ", n); }

// Builds the null backend's device list: entries parted by semicolons, the first marked as default
// after a comma, as in "Main Out,default;Stage 01;Stage 02" and so on up to "Stage 16".
std::string sixteen_stages() {
    std::string devices = "Main Out,default";
    for (int n = 1; n <= 16; ++n) {
        devices += ';';
        devices += stage(n);
    }
    return devices;
}

// Gives each test a fresh engine with the seventeen devices and one document bound to it. Members
// are built in the order declared: lone needs the engine, and state and probe refer to lone's
// document, so reordering them would bind to objects not yet built.
class DeviceRoutingTest : public ::testing::Test {
protected:
    DeviceRoutingTest() : engine(sixteen_stages()), lone(*engine.engine), state(lone.document), probe(lone.document) {}

    // Compares the exact display name, case included. A name the engine does not list also reads
    // as not open, so a misspelt name would let an EXPECT_FALSE pass.
    bool is_open(const std::string& name) const {
        for (const audio::DeviceInfo& d : engine->enumerate_devices())
            if (d.display_name == name) return d.is_open;
        return false;
    }
    // Both lanes of one mixer, as a send to all lanes reads in the topology.
    static std::vector<Send> both_lanes(const std::string& mixer) { return {{mixer, 0, 1.0f}, {mixer, 1, 1.0f}}; }

    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    test::DocumentProbe probe;
};

// Device n takes master channels 2n and 2n+1: the first gets 2 and 3, the fourteenth 28 and 29.
// Channels 0 and 1 are not handed out here, and a fifteenth device would reach 30, where the
// reserved range begins.
TEST_F(DeviceRoutingTest, FourteenDevicesTakeThePairsUpToTheReservedTop) {
    for (int n = 1; n <= 14; ++n) {
        SCOPED_TRACE(stage(n));
        const audio::MixerChannelId mixer = state.ensure_device_routing(stage(n));
        ASSERT_FALSE(mixer.empty());
        const DeviceRouting r = state.device_routings().at(stage(n));
        EXPECT_EQ(r.mixer_id, mixer);
        EXPECT_EQ(r.master_left, 2u * n);
        EXPECT_EQ(r.master_right, 2u * n + 1);
        // The left master feeds the device's own channel 0 and the right one channel 1. For n = 3
        // that is master 6 to channel 0 and master 7 to channel 1.
        EXPECT_EQ(engine->master_destination(r.master_left), (audio::MasterDestination{r.device_id, 0}));
        EXPECT_EQ(engine->master_destination(r.master_right), (audio::MasterDestination{r.device_id, 1}));
        EXPECT_EQ(engine->find_mixer_channel(mixer)->name, std::string("Output: ").append(stage(n)));
        // A second use finds the path it made.
        EXPECT_EQ(state.ensure_device_routing(stage(n)), mixer);
    }
    // Counted before the call, because the assertion is on the increase and the log may already
    // hold such lines.
    const auto before = test::log_lines_containing(
        "ensure_device_routing: out of master channels for 'Stage 15' (next=30, reserved_base=30, bus_width=32); "
        "item will use default routing instead of a dedicated device master");
    // The bus is 32 wide, so 30 and 31 exist, yet the request is refused with an empty id rather
    // than given the reserved pair.
    EXPECT_TRUE(state.ensure_device_routing(stage(15)).empty());
    EXPECT_EQ(test::log_lines_containing("out of master channels for 'Stage 15' (next=30, reserved_base=30, "
                                         "bus_width=32); item will use default routing"),
              before + 1);
    EXPECT_FALSE(is_open(stage(15)));  // the open is given back
    // The refused device leaves no routing entry, and its would-be left master stays unassigned.
    EXPECT_EQ(state.device_routings().size(), 14u);
    EXPECT_FALSE(engine->master_destination(30).has_value());
}

TEST_F(DeviceRoutingTest, NamesDifferingInCaseShareOneMixerAndOneOpen) {
    const audio::MixerChannelId mixer = state.ensure_device_routing("Stage 01");
    ASSERT_FALSE(mixer.empty());
    EXPECT_EQ(state.ensure_device_routing("stage 01"), mixer);
    EXPECT_EQ(state.ensure_device_routing("STAGE 01"), mixer);
    // The three spellings leave a single entry, so code that walks the routings meets the device
    // once.
    EXPECT_EQ(state.device_routings().size(), 1u);
    // The next device still gets the next pair.
    state.ensure_device_routing("Stage 02");
    // The first device holds 2 and 3, so the second starts at 4. Had an alias taken a pair of its
    // own, this would be higher.
    EXPECT_EQ(state.device_routings().at("Stage 02").master_left, 4u);
    // One release closes the device: the aliases kept no open of their own.
    state.release_device_routings();
    EXPECT_FALSE(is_open("Stage 01"));
    EXPECT_FALSE(is_open("Stage 02"));
}

TEST_F(DeviceRoutingTest, AReleaseFreesThePairsMixersAndDevices) {
    const audio::MixerChannelId a = state.ensure_device_routing("Stage 01");
    const audio::MixerChannelId b = state.ensure_device_routing("Stage 02");
    ASSERT_TRUE(is_open("Stage 01"));
    state.release_device_routings();
    EXPECT_TRUE(state.device_routings().empty());
    EXPECT_EQ(engine->find_mixer_channel(a), nullptr);
    EXPECT_EQ(engine->find_mixer_channel(b), nullptr);
    // Masters 2 to 5 are the two pairs the devices held.
    for (std::uint32_t m = 2; m < 6; ++m) EXPECT_FALSE(engine->master_destination(m).has_value()) << m;
    EXPECT_FALSE(is_open("Stage 01"));
    const audio::MixerChannelId again = state.ensure_device_routing("Stage 03");
    // The channel pair is reused from 2 again but the mixer id is not, so an id kept from before
    // the release does not name the new mixer.
    EXPECT_NE(again, a);
    EXPECT_EQ(state.device_routings().at("Stage 03").master_left, 2u);
}

// An empty mixer id is how a failed routing is reported, for an unknown name, an empty name and an
// id that does not match alike.
TEST_F(DeviceRoutingTest, UnknownOrMismatchedDevicesGiveNoMixer) {
    EXPECT_TRUE(state.ensure_device_routing("Balcony").empty());
    EXPECT_TRUE(state.ensure_device_routing("").empty());
    const auto before = test::log_lines_containing("did not resolve to required id 'someone-else'");
    // The name finds a device, but its id is not the required one. The request is refused, and the
    // checks below make sure that neither an open device nor a routing entry remains.
    EXPECT_TRUE(
        state.ensure_keyed_device_routing("opened:someone-else", "Stage 04", audio::DeviceId("someone-else")).empty());
    EXPECT_EQ(test::log_lines_containing("did not resolve to required id 'someone-else'"), before + 1);
    EXPECT_FALSE(is_open("Stage 04"));
    EXPECT_TRUE(state.device_routings().empty());
}

TEST_F(DeviceRoutingTest, ChannelMapsOnTheDefaultDeviceWithLtcOnItsOwnDevice) {
    const fs::path mono = test::make_wav(dir.path(), "mono.wav", 0.5, 1);
    const fs::path six = test::make_wav(dir.path(), "six.wav", 0.5, 6);
    const fs::path stereo = test::make_wav(dir.path(), "stereo.wav", 0.5, 2);
    probe.adopt_document(test::show_document(
        {test::audio_item("mono", mono.string(), {{"ltcEnabled", true}}), test::audio_item("six", six.string()),
         test::audio_item("own", stereo.string(), {{"deviceOverride", "Stage 03"}})},
        {{"settings", {{"defaultOutputDevice", "Stage 01"}, {"ltcDevice", "Stage 02"}}}}));
    // The lookups below dereference their results unchecked, so they must come after the join,
    // when the cues are expected to be there.
    state.join_background_mirror();
    const audio::CueId m = *state.item_to_cue_id("mono");
    const audio::CueId s = *state.item_to_cue_id("six");
    const audio::CueId o = *state.item_to_cue_id("own");

    // Mono to both lanes; its timecode (channel 1) to the LTC device alone.
    EXPECT_EQ(test::cue_sends(*engine.engine, m, 0), both_lanes("Output: Stage 01"));
    EXPECT_EQ(test::cue_sends(*engine.engine, m, 1), both_lanes("Output: Stage 02"));
    // Six channels: the first two only.
    EXPECT_EQ(test::cue_sends(*engine.engine, s, 0), (std::vector<Send>{{"Output: Stage 01", 0, 1.0f}}));
    EXPECT_EQ(test::cue_sends(*engine.engine, s, 1), (std::vector<Send>{{"Output: Stage 01", 1, 1.0f}}));
    // Channels 2 to 5 of the six-channel file have no send at all: they are dropped, not mixed
    // down into the first two.
    for (std::size_t c = 2; c < 6; ++c) EXPECT_TRUE(test::cue_sends(*engine.engine, s, c).empty()) << c;
    // An item with its own device keeps the engine's default routing here.
    EXPECT_EQ(std::get<0>(test::cue_sends(*engine.engine, o, 0).at(0)), "Main");

    // Routing a cue again drops its timecode send until the LTC routing runs.
    state.route_cue_to_mixer(m, state.device_routings().at("Stage 01").mixer_id);
    // Routing to a mixer replaces the cue's sends, timecode included, so the LTC routing has to be
    // applied after it, as the next line does.
    EXPECT_TRUE(test::cue_sends(*engine.engine, m, 1).empty());
    state.apply_ltc_device_routing();
    EXPECT_EQ(test::cue_sends(*engine.engine, m, 1), both_lanes("Output: Stage 02"));

    // What the devices play: the tone on the default device, timecode on the
    // LTC device, nothing of this cue on the main output.
    ASSERT_TRUE(engine->start());
    const auto program = engine.backend->capture("Stage 01");
    const auto timecode = engine.backend->capture("Stage 02");
    const auto main = engine.backend->capture("Main Out");
    // Armed before play, so that the first sound each tap notes comes from this cue.
    for (const auto& tap : {program, timecode, main}) tap->arm_first_sound();
    engine->find_cue(m)->play();
    ASSERT_TRUE(test::wait_until([&] { return program->first_sound_time_ns() >= 0; }));
    ASSERT_TRUE(test::wait_until([&] { return timecode->first_sound_time_ns() >= 0; }));
    // A negative time means no sound has been noted. It is read after both other devices have
    // sounded, so silence here is not just a cue that has yet to start.
    EXPECT_LT(main->first_sound_time_ns(), 0);
}

// With one device in both roles, program and timecode go to the same mixer, and a single routing
// entry serves them both.
TEST_F(DeviceRoutingTest, LtcOnTheDefaultDeviceSitsBesideTheProgram) {
    const fs::path mono = test::make_wav(dir.path(), "mono.wav", 0.5, 1);
    probe.adopt_document(test::show_document({test::audio_item("mono", mono.string(), {{"ltcEnabled", true}})},
                                             {{"settings", {{"defaultOutputDevice", "Stage 01"}, {"ltcDevice", "Stage 01"}}}}));
    state.join_background_mirror();
    const audio::CueId m = *state.item_to_cue_id("mono");
    EXPECT_EQ(test::cue_sends(*engine.engine, m, 0), both_lanes("Output: Stage 01"));
    EXPECT_EQ(test::cue_sends(*engine.engine, m, 1), both_lanes("Output: Stage 01"));
    EXPECT_EQ(state.device_routings().size(), 1u);
}

TEST_F(DeviceRoutingTest, NoDefaultDeviceChangesNothing) {
    const fs::path stereo = test::make_wav(dir.path(), "stereo.wav", 0.5, 2);
    probe.adopt_document(test::show_document({test::audio_item("a", stereo.string())},
                                             {{"settings", {{"defaultOutputDevice", nullptr}}}}));
    state.join_background_mirror();
    const audio::CueId a = *state.item_to_cue_id("a");
    // The sends are recorded first, so that the comparison shows the call below left them as they
    // were.
    const auto before = test::cue_sends(*engine.engine, a, 0);
    state.apply_default_device_routing();
    EXPECT_EQ(test::cue_sends(*engine.engine, a, 0), before);
    // Guards the comparison above: at(0) throws on an empty list, so two empty send lists cannot
    // pass as unchanged routing.
    EXPECT_EQ(std::get<0>(before.at(0)), "Main");
    EXPECT_TRUE(state.device_routings().empty());
}

}  // namespace
}  // namespace tavrosen::core
