#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/common_log_history.h"

namespace tavrosen::audio {
namespace {

using namespace std::chrono_literals;
using test::NullEngine;
using test::wait_until;

// A new device latency reopens each device it changes in place: the same
// DeviceId, its routing kept, running again with the figure it asked for;
// a device that matches an entry of its own takes that one.
TEST(DeviceLatency, AChangeReopensTheDevicesItChangesInPlace) {
    NullEngine e("Main Out;Stage Left");
    ASSERT_TRUE(e->start());
    const DeviceId main = e->master_destination(0)->device;
    const DeviceId stage = e->open_device_matching("stage", 2);
    e->assign_master_to_device(2, stage, 0);
    ASSERT_TRUE(e.wait_state(main, "running"));
    ASSERT_TRUE(e.wait_state(stage, "running"));
    EXPECT_EQ(e.info(main.str())->requested_latency_ms, 0.0);
    EXPECT_EQ(e.info(main.str())->device_latency_ms, 0.0);  // the simulated default reports none

    DeviceLatencySettings latency;
    latency.all_ms = 40.0;
    latency.by_device = {{"STAGE", 12.0}};
    e->set_device_latency(latency);
    ASSERT_TRUE(wait_until([&] { return e.info(main.str())->device_latency_ms == 40.0; }));
    ASSERT_TRUE(wait_until([&] { return e.info(stage.str())->device_latency_ms == 12.0; }));
    ASSERT_TRUE(e.wait_state(main, "running"));
    ASSERT_TRUE(e.wait_state(stage, "running"));
    EXPECT_EQ(e.info(stage.str())->requested_latency_ms, 12.0);
    ASSERT_TRUE(e->master_destination(2).has_value());
    EXPECT_EQ(e->master_destination(2)->device, stage);
    // A reopen is neither a recovery nor a loss.
    EXPECT_EQ(e.info(main.str())->stream_recovery_count, 0u);
    EXPECT_EQ(e.info(main.str())->device_loss_count, 0u);

    // Out-of-range figures are held to the range; a device opened later takes its figure.
    latency.all_ms = 5000.0;
    e->set_device_latency(latency);
    EXPECT_EQ(e->device_latency().all_ms, kMaxDeviceLatencyMs);
    ASSERT_TRUE(wait_until([&] { return e.info(main.str())->device_latency_ms == kMaxDeviceLatencyMs; }));
    e->close_device(stage);
    const DeviceId again = e->open_device_matching("stage", 2);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(e.info(again.str())->device_latency_ms, 12.0);
}

// An underrun is counted with its wall-clock time and reaches the log; so
// does an xrun the audio system reports.
TEST(DeviceLatency, UnderrunsAndXrunsAreCountedTimedAndLogged) {
    NullEngine e("Main Out;Stage");
    ASSERT_TRUE(e->start());
    const DeviceId main = e->master_destination(0)->device;
    ASSERT_TRUE(e.wait_state(main, "running"));
    const DeviceId stage = e->open_device_matching("Stage", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(e.wait_state(stage, "running"));
    EXPECT_EQ(e.info(stage.str())->last_underrun_unix_ms, 0);
    const std::int64_t before = unix_now_ms();
    std::shared_ptr<OutputDevice> device;
    for (const auto& d : *e->snapshot_devices())
        if (d->id == stage) device = d;
    ASSERT_NE(device, nullptr);
    ASSERT_FALSE(device->is_clock_master.load());
    // A device opens with its ring's reset pending, and plays silence
    // uncounted until the render side has made it: on a busy machine that
    // can come after the stall below.
    ASSERT_TRUE(wait_until([&] { return !device->reset_requested.load(); }));
    output_device_xrun_callback(device.get());
    // A follower's host that takes a whole second in one wake-up: more than
    // its ring holds. The stream is stalled meanwhile so that the callback
    // has one caller.
    ASSERT_TRUE(e.backend->stall("Stage"));
    std::this_thread::sleep_for(50ms);
    std::vector<float> pulled(2 * 48000);
    output_device_data_callback(device.get(), pulled.data(), 48000);
    ASSERT_TRUE(e.backend->resume("Stage"));
    ASSERT_TRUE(wait_until([&] { return e.info(stage.str())->underrun_count > 0; }));
    const DeviceInfo info = *e.info(stage.str());
    EXPECT_EQ(info.xrun_count, 1u);
    EXPECT_GE(info.last_xrun_unix_ms, before);
    EXPECT_GE(info.last_underrun_unix_ms, before);
    EXPECT_LE(info.last_underrun_unix_ms, unix_now_ms());
    ASSERT_TRUE(wait_until([&] {
        return test::log_history().find("device 'Stage' played") != std::string::npos;
    }));
    EXPECT_NE(test::log_history().find("xrun(s) since the last report"), std::string::npos);
}

}  // namespace
}  // namespace tavrosen::audio
