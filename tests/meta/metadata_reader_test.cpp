/*
 * Makes small media files in a temporary folder, reads them back with read_metadata and checks the
 * tags, the stream properties and the valid flag. Most inputs are encoded by the ffmpeg program
 * through the fixture, while broken or odd ones are written by hand. Tests about warnings capture
 * stderr around the read, since the log text is part of what they check. The last test runs a mix
 * of good and bad paths and counts the process's open descriptors after each one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "meta/metadata_reader.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::meta {
namespace {

namespace fs = std::filesystem;
using test::make_tone;
using test::ToneSpec;

class MetadataReader : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the check for ffmpeg also covers the tests that
    // write their input by hand.
    void SetUp() override {
        if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("no ffmpeg program");
    }

    // A fatal assertion cannot be used in a function that returns a value, so a failed encode is
    // recorded here and the caller goes on with an empty path.
    fs::path tone(const std::string& name, double seconds, std::uint32_t rate, std::vector<std::string> args) {
        ToneSpec params;
        params.seconds = seconds;
        params.sample_rate = rate;
        params.output_args = std::move(args);
        const fs::path path = make_tone(dir.path(), name, params);
        EXPECT_FALSE(path.empty()) << name;
        return path;
    }

    test::TempDir dir;
};

// Arguments for ffmpeg in pairs, an option and its key=value. Artist and title hold characters
// outside ASCII so that a wrong text encoding shows up, and the tests repeat these values as
// literals.
std::vector<std::string> tags() {
    return {"-metadata", "artist=Ælfrida Quinn", "-metadata", "title=Overture № 1", "-metadata",
            "album=Night Show", "-metadata", "genre=Soundtrack", "-metadata", "date=2001", "-metadata", "track=3"};
}

TEST_F(MetadataReader, TaggedFilesGiveTheirTagsAndProperties) {
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        // The MP3 is encoded at a constant 128 kbps, so 1 kbps either way is enough. FLAC's rate
        // depends on the content, hence its wide range.
        std::uint32_t min_kbps;
        std::uint32_t max_kbps;
    };
    const Case cases[] = {
        {"tagged.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"}, 127, 129},
        {"tagged.flac", {"-c:a", "flac"}, 100, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.codec;
        for (const std::string& t : tags()) args.push_back(t);
        const fs::path file = tone(c.name, 3.0, 44100, args);
        const AudioFileMetadata m = read_metadata(file);
        EXPECT_TRUE(m.valid);
        EXPECT_FALSE(m.has_video);
        EXPECT_EQ(m.artist, "Ælfrida Quinn");
        EXPECT_EQ(m.title, "Overture № 1");
        EXPECT_EQ(m.album, "Night Show");
        EXPECT_EQ(m.genre, "Soundtrack");
        EXPECT_EQ(m.year, 2001u);
        EXPECT_EQ(m.track_number, 3u);
        // An MP3 holds whole frames of 1152 samples, about 26 ms at 44100 Hz, plus encoder
        // padding, so the length cannot be exactly 3000 ms.
        EXPECT_NEAR(static_cast<double>(m.duration_ms), 3000.0, 60.0);
        EXPECT_EQ(m.sample_rate, 44100u);
        EXPECT_EQ(m.channels, 2u);
        EXPECT_GE(m.bitrate_kbps, c.min_kbps);
        EXPECT_LE(m.bitrate_kbps, c.max_kbps);
    }
}

// PCM has no padding, so the length is exact here. The title falls back to the file name without
// its extension, and the other tags stay empty or zero.
TEST_F(MetadataReader, UntaggedWavTakesItsTitleFromTheFileName) {
    const AudioFileMetadata m = read_metadata(tone("intro.wav", 2.0, 48000, {"-c:a", "pcm_s16le"}));
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.title, "intro");
    EXPECT_EQ(m.artist, "");
    EXPECT_EQ(m.album, "");
    EXPECT_EQ(m.genre, "");
    EXPECT_EQ(m.year, 0u);
    EXPECT_EQ(m.track_number, 0u);
    EXPECT_EQ(m.duration_ms, 2000);
    EXPECT_EQ(m.sample_rate, 48000u);
    EXPECT_EQ(m.channels, 2u);
    // 48000 samples x 16 bits x 2 channels = 1536000 bits per second.
    EXPECT_EQ(m.bitrate_kbps, 1536u);
}

// Cover art is stored as a video stream holding one picture, so the mere presence of a video
// stream must not set has_video.
TEST_F(MetadataReader, VideoIsToldApartFromCoverArt) {
    const fs::path video = test::make_video_only(dir.path(), "clip.mp4", 4.0);
    ASSERT_FALSE(video.empty());
    const AudioFileMetadata v = read_metadata(video);
    EXPECT_TRUE(v.has_video);
    EXPECT_TRUE(v.valid);
    EXPECT_NEAR(static_cast<double>(v.duration_ms), 4000.0, 150.0);  // plays as silence that long

    const fs::path audio = tone("song.m4a", 2.0, 48000, {"-c:a", "aac"});
    const fs::path covered = test::make_with_cover_art(dir.path(), "covered.m4a", audio);
    ASSERT_FALSE(covered.empty());
    const AudioFileMetadata c = read_metadata(covered);
    EXPECT_FALSE(c.has_video);
    EXPECT_TRUE(c.valid);
}

// The length and the other properties come from different sources: the duration is filled in
// although the sample rate, channels and bitrate stay 0.
TEST_F(MetadataReader, FilesTagLibDoesNotKnowTakeTheDecodersLength) {
    // One second of CD audio behind a CUE sheet.
    {
        std::ofstream bin(dir / "disc.bin", std::ios::binary);
        // A CD sector holds 2352 bytes and 75 sectors make a second: 176400 bytes, which is 44100
        // frames of two 16-bit samples.
        bin << std::string(75 * 2352, '\0');
        std::ofstream cue(dir / "live set.cue");
        cue << "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    }
    // The capture must be ended by GetCapturedStderr before another one starts, as GoogleTest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const AudioFileMetadata m = read_metadata(dir / "live set.cue");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TagLib: could not open"), std::string::npos);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.title, "live set");
    EXPECT_EQ(m.duration_ms, 1000);
    EXPECT_EQ(m.sample_rate, 0u);
    EXPECT_EQ(m.channels, 0u);
    EXPECT_EQ(m.bitrate_kbps, 0u);
}

TEST_F(MetadataReader, MissingFileIsInvalidWithOneWarning) {
    testing::internal::CaptureStderr();
    const AudioFileMetadata m = read_metadata(dir / "gone" / "lost track.final.mp3");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m.valid);
    EXPECT_FALSE(m.has_video);
    EXPECT_EQ(m.duration_ms, 0);
    // Just the last extension is removed, so the inner dot of "lost track.final" survives.
    EXPECT_EQ(m.title, "lost track.final");
    std::size_t lines = 0;
    // The step after each match moves past its first character. Without it the search would find
    // the same warning forever.
    for (std::size_t p = 0; (p = err.find("[WARNING]", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("TagLib: could not open"), std::string::npos);

    // A folder with an audio extension does exist, so this refusal cannot come from a missing
    // path.
    fs::create_directory(dir / "folder.mp3");
    EXPECT_FALSE(read_metadata(dir / "folder.mp3").valid);
}

// Counts the entries of /proc/self/fd. The listing holds a descriptor of its own and counts it
// too, but it does so in each call, so the difference between two calls is unaffected.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// TagLib reads through the descriptor the checked open gave; whatever the
// file turns out to be, nothing is left open and a FIFO is never waited on.
TEST_F(MetadataReader, EveryReadClosesWhatItOpened) {
    std::vector<std::string> args = {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"};
    for (const std::string& t : tags()) args.push_back(t);
    const fs::path tagged = tone("tagged.mp3", 1.0, 44100, args);
    const fs::path wav = tone("plain.wav", 1.0, 48000, {"-c:a", "pcm_s16le"});
    {
        std::ofstream junk(dir / "junk.mp3", std::ios::binary);
        junk << std::string(4096, 'x');
    }
    // A FIFO without a writer blocks a plain open for reading, so a reader that waited on it would
    // hang the test here.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.flac");

    struct Case {
        fs::path path;
        bool valid;
        const char* artist;
    };
    const Case cases[] = {
        {tagged, true, "Ælfrida Quinn"}, {wav, true, ""},          {dir / "junk.mp3", false, ""},
        {dir / "pipe.mp3", false, ""},   {dir / "folder.flac", false, ""}, {dir / "gone.mp3", false, ""},
    };
    testing::internal::CaptureStderr();
    // Taken after the capture has started, because the capture holds a descriptor of its own until
    // it ends. Counting earlier would make each later comparison fail by one.
    const std::size_t before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const AudioFileMetadata m = read_metadata(c.path);
        EXPECT_EQ(m.valid, c.valid);
        EXPECT_EQ(m.artist, c.artist);
        // Compared after each file rather than once at the end, so a leak is reported with the
        // path that caused it.
        EXPECT_EQ(open_descriptors(), before);
    }
    // The text is dropped, but the call is still needed to give stderr back to the process.
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tavrosen::meta
