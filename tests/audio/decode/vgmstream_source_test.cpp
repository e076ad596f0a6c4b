/*
 * Checks that the game-audio backend passes on the files it is asked about and that such formats
 * play through the ffmpeg backend instead. Test files are made on the spot: an ADX voice by the
 * ffmpeg program, and a tracker module assembled byte by byte so that its duration is known from
 * its rows and tempo. Playback is judged by backend name, frame counts and cursor, not by the
 * samples.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/vgmstream_source.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;

// Counts frames up to the first result that is not Success, including those delivered with it. An
// error ends the count just as the end does, so callers see it as a total that is too small.
std::uint64_t read_to_end(Decoder& d) {
    std::vector<float> buf(4096 * d.format().channels);
    std::uint64_t total = 0;
    for (;;) {
        std::uint64_t got = 0;
        const Result r = d.read(buf.data(), 4096, got);
        total += got;
        if (r != Result::Success) return total;
    }
}

// ProTracker module: one pattern of 64 rows (speed 6, 125 bpm: 7.68 s), a
// looped square-wave sample struck on row 0 and row 32.
std::vector<std::uint8_t> protracker_module() {
    std::vector<std::uint8_t> m(20, 0);
    const char title[] = "vexor test";
    // The title field is 20 bytes. The terminating zero is left out of the copy, and the zeros
    // already there fill the rest.
    std::copy(title, title + sizeof(title) - 1, m.begin());
    for (int s = 0; s < 31; ++s) {
        std::vector<std::uint8_t> header(30, 0);
        // Only the first of the 31 sample slots is used. Its 16 words are the 32 bytes appended at
        // the end, and the loop covers all of them, so a struck note goes on sounding.
        if (s == 0) {
            header[23] = 16;  // length in words
            header[25] = 64;  // volume
            header[29] = 16;  // loop length in words
        }
        m.insert(m.end(), header.begin(), header.end());
    }
    // With a length of 1 only the first of the 128 order entries is played, and it points to
    // pattern 0. 64 rows of 6 ticks at 2.5 / 125 = 0.02 s each give the 7.68 s.
    m.push_back(1);    // song length
    m.push_back(127);  // restart
    std::vector<std::uint8_t> orders(128, 0);
    m.insert(m.end(), orders.begin(), orders.end());
    for (char c : std::string("M.K.")) m.push_back(static_cast<std::uint8_t>(c));
    std::vector<std::uint8_t> pattern(64 * 4 * 4, 0);
    for (int row : {0, 32}) {
        // A row holds four channels of 4 bytes, so row 32 starts at byte 512. The note goes into
        // the first channel.
        std::uint8_t* cell = &pattern[row * 16];
        cell[0] = 0x01;  // sample 1 (high nibble 0), period 428 (0x1AC)
        cell[1] = 0xAC;
        cell[2] = 0x10;
    }
    m.insert(m.end(), pattern.begin(), pattern.end());
    // Sixteen high and sixteen low signed bytes are one cycle of the square wave, repeated by the
    // loop.
    for (int i = 0; i < 32; ++i) m.push_back(static_cast<std::uint8_t>(i < 16 ? 100 : -100));
    return m;
}

class GameAudio : public ::testing::Test {
protected:
    test::TempDir dir;
    Decoder decoder;
};

TEST_F(GameAudio, EveryFileGoesOnPastTheGameAudioBackend) {
    test::write_text_file(dir / "noext", "data");
    test::write_text_file(dir / "song.adx", "data");
    // A name without extension, a known game format and a missing file get the same NoBackend:
    // even a missing file is not reported as an error here, which leaves the answer to other
    // backends.
    for (const char* name : {"noext", "song.adx", "missing.brstm"}) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(vgmstream_backend().open_file(dir / name, source), Result::NoBackend) << name;
    }
}

TEST_F(GameAudio, FormatsFfmpegKnowsPlayThroughIt) {
    if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("no ffmpeg program");
    test::ToneSpec params;
    params.seconds = 2.0;
    params.output_args = {"-c:a", "adpcm_adx"};
    const fs::path adx = test::make_tone(dir.path(), "voice.adx", params);
    ASSERT_FALSE(adx.empty());
    ASSERT_EQ(decoder.init_file(adx, decoder_config(0, 0)), Result::Success);
    EXPECT_STREQ(decoder.backend()->name, "ffmpeg");
    // 2 s at 48000 Hz make 96000 frames; the slack leaves room for the codec's whole blocks.
    EXPECT_NEAR(static_cast<double>(read_to_end(decoder)), 96000.0, 64.0);
}

TEST_F(GameAudio, TrackerModulePlaysThroughFfmpegsModuleDemuxer) {
    {
        const auto bytes = protracker_module();
        // The inner scope closes the stream, which flushes the module to disk before the decoder
        // opens it.
        std::ofstream out(dir / "tune.mod", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const Result opened = decoder.init_file(dir / "tune.mod", decoder_config(0, 0));
    ASSERT_EQ(opened, Result::Success) << result_description(opened);
    EXPECT_STREQ(decoder.backend()->name, "ffmpeg");
    const std::uint32_t rate = decoder.format().sample_rate;
    ASSERT_GT(rate, 0u);
    // The output rate is taken from the decoder, so expectations and tolerances scale with it: at
    // 48000 Hz the length is 368640 frames, give or take 480.
    const double expected = 7.68 * rate;
    std::uint64_t length = 0;
    ASSERT_EQ(decoder.length(length), Result::Success);
    EXPECT_NEAR(static_cast<double>(length), expected, rate * 0.01);
    // The module demuxer hands out 100 ms more than the length it reports
    // (the ffmpeg program decodes the same).
    EXPECT_NEAR(static_cast<double>(read_to_end(decoder)), expected, rate * 0.15);

    const std::uint64_t target = length / 2;
    ASSERT_EQ(decoder.seek(target), Result::Success);
    std::uint64_t cursor = 0;
    decoder.cursor(cursor);
    // The cursor must be exactly at the target, while the frames counted from there keep the wider
    // tolerance for the extra tail.
    EXPECT_EQ(cursor, target);
    EXPECT_NEAR(static_cast<double>(read_to_end(decoder)), expected - static_cast<double>(target), rate * 0.15);
}

}  // namespace
}  // namespace tavrosen::audio
