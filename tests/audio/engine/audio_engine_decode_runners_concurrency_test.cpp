// The decode runners' claims on cues race the control threads (play, stop,
// seek, loop edits, loads and unloads that change the topology) while one
// cue's read waits and a spare takes over, and again after it returns. Run
// under the thread sanitizer; also checks that the engine stops cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/audio_fake_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;

TEST(DecodeRunnersConcurrency, ClaimsRaceControlThreadsThroughATakeover) {
    test::TempDir dir;
    EngineConfig config;
    config.decoding_backends = {&test::fake_backend()};
    test::NullEngine e("Main Out", config);
    ASSERT_TRUE(e->start());

    test::FakeMedia media;
    media.frames = 30 * 48000;
    const auto gate = std::make_shared<test::FakeGate>();
    test::FakeMedia stalling = media;
    stalling.read_gate = gate;
    stalling.read_gate_frame = 24000;
    const CueId stall_id = e->load_cue(test::add_fake_media(dir.path(), "stalls.fake", stalling));
    ASSERT_FALSE(stall_id.empty());
    std::vector<fs::path> paths;
    std::vector<std::shared_ptr<PlaybackItem>> cues;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(test::add_fake_media(dir.path(), "cue" + std::to_string(i) + ".fake", media));
        const CueId id = e->load_cue(paths.back());
        ASSERT_FALSE(id.empty());
        cues.push_back(e->find_cue(id));
    }
    e->find_cue(stall_id)->play();

    std::atomic<bool> done{false};
    std::vector<std::thread> control;
    for (std::size_t t = 0; t < cues.size(); ++t) {
        control.emplace_back([&, t] {
            auto& cue = cues[t];
            for (int round = 0; !done.load(); ++round) {
                cue->play();
                cue->seek_seconds(static_cast<double>(round % 7));
                if (round % 3 == 0) cue->set_loop(round % 2 == 0, 0.5);
                if (round % 5 == 0) cue->stop();
                std::this_thread::yield();
            }
            cue->stop();
        });
    }
    control.emplace_back([&] {
        // Loads and unloads change the topology the runners walk.
        for (int round = 0; !done.load(); ++round) {
            const CueId id = e->load_cue(paths[static_cast<std::size_t>(round) % paths.size()]);
            if (id.empty()) continue;
            if (auto cue = e->find_cue(id)) cue->play();
            e->unload_cue(id);
        }
    });

    gate->wait_until_entered();
    EXPECT_TRUE(test::wait_until([&] { return e->decode_takeovers() >= 1; }));
    const std::uint64_t takeovers = e->decode_takeovers();
    gate->open();
    // Work goes on after the stuck runner came back as a spare.
    auto tap = e.backend->capture("Main Out");
    const std::uint64_t played = tap->frames_played();
    EXPECT_TRUE(test::wait_until([&] { return tap->frames_played() >= played + 24000; }));
    done.store(true);
    for (std::thread& t : control) t.join();
    EXPECT_GE(e->decode_takeovers(), takeovers);
    e->stop();
}

}  // namespace
}  // namespace tavrosen::audio
