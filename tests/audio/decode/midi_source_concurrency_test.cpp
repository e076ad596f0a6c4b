// Races MIDI sources on several threads over the one shared SoundFont:
// rendering, seeking, opening and closing at once must not change what any
// source renders, nor crash. (The sanitizer sees our code and the hand-over
// of the font; FluidSynth itself is not instrumented, which is why every
// call into it takes the font's lock.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/decode/midi_source.h"
#include "audio/decode/soundfont.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

// Four beats of chords on two channels at 120 bpm.
std::vector<std::uint8_t> chords() {
    std::vector<std::uint8_t> ev = {0x00, 0xC0, 0x00, 0x00, 0xC1, 0x13};
    for (int beat = 0; beat < 4; ++beat) {
        for (std::uint8_t key : {60, 64, 67}) ev.insert(ev.end(), {0x00, 0x90, static_cast<std::uint8_t>(key + beat), 90});
        ev.insert(ev.end(), {0x00, 0x91, static_cast<std::uint8_t>(48 + beat), 90});
        ev.insert(ev.end(), {0x83, 0x60, 0x80, static_cast<std::uint8_t>(60 + beat), 0});  // 480 ticks later
        for (std::uint8_t key : {64, 67}) ev.insert(ev.end(), {0x00, 0x80, static_cast<std::uint8_t>(key + beat), 0});
        ev.insert(ev.end(), {0x00, 0x81, static_cast<std::uint8_t>(48 + beat), 0});
    }
    ev.insert(ev.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0};
    file.push_back(static_cast<std::uint8_t>(ev.size() >> 8));
    file.push_back(static_cast<std::uint8_t>(ev.size()));
    file.insert(file.end(), ev.begin(), ev.end());
    return file;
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
    {
        const auto bytes = chords();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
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

}  // namespace
}  // namespace tavrosen::audio
