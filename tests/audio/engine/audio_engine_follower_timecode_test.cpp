// LTC leaving through a follower on the null backend's simulated clock,
// read back by an independent decoder (libltc).
#include <gtest/gtest.h>

#include <ltc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr double kSeconds = 60.0;

// Stage runs 300 ppm fast against House, the clock master, so its adapter
// corrects all the time. Master 4 carries a cue's 25 fps LTC to Stage's
// channel 0, master 2 the cue's left channel to Stage's channel 1. Over a
// minute, once it settled, every LTC sample is one the generator made (+-0.5: each edge a
// one-sample step), libltc reads every frame in order, one every 1/25 s of
// the show's time, and the tone beside it is still interpolated.
TEST(FollowerTimecode, KeepsOneSampleEdgesAndEveryFrame) {
    test::TempDir dir;
    const auto tone = test::make_khz_tone(dir.path(), kSeconds + 20.0);
    ASSERT_FALSE(tone.empty());
    test::NullEngine e("House,default;Stage,ppm=300", EngineConfig{}, test::NullClock::Simulated, 2.0);
    // The minute after the follower's clock path settled (its fill put back
    // where it holds it, a few seconds after it opened), copied on the
    // clock's thread after each step, while no callback runs. Settled is
    // what the device says: no put-back for two seconds of the show's time
    // after the first twelve, for on a busy machine the last put-back comes
    // later than on an idle one.
    std::atomic<const OutputDevice*> stage_device{nullptr};
    std::uint64_t put_backs = 0;
    std::int64_t steady_since_ns = 0;
    const auto capture = e.backend->capture("Stage");
    ASSERT_NE(capture, nullptr);
    const auto wanted = static_cast<std::size_t>(kSeconds * 48000);
    std::vector<float> timecode, sound;
    std::uint64_t seen = 0;
    std::atomic<bool> recorded{false};
    NullBackend* backend = e.backend;
    e.on_step = [&, backend] {
        if (recorded.load()) return;
        const std::uint64_t played = capture->frames_played();
        const OutputDevice* device = stage_device.load();
        const std::int64_t now = backend->simulated_time_ns();
        if (timecode.empty() && device != nullptr && device->fill_resync_count.load() != put_backs) {
            put_backs = device->fill_resync_count.load();
            steady_since_ns = now;
        }
        if (device == nullptr || now < 12 * kSecond || now - steady_since_ns < 2 * kSecond || seen == 0) {
            seen = played;
            return;
        }
        const std::size_t n = std::min<std::size_t>(played - seen, wanted - timecode.size());
        if (n == 0) return;
        const std::vector<std::vector<float>> last = capture->last_frames(static_cast<std::size_t>(played - seen));
        timecode.insert(timecode.end(), last[0].begin(), last[0].begin() + static_cast<std::ptrdiff_t>(n));
        sound.insert(sound.end(), last[1].begin(), last[1].begin() + static_cast<std::ptrdiff_t>(n));
        seen = played;
        if (timecode.size() == wanted) recorded.store(true);
    };
    ASSERT_TRUE(e->start());
    const DeviceId stage = e->open_device_matching("stage", 2);
    ASSERT_FALSE(stage.empty());
    ASSERT_TRUE(e.wait_state(stage, "running"));
    for (const auto& d : *e->snapshot_devices())
        if (d->id == stage) stage_device.store(d.get());
    ASSERT_NE(stage_device.load(), nullptr);
    const CueId cue = e->load_cue(tone);
    ASSERT_FALSE(cue.empty());
    auto item = e->find_cue(cue);
    item->set_ltc_frame_rate(LTCFrameRate::Fps25);
    item->set_ltc_enabled(true);
    const MixerChannelId ltc = e->create_mixer_channel("LTC");
    e->route_item_source_to_mixer(cue, 2, ltc, 0.0f, 0);
    e->route_mixer_to_master(ltc, 4, 0.0f, 0);
    e->assign_master_to_device(4, stage, 0);
    e->route_mixer_to_master(e->main_mixer_id(), 2, 0.0f, 0);
    e->assign_master_to_device(2, stage, 1);
    e->play(cue);
    for (int i = 0; i < 80 && !recorded.load(); ++i) ASSERT_TRUE(e.wait_simulated_ns(kSecond));
    ASSERT_TRUE(recorded.load());
    const DeviceInfo info = *e.info(stage.str());
    e.engine.reset();
    EXPECT_LT(info.clock_correction_ppm, -250) << "the follower corrects its clock";

    std::size_t foreign = 0, edges = 0;
    for (std::size_t i = 0; i < timecode.size(); ++i) {
        if (timecode[i] != 0.5f && timecode[i] != -0.5f && ++foreign <= 5)
            ADD_FAILURE() << "sample " << i << " is " << timecode[i] << ", not one the generator makes";
        if (i > 0 && timecode[i] != timecode[i - 1]) ++edges;
    }
    EXPECT_EQ(foreign, 0u);
    // The tone beside it plays on.
    std::size_t tone_values = 0;
    for (const float v : sound) tone_values += std::fabs(v) > 0.01f ? 1 : 0;
    EXPECT_GT(tone_values, sound.size() / 2);

    LTCDecoder* decoder = ltc_decoder_create(1920, 64);
    ASSERT_NE(decoder, nullptr);
    LTCFrameExt frame;
    std::size_t frames = 0, out_of_order = 0;
    std::int64_t previous = -1;
    ltc_off_t first = 0, last = 0;
    // In pieces: the decoder queues 64 frames.
    std::vector<float> piece(4096);
    for (std::size_t pos = 0; pos < timecode.size(); pos += piece.size()) {
        const std::size_t n = std::min(piece.size(), timecode.size() - pos);
        std::copy_n(timecode.begin() + static_cast<std::ptrdiff_t>(pos), n, piece.begin());
        ltc_decoder_write_float(decoder, piece.data(), n, static_cast<ltc_off_t>(pos));
        while (ltc_decoder_read(decoder, &frame)) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            const std::int64_t index =
                ((static_cast<std::int64_t>(tc.hours) * 60 + tc.mins) * 60 + tc.secs) * 25 + tc.frame;
            if (previous >= 0 && index != previous + 1 && ++out_of_order <= 5)
                ADD_FAILURE() << "frame " << frames << ": " << index << " after " << previous;
            if (frames == 0) first = frame.off_start;
            last = frame.off_start;
            previous = index;
            ++frames;
        }
    }
    ltc_decoder_free(decoder);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_GE(frames, static_cast<std::size_t>(25 * kSeconds) - 2);
    // A frame every 1/25 s of the show's time, in which Stage plays 1920 of
    // its frames and 300 ppm more.
    const double per_frame = static_cast<double>(last - first) / static_cast<double>(frames - 1);
    EXPECT_NEAR(per_frame / (1920.0 * (1.0 + 300e-6)) - 1.0, 0.0, 20e-6) << per_frame << " samples a frame";
    std::printf("LTC on a follower at 300 ppm: %zu frames, %.4f samples a frame, %zu edges, correction %d ppm, "
                "underruns %llu\n",
                frames, per_frame, edges, info.clock_correction_ppm,
                static_cast<unsigned long long>(info.underrun_count));
}

}  // namespace
}  // namespace tavrosen::audio
