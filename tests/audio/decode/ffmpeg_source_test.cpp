/*
 * Runs the FFmpeg source and the video probe on real files. Before the fixture's first test the
 * ffmpeg program generates tones in several formats, a video without sound and files with cover
 * art in one shared directory. The tests open them through ffmpeg_backend() or the whole Decoder
 * chain and compare the output with the generated tone, ffmpeg's own decode or a straight
 * read-through. Without that program the fixture's tests are skipped, while the table of raw
 * extensions is checked regardless. Tests that need pipes or broken files use temporary
 * directories of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/logger.h"
#include "audio/decode/decoder.h"
#include "audio/decode/ffmpeg_source.h"
#include "support/audio_media.h"
#include "support/common_fifo.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

using test::ToneSpec;

constexpr double kSeconds = 2.5;
constexpr std::uint64_t kFrames = 120000;  // kSeconds at 48000 Hz

struct Media {
    std::string name;
    std::vector<std::string> args;
};

// Every file is made once for the whole program.
class FfmpegSourceTest : public ::testing::Test {
protected:
    // gtest calls this once, before the first test of the suite. The early return leaves dir_ null
    // and files_ empty, and the skip in SetUp keeps the tests from touching either.
    static void SetUpTestSuite() {
        if (!test::have_ffmpeg_cli()) return;
        dir_ = new test::TempDir();
        const std::vector<Media> media = {
            {"tone.wav", {}},
            {"tone.flac", {}},
            {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
            {"tone.m4a", {"-c:a", "aac", "-b:a", "160k"}},
            {"tone.ogg", {"-c:a", "libvorbis"}},
            {"tone.opus", {"-c:a", "libopus", "-b:a", "128k"}},
        };
        for (const Media& m : media) {
            ToneSpec params;
            params.seconds = kSeconds;
            params.output_args = m.args;
            files_[m.name] = test::make_tone(dir_->path(), m.name, params);
        }
        // Raw PCM has no header, so the reader has to assume a rate and a channel count, and the
        // tone must match that assumption. The duration stays at ToneSpec's default; the tests
        // expect 44100 frames from it, which is one second.
        ToneSpec raw;
        raw.sample_rate = 44100;  // FFmpeg's own default for raw PCM, with one channel
        raw.channels = 1;
        raw.output_args = {"-f", "s16le"};
        files_["take1.PCM"] = test::make_tone(dir_->path(), "take1.PCM", raw);
        files_["video.mp4"] = test::make_video_only(dir_->path(), "video.mp4", 10.0);
        // Built from files the loop above has made, so it has to come after it; before that,
        // operator[] would quietly add an empty path.
        files_["cover.m4a"] = test::make_with_cover_art(dir_->path(), "cover.m4a", files_["tone.m4a"]);
        files_["cover.mp3"] = test::make_with_cover_art(dir_->path(), "cover.mp3", files_["tone.mp3"]);
        test::run_ffmpeg({"-i", files_["video.mp4"].string(), "-i", files_["tone.m4a"].string(), "-map", "0:v",
                             "-map", "1:a", "-c", "copy", (dir_->path() / "av.mp4").string()});
        files_["av.mp4"] = dir_->path() / "av.mp4";
    }
    static void TearDownTestSuite() {
        // Also reached when nothing was generated, as delete accepts null. Resetting both members
        // lets the suite be set up afresh when gtest repeats the tests.
        delete dir_;
        dir_ = nullptr;
        files_.clear();
    }
    void SetUp() override {
        if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("the ffmpeg program is not installed");
    }

    static std::filesystem::path file(const std::string& name) { return files_.at(name); }

    // EXPECT does not end the calling test, so callers check the returned pointer with ASSERT_TRUE
    // before they use it.
    static std::unique_ptr<DataSource> open(const std::filesystem::path& path) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(ffmpeg_backend().open_file(path, source), Result::Success) << path;
        return source;
    }

    static std::vector<float> read_all(DataSource& s) {
        std::vector<float> all;
        const std::uint32_t ch = s.format().channels;
        std::vector<float> buf(4096 * ch);
        for (;;) {
            std::uint64_t got = 0;
            const Result r = s.read(buf.data(), 4096, got);
            all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * ch));
            if (r != Result::Success) break;
        }
        return all;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::map<std::string, std::filesystem::path> files_;
};

TEST(FfmpegRawFormats, ExtensionPicksTheRawDemuxer) {
    struct Case {
        const char* name;
        const char* demuxer;
    };
    // Case is ignored, only the last extension counts and it must match as a whole: a.tar.GSM
    // gives gsm, x.pcmx gives nothing. A dot in a directory name is no extension, but a file named
    // just .pcm has one, unlike with std::filesystem's extension().
    const Case cases[] = {
        {"take1.PCM", "s16le"}, {"voice.g723", "g723_1"}, {"music.flac", nullptr}, {"x.lc3", "lc3"},
        {"phone.UL", "mulaw"},  {"a.tar.GSM", "gsm"},     {"noext", nullptr},      {"dir.pcm/file", nullptr},
        {".pcm", "s16le"},      {"x.f64be", "f64be"},     {"x.awb", "amrwb"},       {"x.pcmx", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = detail::raw_demuxer_name(c.name);
        if (c.demuxer == nullptr)
            EXPECT_EQ(got, nullptr) << c.name;
        else
            EXPECT_STREQ(got, c.demuxer) << c.name;
    }
}

TEST_F(FfmpegSourceTest, DecodesEachFormatToItsLengthAndContent) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::uint32_t rate;
        std::uint64_t frames;
        bool lossless;      // compared with the generated tone, else with ffmpeg's decode
        double length_slack;  // the reported length; an MP3's counts the encoder's delay and padding
    };
    // The slack of 2200 frames is for the length an MP3 reports; what it decodes to must still be
    // within one frame of the expected count, as for the other files. The files with cover art are
    // held to the same numbers as the plain ones, so the picture must not disturb the audio.
    const Case cases[] = {
        {"tone.wav", 2, 48000, kFrames, true, 0},   {"tone.flac", 2, 48000, kFrames, true, 0},
        {"tone.mp3", 2, 48000, kFrames, false, 2200}, {"tone.m4a", 2, 48000, kFrames, false, 0},
        {"tone.ogg", 2, 48000, kFrames, false, 0},  {"tone.opus", 2, 48000, kFrames, false, 0},
        {"take1.PCM", 1, 44100, 44100, true, 0},    {"cover.m4a", 2, 48000, kFrames, false, 0},
        {"cover.mp3", 2, 48000, kFrames, false, 2200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = open(file(c.name));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->format().channels, c.channels);
        EXPECT_EQ(source->format().sample_rate, c.rate);
        const std::vector<float> all = read_all(*source);
        const std::uint64_t frames = all.size() / c.channels;
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(c.frames), 1.0);
        std::uint64_t length = 0;
        ASSERT_EQ(source->length(length), Result::Success);
        EXPECT_NEAR(static_cast<double>(length), static_cast<double>(c.frames), c.length_slack);
        double worst = 0.0;
        if (c.lossless) {
            ToneSpec params;
            params.sample_rate = c.rate;
            params.channels = c.channels;
            // The tone is computed anew from each frame's index, so a shift in time shows up as an
            // error in value.
            for (std::uint64_t f = 0; f < frames; ++f)
                for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                    worst = std::max(worst, std::abs(all[f * c.channels + ch] - test::tone_sample(params, f, ch)));
        } else {
            // Same codec library: the program's decode must match ours in
            // time and value (an encoder artefact shows in both).
            const std::vector<float> reference = test::ffmpeg_decode(file(c.name), c.channels, c.rate);
            ASSERT_GE(reference.size(), (frames - 1) * c.channels);
            for (std::size_t i = 0; i < std::min(reference.size(), all.size()); ++i)
                worst = std::max(worst, double(std::abs(all[i] - reference[i])));
        }
        EXPECT_LT(worst, 1e-4) << "content or timing off";
    }
}

TEST_F(FfmpegSourceTest, SeeksExactlyToTheFrame) {
    // Lossless files repeat exactly; a lossy codec may come out of a seek in a
    // slightly different state, far below the step a frame of timing error
    // makes in these tones (about 0.06).
    const std::map<std::string, double> formats = {{"tone.wav", 1e-6}, {"tone.flac", 1e-6}, {"tone.mp3", 1e-2},
                                                   {"tone.m4a", 1e-2},  {"tone.ogg", 1e-2},  {"tone.opus", 1e-2}};
    for (const auto& [name, tolerance] : formats) {
        SCOPED_TRACE(name);
        auto whole = open(file(name));
        ASSERT_TRUE(whole);
        const std::vector<float> all = read_all(*whole);
        const std::uint64_t frames = all.size() / 2;
        auto source = open(file(name));
        ASSERT_TRUE(source);
        // The targets jump back and forth on one source, so each seek starts from the state the
        // previous read left behind. 47999 and 48000 lie on either side of the first full second,
        // and 119000 leaves about 1000 frames, still enough for a full read of 512.
        for (std::uint64_t target : {100000ull, 1ull, 1151ull, 47999ull, 48000ull, 0ull, 119000ull, 60001ull}) {
            ASSERT_EQ(source->seek(target), Result::Success) << target;
            std::uint64_t cursor = 0;
            ASSERT_EQ(source->cursor(cursor), Result::Success);
            EXPECT_EQ(cursor, target);
            std::vector<float> buf(512 * 2);
            std::uint64_t got = 0;
            source->read(buf.data(), 512, got);
            ASSERT_EQ(got, std::min<std::uint64_t>(512, frames - target)) << target;
            double worst = 0.0;
            for (std::uint64_t i = 0; i < got * 2; ++i)
                worst = std::max(worst, double(std::abs(buf[i] - all[target * 2 + i])));
            EXPECT_LT(worst, tolerance) << "after a seek to " << target;
        }
    }
}

// A file with a picture but no sound is not refused: it plays as stereo silence at 48000 Hz for
// the video's 10 seconds, 480000 frames, and can be sought in and read to its end.
TEST_F(FfmpegSourceTest, VideoWithoutAudioPlaysAsSilence) {
    auto source = open(file("video.mp4"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->format().channels, 2u);
    EXPECT_EQ(source->format().sample_rate, 48000u);
    std::uint64_t length = 0;
    ASSERT_EQ(source->length(length), Result::Success);
    EXPECT_EQ(length, 480000u);
    const std::vector<float> all = read_all(*source);
    EXPECT_EQ(all.size(), 480000u * 2);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](float v) { return v == 0.0f; }));
    // From 470000 only 10000 frames remain, so asking for 20000 gives a short read that still
    // reports Success.
    ASSERT_EQ(source->seek(470000), Result::Success);
    std::uint64_t got = 0;
    std::vector<float> buf(20000 * 2);
    EXPECT_EQ(source->read(buf.data(), 20000, got), Result::Success);
    EXPECT_EQ(got, 10000u);
}

TEST_F(FfmpegSourceTest, VideoProbeIgnoresCoverArt) {
    EXPECT_TRUE(file_has_video_stream(file("video.mp4")));
    EXPECT_TRUE(file_has_video_stream(file("av.mp4")));
    // FFmpeg presents cover art as a video stream holding an attached picture, so looking for just
    // any video stream would answer true for these two.
    EXPECT_FALSE(file_has_video_stream(file("cover.m4a")));
    EXPECT_FALSE(file_has_video_stream(file("cover.mp3")));
    EXPECT_FALSE(file_has_video_stream(file("tone.wav")));
    EXPECT_FALSE(file_has_video_stream(""));
    EXPECT_FALSE(file_has_video_stream(dir_->path() / "missing.mp4"));
    // The audio of a file with video is what plays.
    auto source = open(file("av.mp4"));
    ASSERT_TRUE(source);
    std::uint64_t got = 0;
    std::vector<float> buf(48000 * 2);
    ASSERT_EQ(source->read(buf.data(), 48000, got), Result::Success);
    // The silence given for a video without audio could not pass this, so the file's real audio
    // stream was chosen.
    EXPECT_GT(*std::max_element(buf.begin(), buf.end()), 0.4f);
}

TEST_F(FfmpegSourceTest, OpensOnlyLocalRegularFiles) {
    test::TempDir dir;
    const auto fifo = dir.path() / "fifo.wav";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // backend that opened the file this way before looking at its type would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder.wav");
    struct Case {
        const char* what;
        std::filesystem::path path;
        Result expected;  // a name that is there but not a regular file: InvalidFile
    };
    // FFmpeg itself would take the URL and pipe:0 as protocols, the latter meaning standard input.
    // Here both are treated as names of local files, and as no such files exist the answer is
    // DoesNotExist.
    const Case cases[] = {
        {"missing file", dir.path() / "missing.wav", Result::DoesNotExist},
        {"directory", dir.path() / "folder.wav", Result::InvalidFile},
        {"named pipe", fifo, Result::InvalidFile},
        {"URL", "http://127.0.0.1:9/tone.wav", Result::DoesNotExist},
        {"protocol", "pipe:0", Result::DoesNotExist},
        {"empty", "", Result::DoesNotExist},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(ffmpeg_backend().open_file(c.path, source), c.expected) << c.what;
        EXPECT_FALSE(source) << c.what;
        EXPECT_FALSE(file_has_video_stream(c.path)) << c.what;
    }
}

// A file FFmpeg would open on its own (a list entry of its concat demuxer)
// is no way around the check: it opens nothing by name, so a FIFO among
// them is never waited on.
TEST_F(FfmpegSourceTest, FilesADemuxerNamesAreNeverOpenedByName) {
    test::TempDir dir;
    test::TrapFifo fifo(dir.path() / "pipe.wav");
    std::filesystem::copy_file(file("tone.wav"), dir.path() / "tone.wav");
    test::write_text_file(dir.path() / "fifo.ffconcat", "ffconcat version 1.0\nfile 'pipe.wav'\n");
    // This list names an ordinary WAV right beside it and must fail as well: the rule is about
    // opening by name, not about FIFOs alone.
    test::write_text_file(dir.path() / "tone.ffconcat", "ffconcat version 1.0\nfile 'tone.wav'\n");
    for (const char* list : {"fifo.ffconcat", "tone.ffconcat"}) {
        SCOPED_TRACE(list);
        // Starts as Success so that an open that never stored a result cannot satisfy the
        // EXPECT_NE below. r and source are declared before the Bounded object and so outlive it,
        // which its lambda relies on.
        Result r = Result::Success;
        std::unique_ptr<DataSource> source;
        test::Bounded open([&] { r = ffmpeg_backend().open_file(dir.path() / list, source); },
                           [&] { fifo.release(); });
        ASSERT_TRUE(open.returned()) << "the open waits on the FIFO";
        EXPECT_NE(r, Result::Success);
        EXPECT_FALSE(source);
    }
}

TEST_F(FfmpegSourceTest, AColonInANameNeverSelectsAProtocol) {
    test::TempDir dir;
    std::filesystem::copy_file(file("tone.wav"), dir.path() / "pipe:0.wav");
    // The name has to be relative: an absolute path begins with a slash, so its colon could not
    // end a protocol name. The working directory belongs to the whole process and is put back
    // before the ASSERT, which could leave the test early.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::unique_ptr<DataSource> source;
    const Result r = ffmpeg_backend().open_file("pipe:0.wav", source);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r, Result::Success);
    std::uint64_t length = 0;
    ASSERT_EQ(source->length(length), Result::Success);
    EXPECT_EQ(length, kFrames);
}

TEST_F(FfmpegSourceTest, ZeroFrameReadAndGarbageFiles) {
    auto source = open(file("tone.flac"));
    ASSERT_TRUE(source);
    // The 99 shows that a read of no frames does write its count. Such a read answers AtEnd
    // although the whole file is still ahead, so that result after a request for zero frames says
    // nothing about the position.
    std::uint64_t got = 99;
    EXPECT_EQ(source->read(nullptr, 0, got), Result::AtEnd);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(source->read(nullptr, 1000, got), Result::Success) << "a null buffer still decodes";
    std::uint64_t cursor = 0;
    source->cursor(cursor);
    // Frames decoded without a buffer count as read, so a null read moves the position forward.
    EXPECT_EQ(cursor, 1000u);

    test::TempDir dir;
    std::ofstream(dir.path() / "noise.mp3", std::ios::binary) << std::string(5000, '\x5a');
    std::ofstream(dir.path() / "empty.wav", std::ios::binary).flush();
    // Both files exist and are regular, so the answer is InvalidFile and not DoesNotExist: one
    // holds 5000 equal bytes, the other none.
    for (const char* name : {"noise.mp3", "empty.wav"}) {
        std::unique_ptr<DataSource> bad;
        EXPECT_EQ(ffmpeg_backend().open_file(dir.path() / name, bad), Result::InvalidFile) << name;
    }
}

TEST_F(FfmpegSourceTest, FfmpegLogGoesToTheLoggerAtDebug) {
    // The level is shared by the whole program. It goes down to Debug for this one open and back
    // to Info before an ASSERT can leave the test.
    Logger::set_min_level(LogLevel::Debug);
    test::TempDir dir;
    // A WAV header that promises more than the file holds makes FFmpeg talk.
    std::ofstream(dir.path() / "short.wav", std::ios::binary) << std::string("RIFF\xff\xff\xff\xffWAVEjunk", 16);
    std::unique_ptr<DataSource> source;
    ffmpeg_backend().open_file(dir.path() / "short.wav", source);
    Logger::set_min_level(LogLevel::Info);
    const std::string history = Logger::dump_history();
    const auto at = history.find("FFmpeg: ");
    ASSERT_NE(at, std::string::npos) << history;
    const auto line_start = history.rfind('\n', at);
    EXPECT_NE(history.substr(line_start == std::string::npos ? 0 : line_start, at).find("[DBUG]"), std::string::npos);
}

TEST_F(FfmpegSourceTest, ChainOpensCommonFilesWithFfmpegAndConverts) {
    Decoder d;
    ASSERT_EQ(d.init_file(file("take1.PCM"), decoder_config(2, 48000)), Result::Success);
    EXPECT_STREQ(d.backend()->name, "ffmpeg");
    EXPECT_EQ(d.format().channels, 2u);
    EXPECT_EQ(d.format().sample_rate, 48000u);
    std::uint64_t length = 0;
    ASSERT_EQ(d.length(length), Result::Success);
    EXPECT_EQ(length, 48000u);
    // ffmpeg's own mono upmix lowers the level by 3 dB; ours copies the
    // channel, so compare with its mono conversion.
    const std::vector<float> reference = test::ffmpeg_decode(file("take1.PCM"), 1, 48000, {"-f", "s16le"});
    // There is room for 50000 frames but only 48000 exist, so a single read takes the whole file.
    std::vector<float> buf(50000 * 2);
    std::uint64_t got = 0;
    ASSERT_EQ(d.read(buf.data(), 50000, got), Result::Success);
    EXPECT_EQ(got, 48000u);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(reference.size()), 1.0);
    double worst = 0.0;
    // Two different rate converters may disagree near the edges, where they run out of input, so
    // 2000 frames at either end are left out. Both output channels are held against the one mono
    // reference.
    for (std::uint64_t f = 2000; f < 46000; ++f)
        for (int c = 0; c < 2; ++c) worst = std::max(worst, double(std::abs(buf[f * 2 + c] - reference[f])));
    EXPECT_LT(worst, 2e-3) << "our conversion and ffmpeg's agree, in time and level";
}


TEST_F(FfmpegSourceTest, ASeekThatMustDecodeFromTheStartDoesSoBeforeItReturns) {
    // Raw G.726 has no timestamps to seek by: the source rewinds and decodes
    // up to the target. The seek does that on its caller's thread, so the
    // next read (the decode thread's) finds the target's audio waiting: here
    // the file is cut off once the seek returned, and the read still has it.
    const auto path = dir_->path() / "voice.g726";
    ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=60", "-ar", "8000", "-ac", "1", "-c:a", "g726",
                                  "-f", "g726", path.string()}));
    auto whole = open(path);
    ASSERT_TRUE(whole);
    const std::vector<float> all = read_all(*whole);
    // 50 seconds at 8000 Hz is frame 400000 of about 480000, far enough in that the audio there
    // cannot come from data read when the file was opened.
    const std::uint64_t target = 50 * 8000;
    ASSERT_GT(all.size(), target + 256);
    auto source = open(path);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->seek(target), Result::Success);
    // From here on the file has no more bytes to give, so the read below can deliver only what the
    // seek already brought into memory.
    std::filesystem::resize_file(path, 0);
    std::vector<float> buf(256);
    std::uint64_t got = 0;
    source->read(buf.data(), 256, got);
    ASSERT_GT(got, 0u) << "the read had to decode up to the target itself";
    // Fewer than 256 frames may arrive now that the file is empty, so only those delivered are
    // compared. They can be equal to the bit because the seek decoded from the start, which gives
    // the codec the same state as the full read.
    for (std::uint64_t i = 0; i < got; ++i) EXPECT_EQ(buf[i], all[target + i]) << i;
}

}  // namespace
}  // namespace tavrosen::audio
