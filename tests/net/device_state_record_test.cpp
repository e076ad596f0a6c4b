// The device record clients see: every field of the engine's DeviceInfo
// under its own key, as the engine filled it, and the records the engine
// makes for listed, open and unlisted devices.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/device_state_record.h"
#include "support/audio_engine_null.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

TEST(DeviceStateRecord, EveryFieldUnderItsKey) {
    audio::DeviceInfo d;
    d.id = "dev-id";
    d.display_name = "Desk Out";
    d.channel_count = 8;
    d.sample_rate = 96000;
    d.is_default = true;
    d.is_open = true;
    d.is_available = false;
    d.is_clock_master = true;
    d.runtime_state = "stalled";
    d.recovery_request_id = 18446744073709551615ull;
    d.recovery_status = "pending";
    d.underrun_count = 1;
    d.underrun_frames = 2;
    d.overrun_count = 3;
    d.hard_resync_count = 4;
    d.device_loss_count = 5;
    d.device_recovery_count = 6;
    d.callback_entry_count = 7;
    d.stream_recovery_count = 8;
    d.reroute_count = 9;
    d.interruption_count = 10;
    d.correction_limit_count = 11;
    d.ring_occupancy_frames = 4294967295u;
    d.clock_correction_ppm = -12;
    d.xrun_count = 13;
    d.last_underrun_unix_ms = 1765900000123;
    d.last_xrun_unix_ms = 1765900000456;
    d.device_latency_ms = 31.5;
    d.requested_latency_ms = 20.0;
    const json record = device_info_to_json(d);
    EXPECT_EQ(record.dump(),
              R"({"callback_entry_count":7,"channel_count":8,"clock_correction_ppm":-12.0,"correction_limit_count":11,)"
              R"("device_latency_ms":31.5,"device_loss_count":5,"device_recovery_count":6,"display_name":"Desk Out",)"
              R"("hard_resync_count":4,"id":"dev-id","interruption_count":10,"is_available":false,"is_clock_master":true,)"
              R"("is_default":true,"is_open":true,"last_underrun_unix_ms":1765900000123,)"
              R"("last_xrun_unix_ms":1765900000456,"overrun_count":3,"recovery_request_id":18446744073709551615,)"
              R"("recovery_status":"pending","requested_latency_ms":20.0,"reroute_count":9,)"
              R"("ring_occupancy_frames":4294967295,"runtime_state":"stalled","sample_rate":96000,)"
              R"("stream_recovery_count":8,"underrun_count":1,"underrun_frames":2,"xrun_count":13})");
    EXPECT_EQ(record.size(), 29u);
    // Clients compare the correction with a tolerance: it is always a float.
    EXPECT_TRUE(record["clock_correction_ppm"].is_number_float());
}

TEST(DeviceStateRecord, ListedOpenAndUnlistedDevices) {
    test::NullEngine e("Main Out;Second");
    ASSERT_TRUE(e->start());
    const auto listed = e.info("Second");
    ASSERT_TRUE(listed.has_value());
    const json closed = device_info_to_json(*listed);
    EXPECT_EQ(closed["is_open"], false);
    EXPECT_EQ(closed["is_available"], true);
    EXPECT_EQ(closed["runtime_state"], "available");
    EXPECT_EQ(closed["recovery_status"], "idle");
    EXPECT_EQ(closed["recovery_request_id"], 0);
    for (const char* counter : {"underrun_count", "underrun_frames", "overrun_count", "hard_resync_count",
                                "device_loss_count", "device_recovery_count", "callback_entry_count",
                                "stream_recovery_count", "reroute_count", "interruption_count",
                                "correction_limit_count", "ring_occupancy_frames", "xrun_count",
                                "last_underrun_unix_ms", "last_xrun_unix_ms"}) {
        EXPECT_EQ(closed[counter], 0) << counter;
    }

    const auto id = e->open_device_matching("Second", 2);
    ASSERT_TRUE(e.wait_state(id, "running"));
    const auto recovery = e->request_device_recovery(id);
    ASSERT_TRUE(recovery.has_value());
    // The recovery may already be done when the record is read.
    const json open = device_info_to_json(*e.info(id.str()));
    EXPECT_EQ(open["id"], id.str());
    EXPECT_EQ(open["display_name"], "Second");
    EXPECT_EQ(open["is_open"], true);
    EXPECT_EQ(open["recovery_request_id"], *recovery);
    EXPECT_NE(open["recovery_status"], "idle");

    // The audio system stops listing it while it is open.
    ASSERT_TRUE(e.backend->remove("Second"));
    e->refresh_device_list();
    const json unlisted = device_info_to_json(*e.info(id.str()));
    EXPECT_EQ(unlisted["is_open"], true);
    EXPECT_EQ(unlisted["is_available"], false);
}

}  // namespace
}  // namespace tavrosen::net
