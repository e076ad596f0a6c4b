#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode/cdda_source.h"
#include "audio/decode/cue_sheet.h"
#include "audio/decode/background_work.h"
#include "audio/decode/decoder.h"
#include "support/common_fifo.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

// Raw CD audio whose samples encode their frame index: left the low 15
// bits, right the next 15 (exact through the float conversion).
void write_bin(const fs::path& path, std::uint64_t sectors) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> sector(kCdSectorBytes);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        for (std::uint64_t i = 0; i < kCdSectorFrames; ++i) {
            const std::uint64_t frame = s * kCdSectorFrames + i;
            const auto l = static_cast<std::uint16_t>(frame & 0x7FFF);
            const auto r = static_cast<std::uint16_t>((frame >> 15) & 0x7FFF);
            char* p = &sector[i * 4];
            p[0] = static_cast<char>(l & 0xFF);
            p[1] = static_cast<char>(l >> 8);
            p[2] = static_cast<char>(r & 0xFF);
            p[3] = static_cast<char>(r >> 8);
        }
        out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
}

std::uint64_t frame_of(const float* lr) {
    return static_cast<std::uint64_t>(lr[0] * 32768.0f) | (static_cast<std::uint64_t>(lr[1] * 32768.0f) << 15);
}

// The data-file frame behind every frame the source delivers.
std::vector<std::uint64_t> play(Decoder& d, std::uint64_t chunk = 10000) {
    std::vector<std::uint64_t> frames;
    std::vector<float> buf(chunk * 2);
    for (;;) {
        std::uint64_t got = 0;
        const Result r = d.read(buf.data(), chunk, got);
        for (std::uint64_t i = 0; i < got; ++i) frames.push_back(frame_of(&buf[i * 2]));
        if (r != Result::Success) break;
    }
    return frames;
}

// Frames first..last of the data file, in order.
void expect_run(const std::vector<std::uint64_t>& got, std::size_t at, std::uint64_t first, std::uint64_t count) {
    ASSERT_GE(got.size(), at + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (got[at + i] != first + i) {
            FAIL() << "output frame " << at + i << " is data frame " << got[at + i] << ", expected " << first + i;
        }
    }
}

class CddaSource : public ::testing::Test {
protected:
    Result open(const std::string& sheet) {
        write_text_file(dir / "disc.cue", sheet);
        return decoder.init_file(dir / "disc.cue", decoder_config(0, 0));
    }

    TempDir dir;
    Decoder decoder;
};

// Three tracks (the second with a pregap) and a data track: the audio plays
// back to back, the data track's sectors are left out.
constexpr const char* kThreeTracks =
    "REM GENRE Test\nPERFORMER \"Someone\"\nFILE \"the disc.bin\" BINARY\n"
    "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    PREGAP 00:00:10\n    INDEX 00 00:00:50\n    INDEX 01 00:00:60\n"
    "  TRACK 03 MODE1/2352\n    INDEX 01 00:01:20\n"
    "  TRACK 04 AUDIO\n    INDEX 01 00:01:50\n";

TEST_F(CddaSource, PlaysAudioTracksBackToBackAtSectorBoundaries) {
    write_bin(dir / "the disc.bin", 200);
    ASSERT_EQ(open(kThreeTracks), Result::Success);
    EXPECT_STREQ(decoder.backend()->name, "cdda");
    EXPECT_EQ(decoder.format().channels, 2u);
    EXPECT_EQ(decoder.format().sample_rate, 44100u);

    // Track 1: sectors 0-59 (its end takes in track 2's pregap), track 2:
    // 60-94, data 95-124 skipped, track 4: 125-199.
    const std::uint64_t total = (60 + 35 + 75) * kCdSectorFrames;
    std::uint64_t length = 0;
    ASSERT_EQ(decoder.length(length), Result::Success);
    EXPECT_EQ(length, total);

    const auto frames = play(decoder, 7777);
    ASSERT_EQ(frames.size(), total);
    expect_run(frames, 0, 0, 95 * kCdSectorFrames);
    expect_run(frames, 95 * kCdSectorFrames, 125 * kCdSectorFrames, 75 * kCdSectorFrames);
}

