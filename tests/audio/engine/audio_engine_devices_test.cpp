#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"

namespace tavrosen::audio {
namespace {

using namespace std::chrono_literals;
using test::NullEngine;
using test::wait_until;

TEST(EngineDevices, OpeningMatchesNamesSharesDevicesAndCloses) {
    NullEngine e("Main Out;Stage Left,ch=8;Stage Right");
    const DeviceId stage = e->open_device_matching("STAGE", 2);  // any case, any part, first listed
    ASSERT_FALSE(stage.empty());
    EXPECT_EQ(stage.str().size(), 33u);
    EXPECT_EQ(e.info(stage.str())->display_name, "Stage Left");
    EXPECT_TRUE(e->open_device_matching("nowhere", 2).empty());
    EXPECT_EQ(e->open_device_matching("left", 2), stage);  // same system device: same id
    const DeviceId main = e->open_default_device(2);
    ASSERT_FALSE(main.empty());
    EXPECT_NE(main, stage);

    e->assign_master_to_device(5, stage, 1);
    e->assign_master_to_device(6, main, 0);
    e->close_device(stage);  // one of two opens
    EXPECT_TRUE(e.info(stage.str()).has_value());
    EXPECT_TRUE(e->master_destination(5).has_value());
    e->close_device(stage);
    EXPECT_FALSE(e.info(stage.str()).has_value());
    EXPECT_FALSE(e->master_destination(5).has_value());
    EXPECT_TRUE(e->master_destination(6).has_value());
    const auto listed = e.info("Stage Left");
    ASSERT_TRUE(listed.has_value());
    EXPECT_FALSE(listed->is_open);
    EXPECT_EQ(listed->runtime_state, "available");
    EXPECT_EQ(listed->recovery_status, "idle");
    EXPECT_EQ(listed->channel_count, 8u);
    e->close_device(DeviceId("nope"));

    // A reopened device gets a new id.
    const DeviceId again = e->open_device_matching("Stage Left", 2);
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, stage);
}

TEST(EngineDevices, FailedOpensLeaveNothingBehind) {
    NullEngine e("Main Out,ch=2");
    e.backend->fail_next_open("Main Out");
    EXPECT_TRUE(e->open_default_device(2).empty());
    e.backend->fail_next_start("Main Out");
    EXPECT_TRUE(e->open_default_device(2).empty());
    EXPECT_TRUE(e->open_default_device(4).empty());  // more channels than the device has
    EXPECT_TRUE(e->snapshot_devices()->empty());
    EXPECT_FALSE(e.info("Main Out")->is_open);
    EXPECT_FALSE(e->open_default_device(2).empty());
}

TEST(EngineDevices, ListingMarksOpenDevicesTheSystemNoLongerLists) {
    NullEngine e("Main Out;Spare");
    ASSERT_TRUE(e->start());
    const DeviceId main = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(main, "running"));
    ASSERT_TRUE(wait_until([&] { return e.info(main.str())->is_clock_master; }));
    auto d = e.info(main.str());
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->is_available && d->is_open && d->is_default && d->is_clock_master);
    EXPECT_GT(d->callback_entry_count, 0u);
    e.backend->remove("Main Out");
    e->refresh_device_list();
    d = e.info(main.str());
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->is_available);
    EXPECT_EQ(d->display_name, "Main Out");
    EXPECT_EQ(e->enumerate_devices().size(), 2u);  // Spare, then the unlisted open device
}

TEST(EngineDevices, StallGoesStalledAndARecoveryRequestBringsItBack) {
    NullEngine e("Main Out");
    EXPECT_FALSE(e->request_device_recovery(DeviceId("x")).has_value());  // not running
    ASSERT_TRUE(e->start());
    const DeviceId id = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(id, "running"));
    e.backend->stall("Main Out");
    ASSERT_TRUE(e.wait_state(id, "stalled"));
    auto d = *e.info(id.str());
    EXPECT_EQ(d.device_loss_count, 1u);
    EXPECT_FALSE(d.is_clock_master);

    // The watchdog holds the first request, pending, while the second is
    // made: on a loaded machine it could otherwise have ended in between.
    e->hold_requested_recoveries(true);
    const auto request = e->request_device_recovery(id);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, 1u);
    EXPECT_EQ(e.info(id.str())->recovery_status, "pending");
    EXPECT_FALSE(e->request_device_recovery(id).has_value());  // one at a time
    EXPECT_FALSE(e->request_device_recovery(DeviceId("nope")).has_value());
    e->hold_requested_recoveries(false);
    ASSERT_TRUE(wait_until([&] { return e.info(id.str())->recovery_status == "succeeded"; }));
    d = *e.info(id.str());
    EXPECT_EQ(d.runtime_state, "running");
    EXPECT_EQ(d.recovery_request_id, 1u);
    EXPECT_EQ(d.stream_recovery_count, 1u);
    EXPECT_EQ(d.device_recovery_count, 0u);  // counted for returns by themselves or by events
    EXPECT_EQ(e->request_device_recovery(id), std::optional<std::uint64_t>(2));
    ASSERT_TRUE(wait_until([&] { return e.info(id.str())->recovery_status == "succeeded"; }));
}

