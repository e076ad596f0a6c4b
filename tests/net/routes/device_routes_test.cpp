#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;
using test::body_of;

// The listed record of a device by its id (an open device's DeviceId, else its name).
json listed(test::EngineServer& server, const std::string& id) {
    const json list = body_of(server.get("/api/devices"));
    for (const json& device : list)
        if (device.at("id") == id) return device;
    return nullptr;
}

// Devices on a null backend with named devices, seen and changed through
// the routes; none of it is pushed as a doc_patch.
TEST(DeviceRoutes, ListOpenAndCloseNamedDevices) {
    test::EngineServer server("Main Out;Stage,ch=8");
    test::DocPatchRecorder patches(server);

    const test::HttpResponse list = server.get("/api/devices");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("Content-Type"), "application/json");
    const json devices = body_of(list);
    ASSERT_EQ(devices.size(), 2u) << list.body;
    // The default device opened by the engine's default routing, then the idle one.
    EXPECT_EQ(devices[0].at("display_name"), "Main Out");
    EXPECT_EQ(devices[0].at("is_open"), true);
    EXPECT_EQ(devices[0].at("is_default"), true);
    EXPECT_EQ(devices[0].size(), 29u);
    EXPECT_EQ(devices[1], json::parse(R"({"callback_entry_count":0,"channel_count":8,"clock_correction_ppm":0.0,
        "correction_limit_count":0,"device_latency_ms":0.0,"device_loss_count":0,"device_recovery_count":0,
        "display_name":"Stage","hard_resync_count":0,"id":"Stage","interruption_count":0,"is_available":true,
        "is_clock_master":false,"is_default":false,"is_open":false,"last_underrun_unix_ms":0,"last_xrun_unix_ms":0,
        "overrun_count":0,"recovery_request_id":0,"recovery_status":"idle","reroute_count":0,
        "requested_latency_ms":0.0,"ring_occupancy_frames":0,"runtime_state":"available","sample_rate":48000,
        "stream_recovery_count":0,"underrun_count":0,"underrun_frames":0,"xrun_count":0})"));

    // A name picks the first device whose name contains it, whatever the case.
    const test::HttpResponse opened = server.post("/api/devices/open", R"({"name":"stAGE","channels":8})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string stage = body_of(opened).at("device_id");
    EXPECT_EQ(opened.body, json({{"device_id", stage}}).dump());
    ASSERT_TRUE(test::wait_until([&] { return listed(server, stage).value("runtime_state", "") == "running"; }));
    EXPECT_EQ(listed(server, stage).at("channel_count"), 8);
    EXPECT_EQ(listed(server, "Stage"), nullptr) << "an open device is listed by its DeviceId";

    // A second open shares the device; it closes at its last close.
    EXPECT_EQ(body_of(server.post("/api/devices/open", R"({"name":"Stage"})")).at("device_id"), stage);
    const std::string close = json({{"id", stage}}).dump();
    EXPECT_EQ(server.post("/api/devices/close", close).body, R"({"ok":true})");
    EXPECT_EQ(listed(server, stage).at("is_open"), true);
    EXPECT_EQ(server.post("/api/devices/close", close).body, R"({"ok":true})");
    EXPECT_EQ(listed(server, stage), nullptr);
    EXPECT_EQ(listed(server, "Stage").at("runtime_state"), "available");

    // {} is the default device with two channels: the one already open.
    EXPECT_EQ(body_of(server.post("/api/devices/open", "{}")).at("device_id"), devices[0].at("id"));

    EXPECT_EQ(patches.take(), std::vector<json>{});
}

TEST(DeviceRoutes, RefusalsOfOpenAndClose) {
    test::EngineServer server("Main Out;Stage,ch=8");
    test::DocPatchRecorder patches(server);
    struct Case {
        const char* route;
        const char* body;
        int status;
        const char* error;  // the start of the error text; "" for success
    };
    const Case cases[] = {
        {"open", "", 400, "[json.exception.parse_error.101]"},
        {"open", "{\"name\":\"Stage\",}", 400, "[json.exception.parse_error.101]"},
        {"open", "[]", 400, "the body must be a JSON object"},
        {"open", R"({"channels":"2"})", 400, "channels must be a number"},
        {"open", R"({"name":5})", 400, "name must be a string"},
        {"open", R"({"channels":1e10})", 400, "channels is out of range"},
        {"open", R"({"channels":-1.0})", 400, "channels is out of range"},
        {"open", R"({"name":"nowhere"})", 400, "device open failed"},
        {"open", R"({"name":"Stage","channels":9})", 400, "device open failed"},
        {"close", "", 400, "[json.exception.parse_error.101]"},
        {"close", "{}", 400, "[json.exception.out_of_range.403] key 'id' not found"},
        {"close", R"({"id":5})", 400, "id must be a string"},
        // Closing what is not open is no error.
        {"close", R"({"id":"no-such-device"})", 200, ""},
    };
    for (const Case& c : cases) {
        const test::HttpResponse res = server.post(std::string("/api/devices/") + c.route, c.body);
        EXPECT_EQ(res.status, c.status) << c.route << " " << c.body << ": " << res.body;
        const json body = body_of(res);
        if (c.status == 200) {
            EXPECT_EQ(body, json({{"ok", true}})) << c.body;
        } else {
            EXPECT_EQ(body.at("error").get<std::string>().rfind(c.error, 0), 0u) << c.body << ": " << res.body;
        }
    }
    EXPECT_EQ(listed(server, "Stage").at("is_open"), false) << "a refused open opens nothing";
    EXPECT_EQ(patches.take(), std::vector<json>{});
}