TEST_F(CddaSource, SeeksExactlyAcrossSegments) {
    write_bin(dir / "the disc.bin", 200);
    ASSERT_EQ(open(kThreeTracks), Result::Success);
    const std::uint64_t seg3 = 95 * kCdSectorFrames;
    const std::uint64_t total = seg3 + 75 * kCdSectorFrames;
    struct Case {
        std::uint64_t target;
        std::uint64_t data_frame;
    };
    const Case cases[] = {{0, 0}, {seg3 - 1, seg3 - 1}, {seg3, 125 * kCdSectorFrames}, {seg3 + 12345, 125 * kCdSectorFrames + 12345},
                          {1000, 1000}};
    std::vector<float> buf(2 * 2);
    for (const Case& c : cases) {
        ASSERT_EQ(decoder.seek(c.target), Result::Success) << c.target;
        std::uint64_t got = 0;
        ASSERT_EQ(decoder.read(buf.data(), 2, got), Result::Success);
        ASSERT_EQ(got, 2u);
        EXPECT_EQ(frame_of(&buf[0]), c.data_frame) << c.target;
        std::uint64_t cursor = 0;
        decoder.cursor(cursor);
        EXPECT_EQ(cursor, c.target + 2);
    }
    // The very end: success, then nothing more.
    ASSERT_EQ(decoder.seek(total), Result::Success);
    std::uint64_t got = 1;
    EXPECT_EQ(decoder.read(buf.data(), 2, got), Result::AtEnd);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(decoder.seek(total + 1), Result::BadSeek);
}

TEST_F(CddaSource, ShortDataFileEndsPlaybackWhereItEnds) {
    // The sheet promises a second track at 00:02:00 (sector 150), the file
    // holds 100 sectors and a half.
    write_bin(dir / "short.bin", 100);
    {
        std::ofstream out(dir / "short.bin", std::ios::binary | std::ios::app);
        out << std::string(1000, '\0');
    }
    ASSERT_EQ(open("FILE short.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:02:00\n"),
              Result::Success);
    std::uint64_t length = 0;
    decoder.length(length);
    EXPECT_EQ(length, 150 * kCdSectorFrames);
    const auto frames = play(decoder);
    // Whole frames as far as the file goes, the partial sector included.
    EXPECT_EQ(frames.size(), 100 * kCdSectorFrames + 1000 / 4);
}

// A data file that became a FIFO after the sheet was read is passed over,
// however it is reached: never waited on for a writer.
TEST_F(CddaSource, DataFileThatBecameAFifoIsPassedOverWithoutWaiting) {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_bin(dir / name, 50);
    ASSERT_EQ(open("FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                   "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"
                   "FILE c.bin BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n"),
              Result::Success);
    wait_for_background_work();
    test::TrapFifo fifo(dir / "c.bin");
    std::vector<std::uint64_t> frames;
    {
        test::Bounded reading([&] { frames = play(decoder); }, [&] { fifo.release(); });
        ASSERT_TRUE(reading.returned()) << "the read waits on the FIFO";
    }
    EXPECT_EQ(frames.size(), 100 * kCdSectorFrames);

    // A seek into it is refused at once.
    Result seek = Result::Success;
    {
        test::Bounded seeking([&] { seek = decoder.seek(100 * kCdSectorFrames + 10); }, [&] { fifo.release(); });
        ASSERT_TRUE(seeking.returned()) << "the seek waits on the FIFO";
    }
    EXPECT_EQ(seek, Result::BadSeek);
}

TEST_F(CddaSource, RefusesSheetsThatAreNotCdAudio) {
    write_bin(dir / "the disc.bin", 10);
    // A WAVE sheet is not CD audio: the CD backend refuses it without a
    // trace, the playlist backend reads it as a list.
    write_text_file(dir / "wave.cue", "FILE \"the disc.bin\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    std::unique_ptr<DataSource> source;
    EXPECT_EQ(cdda_backend().open_file(dir / "wave.cue", source), Result::NoBackend);
    EXPECT_EQ(source, nullptr);
    for (const char* name : {"disc.CUE", "disc.txt"}) {
        write_text_file(dir / name, "FILE \"the disc.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
        EXPECT_EQ(cdda_backend().open_file(dir / name, source) == Result::Success, std::string(name) == "disc.CUE")
            << name;
    }
    EXPECT_EQ(cdda_backend().open_file(dir / "missing.cue", source), Result::NoBackend);
}

}  // namespace
}  // namespace tavrosen::audio