TEST(EngineDevices, DisconnectAndReconnectThroughRecovery) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    const DeviceId id = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(id, "running"));
    e.backend->disconnect("Main Out");
    ASSERT_TRUE(e.wait_state(id, "disconnected"));
    EXPECT_EQ(e.info(id.str())->device_loss_count, 1u);
    e->refresh_device_list();
    EXPECT_FALSE(e.info(id.str())->is_available);

    // Still unplugged: the reopen fails and says so.
    ASSERT_TRUE(e->request_device_recovery(id).has_value());
    ASSERT_TRUE(wait_until([&] { return e.info(id.str())->recovery_status == "failed"; }));
    EXPECT_EQ(e.info(id.str())->runtime_state, "disconnected");

    e.backend->reconnect("Main Out");
    ASSERT_TRUE(e->request_device_recovery(id).has_value());
    ASSERT_TRUE(wait_until([&] { return e.info(id.str())->recovery_status == "succeeded"; }));
    const auto d = *e.info(id.str());
    EXPECT_EQ(d.runtime_state, "running");
    EXPECT_EQ(d.stream_recovery_count, 1u);
    EXPECT_EQ(d.device_loss_count, 1u);

    // A stream that dies silently is found by the render thread's poll.
    e.backend->drop("Main Out");
    ASSERT_TRUE(e.wait_state(id, "disconnected"));
    EXPECT_EQ(e.info(id.str())->device_loss_count, 2u);
    // A stream that comes back by itself says so, and counts as a recovery.
    e.backend->reconnect("Main Out", true);
    ASSERT_TRUE(e.wait_state(id, "running"));
    EXPECT_EQ(e.info(id.str())->device_recovery_count, 1u);
}

TEST(EngineDevices, InterruptionAndRerouteNotifications) {
    NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    const DeviceId id = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(id, "running"));
    e.backend->begin_interruption("Main Out");
    ASSERT_TRUE(e.wait_state(id, "interrupted"));
    e.backend->end_interruption("Main Out");
    ASSERT_TRUE(e.wait_state(id, "running"));
    e.backend->reroute("Main Out");
    ASSERT_TRUE(wait_until([&] { return e.info(id.str())->reroute_count == 1u; }));
    const auto d = *e.info(id.str());
    EXPECT_EQ(d.interruption_count, 1u);
    EXPECT_EQ(d.device_recovery_count, 1u);
    EXPECT_GE(d.hard_resync_count, 0u);
}

// A clock master whose stream still counts as active stops calling back:
// the other device is rendered for at its pace after about two periods,
// long before the watchdog's one-second stall takes mastership away. On the
// simulated clock, so the second runs thousands of Stage's periods and a
// loaded machine cannot starve Stage on its own.
TEST(EngineDevices, AStalledClockMasterDoesNotStarveTheOthers) {
    NullEngine e("Main Out;Stage", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const DeviceId first = e->master_destination(0)->device;
    const DeviceId second = e->open_device_matching("Stage", 2);
    ASSERT_TRUE(e.wait_state(second, "running"));
    ASSERT_TRUE(e.wait_state(first, "running"));
    // Whichever ran first is the clock master; the other one must not starve.
    ASSERT_TRUE(wait_until([&] { return e.info(first.str())->is_clock_master || e.info(second.str())->is_clock_master; }));
    const bool first_leads = e.info(first.str())->is_clock_master;
    const DeviceId main = first_leads ? first : second;
    const DeviceId stage = first_leads ? second : first;
    ASSERT_TRUE(wait_until([&] { return e.info(stage.str())->ring_occupancy_frames > 0; }));
    ASSERT_TRUE(e.wait_simulated_ns(200'000'000));
    const auto before = *e.info(stage.str());
    const auto blocks_before = e->master_stall_blocks();
    const std::string master_name = first_leads ? "Main Out" : "Stage";
    e.backend->stall(master_name);
    ASSERT_TRUE(e.wait_state(main, "stalled"));
    ASSERT_TRUE(wait_until([&] { return e.info(stage.str())->is_clock_master; }));
    ASSERT_TRUE(e.wait_simulated_ns(200'000'000));
    const auto after = *e.info(stage.str());
    const std::uint64_t underruns = after.underrun_count - before.underrun_count;
    const std::uint64_t fallback = e->master_stall_blocks() - blocks_before;
    std::printf("stalled clock master: %llu blocks rendered for the others, Stage underruns %llu (%llu frames)\n",
                static_cast<unsigned long long>(fallback), static_cast<unsigned long long>(underruns),
                static_cast<unsigned long long>(after.underrun_frames - before.underrun_frames));
    // A real second of Stage's simulated periods; without the bounded wait
    // Stage got no block in any of them.
    EXPECT_GT(fallback, 90u);
    EXPECT_LE(underruns, 20u);
    e.backend->resume(master_name);
}

// Mastership stays with the device that had it while another one opens.
// On the simulated clock: a master starved on a loaded machine would pass it
// on for good.
TEST(EngineDevices, ClockMastershipPassesOnWhenTheMasterCloses) {
    NullEngine e("First;Second", {}, test::NullClock::Simulated);
    ASSERT_TRUE(e->start());
    const DeviceId first = e->master_destination(0)->device;
    // Before the second opens: whichever device runs first is the master.
    ASSERT_TRUE(wait_until([&] { return e.info(first.str())->is_clock_master; }));
    const DeviceId second = e->open_device_matching("Second", 2);
    ASSERT_TRUE(e.wait_state(second, "running"));
    ASSERT_TRUE(e.wait_simulated_ns(100'000'000));
    EXPECT_TRUE(e.info(first.str())->is_clock_master);
    EXPECT_FALSE(e.info(second.str())->is_clock_master);
    e->close_device(first);
    ASSERT_TRUE(wait_until([&] { return e.info(second.str())->is_clock_master; }));
}

TEST(EngineDevices, NoDefaultDeviceLeavesEverythingSilentButAlive) {
    NullEngine e("Main Out");
    e.backend->fail_next_open("Main Out");
    ASSERT_TRUE(e->start());
    EXPECT_FALSE(e->master_destination(0).has_value());
    EXPECT_TRUE(e->snapshot_topology()->mixers.empty());
    std::this_thread::sleep_for(50ms);
    e->stop();
    e->stop();
}

}  // namespace
}  // namespace tavrosen::audio
