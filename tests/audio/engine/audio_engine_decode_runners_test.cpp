// A read of one cue's file that waits (a share that stalls mid-play) holds up
// only that cue: the other sounding cues keep their read-ahead and never
// underrun, the stalled one plays silence (counted) and goes on once its read
// returns. Counted in frames the device played, never in wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "audio/decode/background_work.h"
#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/audio_fake_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;

EngineConfig fake_media_config() {
    EngineConfig config;
    config.decoding_backends = {&test::fake_backend()};
    return config;
}

test::FakeMedia minute_of_sine(double hz) {
    test::FakeMedia media;
    media.frames = 60 * 48000;
    media.sine_hz = hz;
    return media;
}

TEST(DecodeRunners, AStalledReadHoldsUpOnlyItsOwnCue) {
    test::TempDir dir;
    const auto gate = std::make_shared<test::FakeGate>();
    test::FakeMedia stalling = minute_of_sine(330.0);
    stalling.read_gate = gate;
    stalling.read_gate_frame = 48000;  // a second in: long after its head
    const fs::path stall_path = test::add_fake_media(dir.path(), "stalls.fake", stalling);

    test::NullEngine e("Main Out", fake_media_config());
    ASSERT_TRUE(e->start());
    std::vector<std::shared_ptr<PlaybackItem>> others;
    for (int i = 0; i < 3; ++i) {
        const fs::path path = test::add_fake_media(dir.path(), "plays" + std::to_string(i) + ".fake",
                                                   minute_of_sine(220.0 + 110.0 * i));
        const CueId id = e->load_cue(path);
        ASSERT_FALSE(id.empty());
        others.push_back(e->find_cue(id));
    }
    const CueId stall_id = e->load_cue(stall_path);
    ASSERT_FALSE(stall_id.empty());
    const auto stalled = e->find_cue(stall_id);
    for (const auto& cue : others) cue->play();
    stalled->play();

    gate->wait_until_entered();
    auto tap = e.backend->capture("Main Out");
    const std::uint64_t start = tap->frames_played();
    std::vector<std::uint64_t> underruns;
    for (const auto& cue : others) underruns.push_back(cue->stats().underruns);
    // Two seconds played while the read waits: far past every read-ahead.
    ASSERT_TRUE(test::wait_until([&] { return tap->frames_played() >= start + 2 * 48000; }));
    EXPECT_GT(stalled->stats().underruns, 0u) << "the stalled cue's silence is counted";
    for (std::size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(others[i]->stats().underruns, underruns[i]);
        EXPECT_EQ(others[i]->transport_state(), TransportState::Playing);
    }
    EXPECT_GE(e->decode_takeovers(), 1u);

    // Once the read returns the cue plays on, and nothing underruns again.
    const double held_at = stalled->stats().position_seconds;
    gate->open();
    ASSERT_TRUE(test::wait_until([&] { return stalled->stats().position_seconds > held_at + 0.5; }));
    const std::uint64_t stalled_underruns = stalled->stats().underruns;
    const std::uint64_t after = tap->frames_played();
    ASSERT_TRUE(test::wait_until([&] { return tap->frames_played() >= after + 48000; }));
    EXPECT_EQ(stalled->stats().underruns, stalled_underruns);
    for (std::size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i]->stats().underruns, underruns[i]) << i;
}

TEST(DecodeRunners, UnloadingACueWhoseReadWaitsDoesNotWaitForIt) {
    test::TempDir dir;
    const auto gate = std::make_shared<test::FakeGate>();
    test::FakeMedia stalling = minute_of_sine(330.0);
    stalling.read_gate = gate;
    stalling.read_gate_frame = 24000;
    test::NullEngine e("Main Out", fake_media_config());
    ASSERT_TRUE(e->start());
    const CueId id = e->load_cue(test::add_fake_media(dir.path(), "stalls.fake", stalling));
    ASSERT_FALSE(id.empty());
    e->find_cue(id)->play();
    gate->wait_until_entered();

    // A show's close or load unloads it: that must not wait for the share.
    auto unloading = std::async(std::launch::async, [&] { e->unload_cue(id); });
    const bool returned =
        test::wait_until([&] { return unloading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(returned);
    EXPECT_EQ(e->find_cue(id), nullptr);
    gate->open();
    unloading.wait();
    wait_for_background_work();
}

}  // namespace
}  // namespace tavrosen::audio
