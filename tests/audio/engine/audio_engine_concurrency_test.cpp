/*
 * One test keeps a looping cue playing while four control threads change the engine under it for
 * about three seconds. Each thread repeats its own cycle of creating, using and removing objects,
 * and they share the engine, the looping cue and the first device without any locking in the test.
 * Nothing checks the sound: the result is that no call crashes or hangs, and that the shared cue
 * and device can still be looked up after the engine stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using namespace std::chrono_literals;

// Races routing edits, cue loads and unloads, transport calls, device
// opening and closing, recovery requests, listings and master-bus settings
// from control threads against the running render, decode and watchdog
// threads and the device callbacks. Run under ThreadSanitizer.
TEST(EngineConcurrency, ControlThreadsRaceTheRealTimeThreads) {
    test::TempDir dir;
    test::ToneSpec params;
    // Far shorter than the three-second run, so the resident cue has to loop to keep the render
    // and decode threads busy throughout.
    params.seconds = 0.3;
    const auto tone = test::make_tone(dir.path(), "t.wav", params);
    ASSERT_FALSE(tone.empty());

    test::NullEngine e("Main Out;Second;Third,ch=4");
    ASSERT_TRUE(e->start());
    const DeviceId main = e->master_destination(0)->device;
    const CueId resident = e->load_cue(tone);
    e->find_cue(resident)->set_loop(true, 0.0);
    e->play(resident);

    std::atomic<bool> done{false};
    const auto until = std::chrono::steady_clock::now() + 3s;
    // The deadline ends the loops. It is tested only between rounds, so a thread finishes the
    // cycle it has begun, including its removes and closes.
    auto keep_going = [&] { return !done.load() && std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> threads;

    threads.emplace_back([&] {  // routing
        while (keep_going()) {
            const MixerChannelId bus = e->create_mixer_channel("Bus");
            e->route_item_source_to_mixer(resident, 0, bus, -6.0f, kAllMixerLanes);
            e->route_mixer_to_master(bus, 4, 0.0f, 0);
            e->find_mixer_channel(bus)->begin_fade(-20.0f, 50.0f);
            e->find_mixer_channel(bus)->set_solo(true);
            e->unroute_item_source_from_mixer(resident, 0, bus);
            e->remove_mixer_channel(bus);
            e->ensure_default_routing();
        }
    });
    threads.emplace_back([&] {  // cues
        while (keep_going()) {
            const CueId cue = e->load_cue(tone);
            e->play(cue);
            std::this_thread::sleep_for(5ms);
            e->stop_all(20, false);
            e->unload_cue(cue);
            // Unlike the cue above, this one is given a fixed id and is not unloaded, so each
            // later round loads under an id already used.
            const CueId quiet = e->load_cue_no_route(tone, CueId("bulk"));
            e->ensure_default_routing_for_cue(quiet);
            e->stop(quiet);
        }
    });
    threads.emplace_back([&] {  // devices
        while (keep_going()) {
            const DeviceId second = e->open_device_matching("Second", 2);
            e->assign_master_to_device(2, second, 0);
            const DeviceId third = e->open_device_matching("Third", 4);
            // Third is declared with four channels, so index 3 is its last.
            e->assign_master_to_device(3, third, 3);
            std::this_thread::sleep_for(5ms);
            e->request_device_recovery(second);
            // This device is never closed here, so recovery is requested on the one the resident
            // cue's default routing may be using.
            e->request_device_recovery(main);
            (void)e->enumerate_devices();
            e->close_device(second);
            e->close_device(third);
        }
    });
    threads.emplace_back([&] {  // master bus and meters
        float db = 0.0f;
        while (keep_going()) {
            e->set_master_gain_db(db);
            e->set_output_channel_gain_db(1, db);
            e->set_limiter_enabled(db > -3.0f);
            e->set_master_ceiling_db(-1.0f + db * 0.1f);
            e->set_true_peak_metering(db < -2.0f);
            e->set_loudness_metering(db < -4.0f);
            (void)e->read_master_meter_consume(0);
            (void)e->read_master_gain_reduction_db(1);
            if (auto item = e->find_cue(resident)) (void)item->stats();
            // Steps from 0 down to -6 dB and wraps, 13 values in all. The limiter is on from 0 to
            // -2.5, true peak metering from -2.5 down and loudness metering from -4.5 down, so
            // each sweep toggles all three. Halves are exact in a float, so the thresholds do not
            // drift.
            db = db <= -6.0f ? 0.0f : db - 0.5f;
            std::this_thread::sleep_for(1ms);
        }
    });
    // The threads hold references to the engine and the locals above, so they must be joined
    // before the engine stops and the scope ends.
    for (auto& t : threads) t.join();
    done = true;
    e->stop();
    EXPECT_NE(e->find_cue(resident), nullptr);
    EXPECT_TRUE(e.info(main.str()).has_value());
}

}  // namespace
}  // namespace tavrosen::audio