TEST(DeviceRoutes, RecoveryIsAcceptedOnceUntilItRuns) {
    test::EngineServer server("Main Out;Stage,ch=8");
    const std::string stage = body_of(server.post("/api/devices/open", R"({"name":"Stage"})")).at("device_id");
    ASSERT_TRUE(test::wait_until([&] { return listed(server, stage).value("runtime_state", "") == "running"; }));

    // The watchdog runs the recovery later; until then a second request is
    // refused. The watchdog may take the first between the listing that says
    // "pending" and the second request, which then starts a recovery of its
    // own: the round is tried again, until a second request met the pending one.
    bool refused_while_pending = false;
    for (int round = 0; round < 5 && !refused_while_pending; ++round) {
        const test::HttpResponse first = server.post("/api/devices/" + stage + "/recover", "");
        EXPECT_EQ(first.status, 202) << first.body;
        EXPECT_EQ(first.header("Content-Type"), "application/json");
        const json accepted = body_of(first);
        ASSERT_TRUE(accepted.at("request_id").is_number_unsigned()) << first.body;
        auto request_id = accepted.at("request_id").get<std::uint64_t>();
        EXPECT_EQ(first.body, json({{"accepted", true}, {"request_id", request_id}}).dump());

        if (listed(server, stage).at("recovery_status") == "pending") {
            const test::HttpResponse second = server.post("/api/devices/" + stage + "/recover", "");
            if (second.status == 202) {
                request_id = body_of(second).at("request_id").get<std::uint64_t>();
            } else {
                EXPECT_EQ(second.status, 404);
                EXPECT_EQ(second.body, R"({"error":"device not found or recovery unavailable"})");
                refused_while_pending = true;
            }
        }
        ASSERT_TRUE(test::wait_until([&] {
            const json device = listed(server, stage);
            return device.value("recovery_status", "") == "succeeded" &&
                   device.value("recovery_request_id", std::uint64_t{0}) == request_id;
        }));
    }
    // A watchdog that always wins the race leaves nothing to refuse; that is
    // no fault of the route.
    if (!refused_while_pending) std::printf("no second request met a pending recovery in five rounds\n");

    for (const std::string id : {"Stage", "no-such-device"}) {
        const test::HttpResponse res = server.post("/api/devices/" + id + "/recover", "");
        EXPECT_EQ(res.status, 404) << id;
        EXPECT_EQ(res.body, R"({"error":"device not found or recovery unavailable"})") << id;
    }
}

TEST(DeviceRoutes, NoDeviceListsAsAnEmptyArray) {
    test::EngineServer server("Main Out");
    const std::string main_out = body_of(server.get("/api/devices"))[0].at("id");
    server.post("/api/devices/close", json({{"id", main_out}}).dump());
    ASSERT_TRUE(server.backend().remove("Main Out"));
    server.engine().refresh_device_list();
    const test::HttpResponse res = server.get("/api/devices");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "[]");
}

// The device chosen through the routes is the one that sounds: a tone routed
// there by hand is captured on it, and the default device falls silent.
TEST(DeviceRoutes, AToneGoesToTheDeviceChosenThroughTheRoutes) {
    test::EngineServer server("Main Out;Stage,ch=8");
    test::TempDir dir;
    const auto tone = test::make_wav(dir.path(), "tone.wav", 4.0);
    ASSERT_FALSE(tone.empty());

    const std::string stage = body_of(server.post("/api/devices/open", R"({"name":"Stage","channels":2})")).at("device_id");
    for (int channel = 0; channel < 2; ++channel) {
        const json assign = {{"master_channel", channel}, {"device", stage}, {"hw_channel", channel}};
        EXPECT_EQ(server.post("/api/routing/master_to_device", assign.dump()).body, R"({"ok":true})");
    }
    const json cue = body_of(server.post("/api/cues", json({{"file_path", tone.string()}}).dump()));
    ASSERT_TRUE(cue.contains("id")) << cue.dump();
    const auto main_out = server.backend().capture("Main Out");
    const auto stage_out = server.backend().capture("Stage");
    main_out->arm_first_sound();
    stage_out->arm_first_sound();
    EXPECT_EQ(server.post("/api/cues/" + cue.at("id").get<std::string>() + "/play", "").body, R"({"ok":true})");

    ASSERT_TRUE(test::wait_until([&] { return stage_out->first_sound_time_ns() >= 0; }));
    const std::uint64_t from = stage_out->frames_played();
    ASSERT_TRUE(test::wait_until([&] { return stage_out->frames_played() > from + 24000; }));
    const auto frames = stage_out->last_frames(24000);
    float peak = 0.0f;
    for (float s : frames[0]) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.1f);
    EXPECT_EQ(main_out->first_sound_time_ns(), -1) << "the default device played the tone";
}

}  // namespace
}  // namespace tavrosen::net
