// The decode thread serves every cue in turn, so nothing one cue does may
// hold it up. A WAV cue plays on the null backend beside a MIDI cue while
// the costly things of other cues happen; the longest gap between two
// blocks the decode thread added to the WAV cue must stay below its 85 ms
// of read-ahead, so it never underruns. bench/decode_stall_bench.cpp
// reports the gaps, and the analysis of a MIDI file beside the show too
// (meta's waveform test shows that it renders on a font of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "audio/decode/soundfont.h"
#include "audio/engine/playback_item.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::midi_chords;

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PlaybackItemDecodeStall, OtherCuesCostlyWorkNeverHoldsUpAPlayingCue) {
    if (!find_soundfont()) GTEST_SKIP() << "no SoundFont";
    if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("the ffmpeg program is not installed");
    test::TempDir dir;
    test::ToneSpec tone;
    tone.seconds = 10.0;
    const fs::path wav = test::make_tone(dir.path(), "tone.wav", tone);
    tone.seconds = 1.0;
    const fs::path short_wav = test::make_tone(dir.path(), "short.wav", tone);
    ASSERT_FALSE(wav.empty() || short_wav.empty());
    write_file(dir / "long.mid", midi_chords(130));
    write_file(dir / "loop.mid", midi_chords(62));  // 64 s with its tail
    std::ofstream(dir / "show.m3u") << "short.wav\nloop.mid\n";

    test::NullEngine e("Main Out");
    ASSERT_TRUE(e->start());
    auto load = [&](const fs::path& path) {
        const CueId id = e->load_cue(path);
        return id.empty() ? nullptr : e->find_cue(id);
    };
    auto tone_cue = load(wav);
    auto midi_cue = load(dir / "long.mid");
    ASSERT_TRUE(tone_cue && midi_cue);
    tone_cue->set_loop(true, 0.0);
    tone_cue->play();
    midi_cue->play();
    ASSERT_TRUE(test::wait_until([&] { return tone_cue->stats().position_seconds > 0.3; }));

    // Runs what (on this thread) and lets the show go on a little more. A
    // decode thread held up meanwhile would run the tone cue dry: the device
    // plays more than its read-ahead while what runs (so the decode thread
    // must have served it), and it never underruns. Both are counted in
    // frames the device played, not in wall time, so a loaded machine that
    // starves the whole process only makes the test slower. The longest gap
    // between two fills is printed: bench/decode_stall_bench.cpp tracks it.
    auto tap = e.backend->capture("Main Out");
    constexpr std::uint64_t kReadAheadFrames = PlaybackItem::kReadAheadBlocks * 256;
    // costly: what runs takes longer than the read-ahead plays, so the
    // decode thread must have served the tone cue meanwhile.
    auto holds_up_nothing = [&](const char* name, bool costly, auto&& what) {
        SCOPED_TRACE(name);
        tone_cue->take_longest_fill_gap_ns();
        const std::uint64_t underruns = tone_cue->stats().underruns;
        const std::uint64_t start = tap->frames_played();
        what();
        const std::uint64_t during = tap->frames_played() - start;
        EXPECT_TRUE(test::wait_until([&] { return tap->frames_played() >= start + during + 14400; }));
        const double gap_ms = static_cast<double>(tone_cue->take_longest_fill_gap_ns()) / 1e6;
        const std::uint64_t new_underruns = tone_cue->stats().underruns - underruns;
        std::printf("%s: %.0f ms played meanwhile, longest fill gap %.1f ms, %llu underruns\n", name,
                    static_cast<double>(during) / 48.0, gap_ms, static_cast<unsigned long long>(new_underruns));
        if (costly) {
            EXPECT_GT(during, kReadAheadFrames);
        }
        EXPECT_EQ(new_underruns, 0u);
    };

    auto seeking = load(dir / "long.mid");
    seeking->play();
    // A MIDI seek replays the events before its target without rendering
    // them: no longer costly, but it must still hold up nothing.
    holds_up_nothing("another MIDI cue seeks to 120 s", false, [&] { seeking->seek_seconds(120.0); });
    EXPECT_NEAR(seeking->stats().position_seconds, 120.0, 1.0);

    auto looping = load(dir / "loop.mid");
    looping->set_loop(true, 60.0);
    looping->seek_seconds(63.6);
    looping->play();
    holds_up_nothing("a MIDI loop wraps at 60 s", true, [&] {
        ASSERT_TRUE(test::wait_until([&] {
            const double at = looping->stats().position_seconds;
            return at > 60.0 && at < 63.0;
        }));
    });

    auto playlist = load(dir / "show.m3u");
    ASSERT_TRUE(playlist);
    playlist->prime(0.1, 0.0);
    holds_up_nothing("a playlist crosses into its MIDI entry", true, [&] {
        playlist->play();
        ASSERT_TRUE(test::wait_until([&] { return playlist->stats().position_seconds > 1.5; }));
    });
    EXPECT_FALSE(playlist->stats().decode_error);
}

}  // namespace
}  // namespace tavrosen::audio
