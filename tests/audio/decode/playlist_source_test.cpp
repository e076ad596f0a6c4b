/*
 * Plays playlists through the decoder as one continuous cue and checks which frames of which entry
 * come out. Each test WAV carries its entry's id in the left channel and the frame index in the
 * right, so play() can turn the decoded samples back into runs and a skipped, repeated or
 * reordered frame shows up. The fixture lays out three such files of different lengths, and tests
 * write a playlist beside them and open it. The last two tests cover an entry that fails while
 * being read and the opening of entries ahead on a background thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/decode/background_work.h"
#include "audio/decode/decoder.h"
#include "audio/decode/playlist_source.h"
#include "audio/decode/read_deferral.h"
#include "audio/decode/soundfont.h"
#include "support/audio_media.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

// 48000 Hz stereo 16-bit WAV: left holds the entry's id / 16, right the
// frame index within the entry / 32768.
void write_entry(const fs::path& path, int id, std::uint32_t frames) {
    std::ofstream out(path, std::ios::binary);
    // Both helpers write the value's bytes as they lie in memory, which matches the WAV format's
    // little-endian fields only on a little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data header, then 4 bytes a frame. For 4800 frames that is 36 + 19200 = 19236.
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // One sixteenth of full scale is 32768 / 16 = 2048, so ids must stay below 16: 15 gives
        // 30720, while 16 would wrap to a negative sample.
        u16(static_cast<std::uint16_t>(id * 2048));
        // The index starts again at 0 after 32768 frames, so a longer entry would come out of
        // play() as several runs. The entries here are at most 9600 frames.
        u16(static_cast<std::uint16_t>(i % 32768));
    }
}

struct Frame {
    int entry;
    std::uint32_t index;
    bool operator==(const Frame&) const = default;
};

// Undoes write_entry's scaling. Adding one half before the cast rounds to the nearest whole number
// instead of cutting down: id 2 is stored as 4096, reads back as 0.125 and gives 2.0 + 0.5, cut to
// 2.
Frame decode(const float* lr) {
    return {static_cast<int>(lr[0] * 16.0f + 0.5f), static_cast<std::uint32_t>(lr[1] * 32768.0f + 0.5f)};
}

// (entry, first index, count) runs of everything the decoder delivers.
struct Stretch {
    int entry;
    std::uint32_t first;
    std::uint32_t count;
    bool operator==(const Stretch&) const = default;
};

// Lets a failed comparison print runs in readable form, such as {2 @5000 x4600}, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Stretch& r) {
    return os << "{" << r.entry << " @" << r.first << " x" << r.count << "}";
}

// Reads to the first result that is not Success and returns what was delivered as runs. The result
// of the final read goes to last, so a caller can tell a normal end from an error.
std::vector<Stretch> play(Decoder& d, std::uint64_t chunk = 1000, Result* last = nullptr) {
    std::vector<Stretch> runs;
    std::vector<float> buf(chunk * 2);
    for (;;) {
        std::uint64_t got = 0;
        const Result r = d.read(buf.data(), chunk, got);
        if (last) *last = r;
        // Frames are counted before the result is looked at, because a read may deliver some
        // together with a result other than Success.
        for (std::uint64_t i = 0; i < got; ++i) {
            const Frame f = decode(&buf[i * 2]);
            // A run grows only when the same entry continues at exactly the next index, so a
            // boundary between two reads leaves no trace while a gap or a repeat starts a new run.
            if (!runs.empty() && runs.back().entry == f.entry && runs.back().first + runs.back().count == f.index) {
                ++runs.back().count;
            } else {
                runs.push_back({f.entry, f.index, 1});
            }
        }
        if (r != Result::Success) break;
    }
    return runs;
}

class PlaylistSource : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "lists");
        fs::create_directories(dir / "media" / "sub dir");
        write_entry(dir / "lists" / "one.wav", 1, 4800);
        // The blank and the ampersand in this name are deliberate: they need care in file URLs and
        // in XML lists.
        write_entry(dir / "media" / "sub dir" / "two & more.wav", 2, 9600);
        write_entry(dir / "media" / "three.wav", 3, 2400);
    }

    Result open(const std::string& name, const std::string& text) {
        write_text_file(dir / "lists" / name, text);
        return decoder.init_file(dir / "lists" / name, decoder_config(0, 0));
    }

    std::string abs(const std::string& rel) const { return (dir.path() / rel).string(); }
    std::string url(const std::string& rel) const {
        std::string s = "file://" + abs(rel);
        // Searching again from the same position is enough, since the "%20" just put there holds
        // no blank.
        for (std::size_t p = 0; (p = s.find(' ', p)) != std::string::npos;) s.replace(p, 1, "%20");
        return s;
    }

    TempDir dir;
    Decoder decoder;
};

TEST_F(PlaylistSource, EveryFormatPlaysAsOneCueSkippingMissingEntries) {
    // Relative, missing, absolute and file:// entries, in that order.
    const std::string rel = "one.wav";
    const std::string missing = "../media/gone.wav";
    const std::string two_abs = abs("media/sub dir/two & more.wav");
    const std::string three_url = url("media/three.wav");
    auto xml_escape = [](std::string s) {
        // Stepping over the five characters of "&amp;" keeps the search from finding the ampersand
        // it has just written and escaping it without end.
        for (std::size_t p = 0; (p = s.find('&', p)) != std::string::npos; p += 5) s.replace(p, 1, "&amp;");
        return s;
    };
    struct Case {
        const char* file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a.m3u", "#EXTM3U\n#EXTINF:1,One\n" + rel + "\n" + missing + "\n" + two_abs + "\n" + three_url + "\n"},
        {"a.m3u8", rel + "\r\n\"" + missing + "\"\r\n" + two_abs + "\r\n" + three_url + "\r\n"},
        {"a.pls", "[playlist]\nFile1=" + rel + "\nTitle1=x\nFile2=" + missing + "\nFile3=" + two_abs + "\nFile4=" +
                      three_url + "\nNumberOfEntries=4\n"},
        {"a.xspf", "<playlist><trackList><track><location>" + rel + "</location></track><track><location>" + missing +
                       "</location></track><track><location>" + xml_escape(two_abs) +
                       "</location></track><track><location>" + three_url + "</location></track></trackList></playlist>"},
        {"a.asx", "<asx><entry><ref href=\"" + rel + "\"/></entry><entry><ref href=\"" + missing +
                      "\"/></entry><entry><ref HREF=\"" + xml_escape(two_abs) + "\"/></entry><entry><ref href='" +
                      three_url + "'/></entry></asx>"},
        {"a.smil", "<smil><body><seq><audio src=\"" + rel + "\"/><audio src=\"" + missing + "\"/><audio src=\"" +
                       xml_escape(two_abs) + "\"/><audio src=\"" + three_url + "\"/></seq></body></smil>"},
        {"a.cue", "FILE \"" + rel + "\" WAVE\n  TRACK 01 AUDIO\nFILE \"" + missing + "\" WAVE\nFILE \"" + two_abs +
                      "\" WAVE\nFILE \"" + three_url + "\" WAVE\n"},
    };
    const std::vector<Stretch> expected = {{1, 0, 4800}, {2, 0, 9600}, {3, 0, 2400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(open(c.file, c.text), Result::Success);
        EXPECT_STREQ(decoder.backend()->name, "playlist");
        EXPECT_EQ(decoder.format().channels, 2u);
        EXPECT_EQ(decoder.format().sample_rate, 48000u);
        std::uint64_t length = 0;
        ASSERT_EQ(decoder.length(length), Result::Success);
        // 4800 + 9600 + 2400 = 16800: the missing entry adds nothing to the length.
        EXPECT_EQ(length, 16800u);
        // 1234 divides none of the entry lengths, so reads straddle the boundaries: the fourth
        // covers frames 3702 to 4935 and crosses from the first entry into the second at 4800.
        EXPECT_EQ(play(decoder, 1234), expected);

        // Into the second entry: its decoder is opened at the remainder.
        ASSERT_EQ(decoder.seek(4800 + 5000), Result::Success);
        // Frame 9800 of the cue is frame 9800 - 4800 = 5000 of the second entry, which leaves 4600
        // of its 9600.
        EXPECT_EQ(play(decoder), (std::vector<Stretch>{{2, 5000, 4600}, {3, 0, 2400}}));
        ASSERT_EQ(decoder.seek(100), Result::Success);
        EXPECT_EQ(play(decoder).front(), (Stretch{1, 100, 4700}));
        // Seeking to the length itself is allowed and leaves nothing to read; one frame further is
        // refused.
        ASSERT_EQ(decoder.seek(16800), Result::Success);
        std::uint64_t got = 0;
        std::vector<float> buf(2);
        EXPECT_EQ(decoder.read(buf.data(), 1, got), Result::AtEnd);
        EXPECT_EQ(decoder.seek(16801), Result::BadSeek);
    }
}

TEST_F(PlaylistSource, PlaylistsThatListThemselvesOrEachOtherPlayOnlyTheirMedia) {
    // The two lists name each other and themselves, so following them would not end. Both must
    // come down to their media entries alone.
    write_text_file(dir / "lists" / "b.m3u", "a.xspf\nb.m3u\none.wav\n");
    ASSERT_EQ(open("a.xspf", "<location>a.xspf</location><location>b.m3u</location><location>one.wav</location>"
                             "<location>A.XSPF</location><location>../media/three.wav</location>"),
              Result::Success);
    EXPECT_EQ(play(decoder), (std::vector<Stretch>{{1, 0, 4800}, {3, 0, 2400}}));

    // Nothing but other playlists: nothing to play.
    EXPECT_EQ(open("c.m3u", "b.m3u\nc.m3u\nd.asx\n"), Result::InvalidFile);
    EXPECT_EQ(open("d.pls", "[playlist]\nFile1=gone.wav\n"), Result::InvalidFile);
}

TEST_F(PlaylistSource, RepeatedEntriesPlayOnceOnlyWhenNeighbours) {
    ASSERT_EQ(open("r.m3u", "one.wav\n./one.wav\n../media/three.wav\none.wav\n"), Result::Success);
    // The second line is the first one spelled differently and collapses into it. The last line
    // has another entry before it, so it plays again from index 0.
    EXPECT_EQ(play(decoder), (std::vector<Stretch>{{1, 0, 4800}, {3, 0, 2400}, {1, 0, 4800}}));
}

TEST_F(PlaylistSource, OtherExtensionsAreNotPlaylists) {
    write_text_file(dir / "lists" / "a.txt", "one.wav\n");
    std::unique_ptr<DataSource> source;
    // The extension is judged first: a foreign one gives NoBackend although its text would make a
    // valid list, while a playlist name that cannot be read gives InvalidFile.
    EXPECT_EQ(playlist_backend().open_file(dir / "lists" / "a.txt", source), Result::NoBackend);
    EXPECT_EQ(playlist_backend().open_file(dir / "lists" / "missing.m3u", source), Result::InvalidFile);
}


TEST_F(PlaylistSource, AnEntryWhoseFirstReadFailsIsTheCuesErrorNotASkip) {
    if (!test::have_ffmpeg_cli()) VEXOR_SKIP_MISSING_TOOL("the ffmpeg program is not installed");
    // An MP3 cut to its first frame header: one decoder opens it, and its
    // first read fails.
    const fs::path broken = test::make_tone(dir / "media", "broken.mp3", test::ToneSpec{});
    ASSERT_FALSE(broken.empty());
    std::vector<char> bytes(fs::file_size(broken));
    std::ifstream(broken, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file keeps its size and its first 400 bytes; everything after them becomes zero.
    std::fill(bytes.begin() + 400, bytes.end(), 0);
    std::ofstream(broken, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    // Success here shows that the broken entry survives opening, so what follows tests a failing
    // read and not the skipping of entries that cannot be opened.
    ASSERT_EQ(open("e.m3u", "one.wav\n../media/broken.mp3\n../media/three.wav\n"), Result::Success);
    Result last = Result::Success;
    // The run of the third entry must be absent: going on to it would hide the error from the
    // caller.
    EXPECT_EQ(play(decoder, 1000, &last), (std::vector<Stretch>{{1, 0, 4800}}));
    EXPECT_NE(last, Result::AtEnd) << "the broken entry was skipped";
    EXPECT_NE(last, Result::Success);
}

TEST_F(PlaylistSource, OnTheDecodeThreadTheNextEntryIsOpenedAheadAndNeverWaitedFor) {
    if (!find_soundfont()) GTEST_SKIP() << "no SoundFont";
    // A MIDI entry last: opening it takes the shared SoundFont's lock, which
    // this test holds to keep that opening from finishing.
    const std::vector<std::uint8_t> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                            'M', 'T', 'r', 'k', 0, 0, 0, 13, 0x00, 0x90, 60, 100,
                                            0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
    std::ofstream(dir / "lists" / "x.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(midi.data()), static_cast<std::streamsize>(midi.size()));
    ASSERT_EQ(open("ahead.m3u", "one.wav\n../media/sub dir/two & more.wav\nx.mid\n"), Result::Success);
    wait_for_background_work();  // the second entry is open

    const std::shared_ptr<SoundFont> font = shared_soundfont(*find_soundfont());
    ASSERT_NE(font, nullptr);
    // The lock is taken after the wait above and released before the one below. Waiting while
    // holding it would hang as soon as the MIDI entry's opening is pending, because that opening
    // needs the same lock.
    std::unique_lock elsewhere(font->synth_lock());
    // While this object lives, a read on this thread that would have to wait for an entry returns
    // Busy instead.
    const ReadDeferral deferral;
    std::vector<float> buf(20000 * 2);
    std::uint64_t got = 0;
    ASSERT_EQ(decoder.read(buf.data(), 6000, got), Result::Success) << "into the second entry, opened ahead";
    EXPECT_EQ(got, 6000u);
    // The 6000 frames are all 4800 of the first entry and 1200 of the second, so frame 4800 of the
    // buffer must be the second entry's first.
    EXPECT_EQ(decode(&buf[4800 * 2]), (Frame{2, 0}));
    // The third is still opening: the read stops at the boundary instead of
    // opening it here.
    EXPECT_EQ(decoder.read(buf.data(), 20000, got), Result::Busy);
    // Busy can come with frames: the remaining 8400 of the second entry are delivered with it, so
    // a caller must use got whatever the result. Asking again at the boundary gives Busy and
    // nothing.
    EXPECT_EQ(got, 9600u - 1200u);
    EXPECT_EQ(decoder.read(buf.data(), 100, got), Result::Busy);
    EXPECT_EQ(got, 0u);

    elsewhere.unlock();
    wait_for_background_work();
    ASSERT_EQ(decoder.read(buf.data(), 4800, got), Result::Success);
    EXPECT_EQ(got, 4800u);
    std::uint64_t cursor = 0;
    decoder.cursor(cursor);
    // The reads that returned Busy moved the cursor only by what they delivered: 4800 + 9600 +
    // 4800 = 19200, with no frame lost or counted twice.
    EXPECT_EQ(cursor, 4800u + 9600u + 4800u);
    // Synthesised sound carries no id or index, so any signal at all has to do as proof that the
    // entry plays.
    double energy = 0.0;
    for (std::uint64_t i = 0; i < got * 2; ++i) energy += double{buf[i]} * buf[i];
    EXPECT_GT(energy, 0.0) << "the MIDI entry plays";
}

}  // namespace
}  // namespace tavrosen::audio
