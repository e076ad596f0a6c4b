#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/gme_source.h"
#include "audio/decode/vgmstream_source.h"
#include "audio/decode/whole_media_file.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A VGM 1.50 file: one SN76489 square tone at full volume for `samples`
// (at 44100 Hz), the header's total length `total_samples`, looping back to
// the start when asked.
Bytes vgm(std::uint32_t samples, std::uint32_t total_samples, bool loop) {
    Bytes b(0x40, 0);
    b[0] = 'V';
    b[1] = 'g';
    b[2] = 'm';
    b[3] = ' ';
    le32(b, 0x08, 0x150);
    le32(b, 0x0C, 3579545);
    le32(b, 0x18, total_samples);
    if (loop) {
        le32(b, 0x1C, 0x40 - 0x1C);
        le32(b, 0x20, total_samples);
    }
    le32(b, 0x24, 60);
    le32(b, 0x34, 0x40 - 0x34);
    b.reserve(0x40 + 7 + 3 * (samples / 65535 + 1));
    for (std::uint8_t v : {0x8E, 0x0F, 0x90}) {  // 440 Hz, loudest
        b.push_back(0x50);
        b.push_back(v);
    }
    for (std::uint32_t left = samples; left > 0;) {
        const std::uint32_t w = std::min<std::uint32_t>(left, 65535);
        b.push_back(0x61);
        b.push_back(static_cast<std::uint8_t>(w & 0xFF));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        left -= w;
    }
    b.push_back(0x66);
    le32(b, 0x04, static_cast<std::uint32_t>(b.size() - 4));
    return b;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

double rms(const std::vector<float>& lr, std::size_t from, std::size_t frames) {
    double sum = 0.0;
    for (std::size_t i = from * 2; i < (from + frames) * 2; ++i) sum += double{lr[i]} * lr[i];
    return std::sqrt(sum / static_cast<double>(frames * 2));
}

class ChipMusic : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(ChipMusic, PlayLengthFromTheTrackInformationPlusFade) {
    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t frames;
    };
    const std::vector<Case> cases = {
        {"looping: intro plus two loops", vgm(88200, 88200, true), (4000 + 5000) * 48},
        {"the file's own length", vgm(88200, 88200, false), (2000 + 5000) * 48},
        {"no usable length: 150000 ms", vgm(88200, 0, false), 7440000},
        {"500 ms counts as 1000 ms", vgm(22050, 22050, false), 288000},
    };
    for (const Case& c : cases) {
        write_file(dir / "song.vgm", c.file);
        std::unique_ptr<DataSource> source;
        ASSERT_EQ(gme_backend().open_file(dir / "song.vgm", source), Result::Success) << c.name;
        std::uint64_t length = 0;
        ASSERT_EQ(source->length(length), Result::Success);
        EXPECT_EQ(length, c.frames) << c.name;
    }
}

TEST_F(ChipMusic, LoopingTrackPlaysOnceThroughItsFadeAndSeeks) {
    write_file(dir / "loop.VGM", vgm(88200, 88200, true));
    Decoder decoder;
    ASSERT_EQ(decoder.init_file(dir / "loop.VGM", decoder_config(0, 0)), Result::Success);
    EXPECT_STREQ(decoder.backend()->name, "gme");
    EXPECT_EQ(decoder.format().channels, 2u);
    EXPECT_EQ(decoder.format().sample_rate, 48000u);

    constexpr std::uint64_t kFadeStart = 4000 * 48;
    constexpr std::uint64_t kLength = kFadeStart + 240000;
    std::vector<float> all;
    std::vector<float> buf(5000 * 2);
    for (;;) {
        std::uint64_t got = 0;
        const Result r = decoder.read(buf.data(), 5000, got);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
        if (r != Result::Success) break;
    }
    ASSERT_EQ(all.size(), kLength * 2);

    const double full = rms(all, 48000, 48000);
    ASSERT_GT(full, 0.05);
    EXPECT_NEAR(rms(all, kFadeStart - 4800, 4800) / full, 1.0, 0.05);  // no fade before the play length
    // Half-way through the fade: (1 - 0.5)^2.
    EXPECT_NEAR(rms(all, kFadeStart + 120000 - 2400, 4800) / full, 0.25, 0.03);
    EXPECT_LT(rms(all, kLength - 480, 480), full * 1e-3);  // silent at the very end

    ASSERT_EQ(decoder.seek(kFadeStart + 48000), Result::Success);
    std::uint64_t cursor = 0;
    decoder.cursor(cursor);
    EXPECT_EQ(cursor, kFadeStart + 48000);
    std::uint64_t got = 0;
    ASSERT_EQ(decoder.read(buf.data(), 4800, got), Result::Success);
    const std::vector<float> after(buf.begin(), buf.begin() + 4800 * 2);
    EXPECT_NEAR(rms(after, 0, 4800) / full, 0.8 * 0.8, 0.05);  // the fade follows the position

    EXPECT_EQ(decoder.seek(2000000000), Result::BadSeek);
}

TEST_F(ChipMusic, RefusesWhatIsNotChipMusic) {
    write_file(dir / "noise.nsf", Bytes(200, 0x55));
    write_file(dir / "empty.spc", {});
    write_file(dir / "song.wav", vgm(4410, 4410, false));
    write_file(dir / "huge.vgm", vgm(4410, 4410, false));
    fs::resize_file(dir / "huge.vgm", kWholeMediaFileLimit + 1);  // sparse
    struct Case {
        const char* name;
        Result expected;
    };
    const Case cases[] = {{"noise.nsf", Result::InvalidFile},
                          {"empty.spc", Result::InvalidFile},
                          {"song.wav", Result::NoBackend},
                          {"missing.vgm", Result::DoesNotExist},
                          {"huge.vgm", Result::TooBig}};
    for (const Case& c : cases) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(gme_backend().open_file(dir / c.name, source), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tavrosen::audio
