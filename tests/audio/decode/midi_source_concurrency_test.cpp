// Races MIDI sources on several threads over the one shared SoundFont:
// rendering, seeking, opening and closing at once must not change what any
// source renders, nor crash; and a long render on one source must not hold
// up the decode thread's reads of another. (The sanitizer sees our code and
// the hand-over of the font; FluidSynth itself is not instrumented, which is
// why every call into it takes the font's lock.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/decode/midi_source.h"
#include "audio/decode/read_deferral.h"
#include "audio/decode/soundfont.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

// `beats` beats of chords on two channels at 120 bpm (at most 4 beats per
// key pattern, then it repeats).
std::vector<std::uint8_t> chords(int beats = 4) {
    std::vector<std::uint8_t> ev = {0x00, 0xC0, 0x00, 0x00, 0xC1, 0x13};
    for (int i = 0; i < beats; ++i) {
        const int beat = i % 4;
        for (std::uint8_t key : {60, 64, 67}) ev.insert(ev.end(), {0x00, 0x90, static_cast<std::uint8_t>(key + beat), 90});
        ev.insert(ev.end(), {0x00, 0x91, static_cast<std::uint8_t>(48 + beat), 90});
        ev.insert(ev.end(), {0x83, 0x60, 0x80, static_cast<std::uint8_t>(60 + beat), 0});  // 480 ticks later
        for (std::uint8_t key : {64, 67}) ev.insert(ev.end(), {0x00, 0x80, static_cast<std::uint8_t>(key + beat), 0});
        ev.insert(ev.end(), {0x00, 0x81, static_cast<std::uint8_t>(48 + beat), 0});
    }
    ev.insert(ev.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(ev.size() >> shift));
    file.insert(file.end(), ev.begin(), ev.end());
    return file;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> render_all(DataSource& source) {
    std::vector<float> all;
    std::vector<float> buf(1024 * 2);
    for (;;) {
        std::uint64_t got = 0;
        if (source.read(buf.data(), 1024, got) != Result::Success) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
    }
    return all;
}

TEST(MidiSourceConcurrency, SourcesOnOneSoundFontRenderAlikeOnManyThreads) {
    if (!find_soundfont()) GTEST_SKIP() << "no SoundFont";
    test::TempDir dir;
    const auto path = dir / "chords.mid";
    write_file(path, chords());
    std::unique_ptr<DataSource> reference_source;
    ASSERT_EQ(midi_backend().open_file(path, reference_source), Result::Success);
    const std::vector<float> reference = render_all(*reference_source);
    reference_source.reset();
    ASSERT_FALSE(reference.empty());

    std::atomic<int> mismatches{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2; ++round) {
                std::unique_ptr<DataSource> source;
                if (midi_backend().open_file(path, source) != Result::Success) {
                    ++mismatches;
                    return;
                }
                if (round == 1 && source->seek(0) != Result::Success) ++mismatches;
                if (render_all(*source) != reference) ++mismatches;
            }
        });
    }
    // Opening and dropping sources the whole time.
    threads.emplace_back([&] {
        while (!stop.load()) {
            std::unique_ptr<DataSource> source;
            midi_backend().open_file(path, source);
        }
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    threads[3].join();
    EXPECT_EQ(mismatches.load(), 0);
}


TEST(MidiSourceConcurrency, ALongRenderOnTheFontNeverHoldsUpTheDecodeThreadsReads) {
    if (!find_soundfont()) GTEST_SKIP() << "no SoundFont";
    test::TempDir dir;
    const auto path = dir / "long.mid";
    write_file(path, chords(260));  // 130 s
    std::unique_ptr<DataSource> seeker;
    std::unique_ptr<DataSource> player;
    ASSERT_EQ(midi_backend().open_file(path, seeker), Result::Success);
    ASSERT_EQ(midi_backend().open_file(path, player), Result::Success);

    // A read of 120 s on its own thread (what a prime, a background job or
    // a seek without a tempo map renders), taking the font's lock piece by
    // piece; this thread plays the decode thread for the other source, a
    // block at a time, and comes back a little later when busy.
    std::atomic<bool> seeking{true};
    std::thread seek([&] {
        std::uint64_t got = 0;
        EXPECT_EQ(seeker->read(nullptr, 120 * 48000, got), Result::Success);
        EXPECT_EQ(got, 120u * 48000);
        seeking.store(false);
    });
    const ReadDeferral deferral;
    std::vector<float> block(256 * 2);
    double longest_ms = 0.0;
    int blocks = 0;
    while (seeking.load()) {
        std::uint64_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        const Result r = player->read(block.data(), 256, got);
        longest_ms = std::max(
            longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (r == Result::Success) ++blocks;
        else ASSERT_EQ(r, Result::Busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seek.join();
    std::printf("during the render: %d blocks, longest read %.2f ms\n", blocks, longest_ms);
    EXPECT_LT(longest_ms, 250.0) << "a read waited for the render";
    EXPECT_GE(blocks, 20) << "the playing source was starved by the render";
}

}  // namespace
}  // namespace tavrosen::audio
