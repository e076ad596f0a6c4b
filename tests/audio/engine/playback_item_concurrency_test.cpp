// Races control threads (play, pause, seek, stop with and without fades,
// gain, ducks, out points, loops, LTC, meter reads and settings) against a
// decode thread that services the items and a render thread that renders
// them, as the engine's threads do. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/background_work.h"
#include "audio/dsp/level_meter.h"
#include "audio/engine/playback_item.h"
#include "support/audio_fake_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::FakeMedia;

// Lets the threads run until the render thread did `target` turns (bounded in
// time, so a slow sanitizer run still ends), then stops and joins them.
void run_until(std::atomic<bool>& running, const std::atomic<std::uint64_t>& turns, std::uint64_t target,
               std::vector<std::thread>& threads) {
    // On the deadline the run simply ends with fewer turns; the caller is not told, so a slow run
    // does not fail for that reason.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (turns.load() < target && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The flag must clear before the joins, since the threads loop on it and would otherwise not
    // return.
    running.store(false);
    for (auto& t : threads) t.join();
}

// A decode thread that services every item's read-ahead until running clears.
std::thread service_thread(const std::vector<std::shared_ptr<PlaybackItem>>& items, const std::atomic<bool>& running) {
    // Both arguments are captured by reference, so the caller's vector and flag must outlive the
    // thread, and the vector must not change while it runs.
    return std::thread([&items, &running] {
        while (running.load()) {
            bool any = false;
            // The call stands before the "or", so every item is serviced on each pass. The other
            // way round, the first item with work would make the rest be skipped.
            for (auto& item : items) any = item->service_read_ahead(1) || any;
            // Sleeps only after a pass in which no item had work, so filling goes on at full speed
            // while any item still takes data.
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

// Six items with different channel counts, lengths and fades are shared by one decode, one render
// and three control threads. Those threads only raise flags; the checks on them come after the
// joins.
TEST(PlaybackItemConcurrency, ControlDecodeAndRenderThreadsShareItems) {
    test::TempDir dir;
    std::vector<std::shared_ptr<PlaybackItem>> items;
    for (int i = 0; i < 6; ++i) {
        FakeMedia m;
        // Gives 1, 2, 3, 1, 2, 3 channels and lengths from 48000 to 288000 frames, so ends of
        // items fall at different times.
        m.channels = 1 + i % 3;
        m.frames = 48000 * (1 + i);
        m.constant = 0.5f;
        // The last item fails to decode at frame 30000, three times, which puts the error path
        // into the race as well; the control threads collect such errors in case 18.
        if (i == 5) {
            m.fail_at_frame = 30000;
            m.fail_times = 3;
        }
        PlaybackItemDesc d;
        std::string name = std::to_string(i);
        d.id = CueId(name);
        name += ".fake";
        d.path = test::add_fake_media(dir.path(), name, m);
        d.decoding_backends = {&test::fake_backend()};
        // Odd items fade in over 20 ms and have no fade out; even items have no fade in and fade
        // out over 30 ms. A plain play or stop thus takes the faded path on some items and the
        // direct one on others.
        d.fade_in_ms = i % 2 ? 20 : 0;
        d.fade_out_ms = i % 2 ? 0 : 30;
        d.ltc_enabled = i == 2;
        auto item = std::make_shared<PlaybackItem>(d);
        ASSERT_TRUE(item->load());
        items.push_back(item);
    }

    std::atomic<bool> running{true};
    std::atomic<bool> bad_sample{false};
    std::atomic<std::uint64_t> blocks{0};

    std::thread decode([&] {
        while (running.load()) {
            bool any = false;
            for (auto& item : items) {
                // The state is read first and acted on afterwards, so a control thread can stop or
                // seek the item in between. Servicing an item that has just stopped must therefore
                // be harmless.
                const TransportState s = item->stats().state;
                if (s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut)
                    any = item->service_read_ahead(1) || any;
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::thread render([&] {
        std::vector<std::vector<float>> buffers(4, std::vector<float>(256));
        std::vector<float*> pointers;
        for (auto& b : buffers) pointers.push_back(b.data());
        while (running.load()) {
            for (auto& item : items) {
                // Asked again for each block, because switching LTC on or off can change the count
                // during the run. The cap matches the four buffers: three decoded channels and LTC
                // just fill them.
                const std::uint32_t n = std::min<std::uint32_t>(item->source_channel_count(), 4);
                item->render_block(pointers.data(), n, 256);
                // The source is a constant 0.5, the gain goes no higher than 0 dB and the duck no
                // higher than 0.99, so a correct sample stays within 1.0. The finite check is
                // separate because a NaN would pass the comparison.
                for (std::uint32_t c = 0; c < n; ++c)
                    for (float v : buffers[c])
                        if (!std::isfinite(v) || std::abs(v) > 1.0f) bad_sample.store(true);
            }
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    std::vector<std::thread> controls;
    for (int t = 0; t < 3; ++t) {
        controls.emplace_back([&, t] {
            // Fixed seeds give each thread its own repeatable series of draws; how the threads
            // interleave still differs from run to run.
            std::mt19937 rng(1234 + t);
            while (running.load()) {
                // The draw is over all items, so two control threads can work on the same item at
                // once, with the decode and render threads on it too.
                PlaybackItem& item = *items[rng() % items.size()];
                switch (rng() % 20) {
                    case 0: item.play(); break;
                    case 1: item.play(static_cast<std::int64_t>(rng() % 50)); break;
                    case 2: item.pause(); break;
                    case 3: item.resume(); break;
                    case 4: item.stop(); break;
                    case 5: item.stop(static_cast<std::int64_t>(rng() % 40)); break;
                    case 6: item.stop_with_fade(static_cast<std::int64_t>(rng() % 40)); break;
                    // Targets run up to 3.999 s, so some lie past the end of the shorter items.
                    case 7: item.seek_seconds((rng() % 4000) / 1000.0); break;
                    case 8: item.set_gain_db(-static_cast<float>(rng() % 40)); break;
                    case 9: item.set_duck_gain_linear((rng() % 100) / 100.0f, rng() % 30); break;
                    case 10: item.set_out_point_seconds((rng() % 3) * 0.5); break;
                    case 11: item.set_loop(rng() % 2 == 0, (rng() % 1000) / 1000.0); break;
                    case 12: item.prime(0.05, (rng() % 2000) / 1000.0); break;
                    case 13: item.set_fade_out_ms(rng() % 30); break;
                    case 14: item.set_ltc_enabled(rng() % 2 == 0); break;
                    case 15: item.set_ltc_offset(static_cast<std::int64_t>(rng() % 1000) * 1000000); break;
                    // Channels 0 to 3 are asked of every item, also of those with a single
                    // channel, so reads of a meter that does not exist are part of the mix.
                    case 16: item.source_meter_consume(rng() % 4); break;
                    case 17: item.set_meter_ballistics(MeterBallistics{1.0f, float(rng() % 500), 300.0f}); break;
                    case 18:
                        item.take_natural_end();
                        item.take_decode_error();
                        break;
                    default: {
                        // Draw 19 lands here. Even a reading taken in the middle of a seek or
                        // refill must not claim more blocks than the read-ahead can hold.
                        const PlaybackStats s = item.stats();
                        if (s.buffered_blocks > PlaybackItem::kReadAheadBlocks) bad_sample.store(true);
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            }
        });
    }

    // Both threads move into the list so that run_until joins them with the rest; a thread object
    // still joinable at the end of the test would terminate the program.
    controls.push_back(std::move(decode));
    controls.push_back(std::move(render));
    // Each render turn sleeps at least 300 microseconds, so 3000 turns take at least 0.9 s, well
    // inside the 20 s limit.
    run_until(running, blocks, 3000, controls);

    EXPECT_FALSE(bad_sample.load()) << "a rendered sample was out of range or a stat out of bounds";
    for (auto& item : items) {
        // With the other threads joined, nothing renders any more, so stop_now has to reach
        // Stopped and position 0 by itself, with no fade to wait for.
        item->stop_now();
        EXPECT_EQ(item->stats().state, TransportState::Stopped);
        EXPECT_EQ(item->stats().position_frames, 0u);
        item->unload();
    }
}


// The render feeds the items' meters through a batch that meters them only
// after the last item's block, as the engine's render does, while control
// threads replace the meter lists (LTC on and off adds and drops a channel's
// meter), change the meters' settings and read them. Races the batch's
// deferred feed against the lists' replacement: a meter must not be freed
// while the batch still holds it.
TEST(PlaybackItemConcurrency, BatchedMetersOutliveNoReplacement) {
    test::TempDir dir;
    std::vector<std::shared_ptr<PlaybackItem>> items;
    for (int i = 0; i < 5; ++i) {
        FakeMedia m;
        m.channels = 1 + i % 2;
        m.frames = 48000 * 2;
        m.constant = 0.25f;
        PlaybackItemDesc d;
        std::string name = "batched" + std::to_string(i);
        d.id = CueId(name);
        name += ".fake";
        d.path = test::add_fake_media(dir.path(), name, m);
        d.decoding_backends = {&test::fake_backend()};
        auto item = std::make_shared<PlaybackItem>(d);
        ASSERT_TRUE(item->load());
        // Looping keeps the items sounding for the whole run, as nothing here plays them again.
        // Both optional meterings start switched on, so the control threads' first changes can
        // already turn them off.
        item->set_loop(true, 0.0);
        item->set_true_peak_metering(true);
        item->set_loudness_metering(true);
        item->play();
        items.push_back(item);
    }

    std::atomic<bool> running{true};
    std::atomic<bool> bad_reading{false};
    std::atomic<std::uint64_t> blocks{0};

    std::thread decode = service_thread(items, running);

    std::thread render([&] {
        MeterBatch batch(256);
        std::vector<std::vector<float>> buffers(4, std::vector<float>(256));
        std::vector<float*> pointers;
        for (auto& b : buffers) pointers.push_back(b.data());
        while (running.load()) {
            // All items render into the same four buffers, so by the time of the flush the samples
            // of the earlier items have been overwritten.
            for (auto& item : items) item->render_block(pointers.data(), 4, 256, &batch);
            // The flush ends each turn, so nothing stays in the batch over the sleep. The time
            // from an item's block to this call is the window in which its meter list may be
            // replaced.
            batch.flush();
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(99 + t);
            while (running.load()) {
                PlaybackItem& item = *items[rng() % items.size()];
                switch (rng() % 5) {
                    case 0: item.set_ltc_enabled(rng() % 2 == 0); break;
                    case 1: item.set_meter_ballistics(MeterBallistics{float(rng() % 20), 300.0f, 300.0f}); break;
                    case 2: item.set_true_peak_metering(rng() % 2 == 0); break;
                    case 3: item.set_loudness_metering(rng() % 2 == 0); break;
                    default: {
                        // Channel 2 does not exist on any item without LTC, and on a mono item not
                        // even with it; such a read must still give values in range.
                        const MeterSnapshot s = item.source_meter_consume(rng() % 3);
                        // The conditions are written as "not in range" so that a NaN, for which
                        // every comparison is false, counts as a bad reading.
                        if (!(s.peak_db >= -120.0f && s.peak_db <= 60.0f) || !(s.kw_ms >= 0.0f))
                            bad_reading.store(true);
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            }
        });
    }
    threads.push_back(std::move(decode));
    threads.push_back(std::move(render));
    run_until(running, blocks, 3000, threads);

    EXPECT_FALSE(bad_reading.load()) << "a meter read out of range";
    for (auto& item : items) {
        item->stop_now();
        item->unload();
    }
}

// Idle items close their decoders and open them again in background jobs,
// while control threads play, prime (waiting for the open or not), seek,
// stop and wait for the outcome of the open, and the decode thread takes
// the opened decoders: every wait ends and every sample is in range.
TEST(PlaybackItemConcurrency, ReopensRaceThePlaysPrimesAndWaitsOfControlThreads) {
    test::TempDir dir;
    std::vector<std::shared_ptr<PlaybackItem>> items;
    for (int i = 0; i < 4; ++i) {
        FakeMedia m;
        m.frames = 48000 * (2 + i);
        m.constant = 0.25f;
        // Items 1 and 3 take 1 ms to open and the others have no delay, so control threads meet
        // opens in progress as well as finished ones.
        m.open_delay = std::chrono::milliseconds(i % 2);  // some opens take their time
        PlaybackItemDesc d;
        d.id = CueId("reopen-" + std::to_string(i));
        d.path = test::add_fake_media(dir.path(), "reopen-" + std::to_string(i) + ".fake", m);
        d.decoding_backends = {&test::fake_backend()};
        d.close_decoder_when_idle = true;
        auto item = std::make_shared<PlaybackItem>(d);
        ASSERT_TRUE(item->load());
        items.push_back(item);
    }
    std::atomic<bool> running{true};
    std::atomic<bool> bad{false};
    std::atomic<std::uint64_t> blocks{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (running.load()) {
            for (auto& item : items) {
                // Stopped items are told to close and all others are serviced. A play can arrive
                // right after the state was read, so a close may be asked of an item that is just
                // starting; that is one of the races wanted here.
                if (item->stats().state != TransportState::Stopped) item->service_read_ahead(1);
                else item->close_when_idle();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {
        std::vector<float> left(256), right(256);
        float* outs[] = {left.data(), right.data()};
        while (running.load()) {
            for (auto& item : items) {
                item->render_block(outs, 2, 256);
                // Only the first channel is checked; the second buffer is there because the call
                // passes two outputs.
                for (float v : left)
                    if (!std::isfinite(v) || std::abs(v) > 1.0f) bad.store(true);
            }
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(777 + t);
            while (running.load()) {
                PlaybackItem& item = *items[rng() % items.size()];
                const double at = (rng() % 2000) / 1000.0;
                switch (rng() % 8) {
                    case 0: item.play(); break;
                    case 1: item.prime(0.05, at); break;
                    // Never must not wait for the file, while the prime above uses the default
                    // wait. Both meet items whose decoder is closed, opening or open.
                    case 2: item.prime(0.05, at, PlaybackItem::FileWait::Never); break;
                    case 3: item.seek_seconds(at); break;
                    case 4: item.stop_now(); break;
                    case 5: item.stop_with_fade(10); break;
                    case 6: {
                        // These files do open, so Busy is the one acceptable answer besides
                        // Success; another result would mean that a close or reopen was reported
                        // as a failure.
                        const Result r = item.open_outcome();
                        if (r != Result::Success && r != Result::Busy) bad.store(true);
                        break;
                    }
                    default: item.last_open_failure(); break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
            }
        });
    }
    run_until(running, blocks, 3000, threads);
    EXPECT_FALSE(bad.load()) << "a sample out of range, or an open of a file that opens failed";
    for (auto& item : items) {
        item->stop_now();
        // With no control thread left to interfere, Busy is no longer accepted: the open must have
        // come to a good end.
        EXPECT_EQ(item->open_outcome(), Result::Success);
        item->unload();
    }
    // Background jobs may still be running after the unloads. Waiting here ends them before the
    // items and the directory are destroyed.
    wait_for_background_work();
}

// Short looping items wrap on the decode thread many times a second, by
// swapping in the decoder that background jobs keep at the loop start,
// while control threads move the loop and the out point, seek and reload.
// Every sample must still be one the source holds.
TEST(PlaybackItemConcurrency, LoopWrapsRaceTheLoopStartsBeingPreparedAndDropped) {
    test::TempDir dir;
    std::vector<std::shared_ptr<PlaybackItem>> items;
    for (int i = 0; i < 3; ++i) {
        FakeMedia m;
        // Lengths are 2000, 2700 and 3400 frames. At 48000 Hz a loop start of 0.01 s is frame 480,
        // so the first item repeats 1520 frames and wraps about every six blocks of 256.
        m.frames = 2000 + 700 * i;
        m.constant = 0.25f;
        PlaybackItemDesc d;
        d.id = CueId("loop" + std::to_string(i));
        d.path = test::add_fake_media(dir.path(), "loop" + std::to_string(i) + ".fake", m);
        d.decoding_backends = {&test::fake_backend()};
        auto item = std::make_shared<PlaybackItem>(d);
        ASSERT_TRUE(item->load());
        item->set_loop(true, 0.01);
        item->play();
        items.push_back(item);
    }

    std::atomic<bool> running{true};
    std::atomic<bool> bad_sample{false};
    std::atomic<std::uint64_t> blocks{0};
    std::thread decode = service_thread(items, running);
    std::thread render([&] {
        std::vector<float> buffer(256);
        float* pointer = buffer.data();
        while (running.load()) {
            for (auto& item : items) {
                item->render_block(&pointer, 1, 256);
                // The comparison is exact because no gain or fade is set here: a sample is either
                // silence or the source's 0.25. A value in between would mean that something was
                // scaled or mixed.
                for (float v : buffer)
                    if (v != 0.0f && v != 0.25f) bad_sample.store(true);
            }
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::thread> controls;
    for (int t = 0; t < 2; ++t) {
        controls.emplace_back([&, t] {
            std::mt19937 rng(99 + t);
            while (running.load()) {
                PlaybackItem& item = *items[rng() % items.size()];
                switch (rng() % 8) {
                    // Three draws in four keep the loop on. Starts reach 39 ms while out points
                    // are 0, 20 or 40 ms, so a start of 30 ms can meet an out point of 20 ms, with
                    // the loop start behind the end.
                    case 0: item.set_loop(rng() % 4 != 0, (rng() % 40) / 1000.0); break;
                    case 1: item.set_out_point_seconds((rng() % 3) * 0.02); break;
                    case 2: item.seek_seconds((rng() % 50) / 1000.0); break;
                    // Load and unload hit items that the decode and render threads are using, so
                    // decoders, prepared ones included, are dropped and replaced in mid-run.
                    case 3: item.load(); break;
                    case 4: item.unload(); break;
                    case 5: item.take_longest_fill_gap_ns(); break;
                    // Draws 6 and 7 both play, which sets items going again after an unload or
                    // after they ran out with the loop off.
                    default: item.play();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        });
    }
    controls.push_back(std::move(decode));
    controls.push_back(std::move(render));
    run_until(running, blocks, 3000, controls);
    EXPECT_FALSE(bad_sample.load());
    // The test lets go of its items first, while background jobs for them may still be running,
    // and then waits so that no job outlasts the directory.
    items.clear();
    wait_for_background_work();
}

}  // namespace
}  // namespace tavrosen::audio
