/*
 * Checks the sndfile backend in two ways: as the decoder's last resort once the configured backend
 * has refused a file, and opened directly on things that are not playable files. The first part
 * compares decoded samples with the formula of the tone they were made from, so it covers both the
 * position after a seek and the values. The second expects an error result each time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/sndfile_source.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

using test::ToneSpec;

// A backend that turns every file down, so that the decoder has to go on to what comes after its
// configured list.
Result refuse(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::InvalidFile; }
constexpr DecodingBackend kFailingFfmpeg{"failing", &refuse};

TEST(SndfileSource, DecodesWhatTheChainCouldNot) {
    if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("the ffmpeg program is not installed");
    test::TempDir dir;
    ToneSpec params;
    params.seconds = 1.5;
    params.sample_rate = 44100;
    for (const char* name : {"tone.wav", "tone.flac", "tone.ogg"}) {
        SCOPED_TRACE(name);
        const auto path = test::make_tone(dir.path(), name, params);
        ASSERT_FALSE(path.empty());
        DecoderConfig config = decoder_config(0, 0);
        config.backends = {&kFailingFfmpeg};
        Decoder d;
        ASSERT_EQ(d.init_file(path, config), Result::Success);
        ASSERT_STREQ(d.backend()->name, "sndfile");
        EXPECT_EQ(d.format().channels, 2u);
        EXPECT_EQ(d.format().sample_rate, 44100u);
        std::uint64_t length = 0;
        ASSERT_EQ(d.length(length), Result::Success);
        // 1.5 s at 44100 Hz make 66150 frames.
        EXPECT_EQ(length, 66150u);

        const bool lossless = std::string(name) != "tone.ogg";
        ASSERT_EQ(d.seek(30000), Result::Success);
        std::vector<float> buf(40000 * 2);
        std::uint64_t got = 0;
        // Only 66150 - 30000 = 36150 frames are left of the 40000 asked for. A short read still
        // counts as Success; AtEnd comes with the next one, which has nothing to deliver.
        ASSERT_EQ(d.read(buf.data(), 40000, got), Result::Success);
        EXPECT_EQ(got, 36150u);
        double worst = 0.0;
        for (std::uint64_t f = 0; f < got; ++f)
            for (std::uint32_t c = 0; c < 2; ++c)
                worst = std::max(worst, std::abs(buf[f * 2 + c] - test::tone_sample(params, 30000 + f, c)));
        // The tone is evaluated at 30000 + f, so a seek that lands a few frames off fails here as
        // well. Vorbis does not keep samples exactly and gets the wider limit.
        EXPECT_LT(worst, lossless ? 1e-4 : 0.05);
        EXPECT_EQ(d.read(buf.data(), 10, got), Result::AtEnd);
    }
}

TEST(SndfileSource, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    const auto fifo = dir.path() / "fifo.wav";
    // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so the
    // backend must look at the file's type first or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::filesystem::path, Result> cases[] = {
        {fifo, Result::InvalidFile},
        {dir.path(), Result::InvalidFile},
        {dir.path() / "missing.wav", Result::DoesNotExist},
        {"-", Result::DoesNotExist},  // never standard input
    };
    for (const auto& [p, expected] : cases) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(sndfile_backend().open_file(p, source), expected) << p;
    }
    test::write_text_file(dir.path() / "text.wav", "not audio");
    std::unique_ptr<DataSource> source;
    // A regular file with a fitting name is still refused when its content is not audio.
    EXPECT_EQ(sndfile_backend().open_file(dir.path() / "text.wav", source), Result::InvalidFile);
}

}  // namespace
}  // namespace tavrosen::audio
