/*
 * Checks how playlist text becomes file paths, at three levels: one entry turned into a path, the
 * rest of a CUE FILE line split into name and type, and whole files parsed from disk. The first
 * two are tables of text against result and touch no file. The third writes text into a temporary
 * folder and parses it there, so relative entries resolve against that folder. Throughout, an
 * empty path or an empty list is the answer for input that names nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/decode/playlist_parser.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

// The path is worked out from text alone: the listed media need not exist. Steps show in the rows:
// outer blanks and quotes go, escapes are decoded once, a relative name is joined to the
// playlist's folder and dot steps are folded.
TEST(PlaylistPath, TurnsEntryTextIntoLocalPath) {
    const fs::path list = "/shows/lists/main.m3u";
    struct Case {
        const char* name;
        std::string text;
        fs::path expected;
    };
    const Case cases[] = {
        {"relative", "song one.mp3", "/shows/lists/song one.mp3"},
        {"relative subfolder", "sub/two.flac", "/shows/lists/sub/two.flac"},
        {"absolute", "/media/a.wav", "/media/a.wav"},
        {"trimmed", " \t a.wav\r\n", "/shows/lists/a.wav"},
        {"quoted and normalised", "\"../media/x.wav\"", "/shows/media/x.wav"},
        {"file url with percent", "file:///Users/show/a%20b.wav", "/Users/show/a b.wav"},
        {"upper-case scheme is a relative name", "FILE:///x.wav", "/shows/lists/FILE:/x.wav"},
        {"decoded percent not decoded again", "a%2541.wav", "/shows/lists/a%41.wav"},
        {"short escape at end kept", "a%4", "/shows/lists/a%4"},
        {"escapes side by side", "%41%42%43.wav", "/shows/lists/ABC.wav"},
        {"escape last", "a%41", "/shows/lists/aA"},
        {"non-hex escape kept", "a%zz.wav", "/shows/lists/a%zz.wav"},
        {"web url stays below the playlist", "http://host/x.mp3", "/shows/lists/http:/host/x.mp3"},
        {"dot steps", "./a/../b.wav", "/shows/lists/b.wav"},
        {"empty", "  ", ""},
        {"only quotes", "\"\"", ""},
        {"encoded NUL refused", "song.mp3%00.txt", ""},
        {"folder refused", "sub/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(playlist_path(list, c.text), c.expected) << c.name;
}

// An entry is a path: longer than the longest path the system opens, before
// or after its escapes are decoded, it names nothing (and costs no more
// than reading it once).
TEST(PlaylistPath, EntryLongerThanAnyPathNamesNothing) {
    const fs::path list = "/shows/lists/main.m3u";
    // Three bytes are left for the "/a/" put in front, so the first row is exactly as long as the
    // bound and the second passes it by one.
    const std::string longest(kMaxPlaylistEntryBytes - std::string("/a/").size(), 'x');
    struct Case {
        const char* name;
        std::string text;
        bool names_a_path;
    };
    std::string escaped_longest;
    // Each "%41" is three bytes of text but one decoded "A". With "/a/" in front this decodes to
    // exactly the bound although the raw text is nearly three times as long, so a check on raw
    // length alone would wrongly refuse it. One more "%41" makes it a byte too long.
    for (std::size_t i = 0; i < kMaxPlaylistEntryBytes - 3; ++i) escaped_longest += "%41";
    std::string escaped_huge;
    for (int i = 0; i < 100000; ++i) escaped_huge += "%41";
    const Case cases[] = {
        {"the longest path", "/a/" + longest, true},
        {"one byte more", "/a/" + longest + "x", false},
        {"escaped, decoding within the bound", "/a/" + escaped_longest, true},
        {"escaped, decoding past the bound", "/a/" + escaped_longest + "%41", false},
        {"a hundred thousand escapes", escaped_huge, false},
        {"a megabyte of plain text", std::string(1 << 20, 'y'), false},
    };
    // Only whether a path comes back is compared, which keeps failure messages free of paths
    // thousands of bytes long.
    for (const Case& c : cases) EXPECT_EQ(!playlist_path(list, c.text).empty(), c.names_a_path) << c.name;
}

// The name keeps its quotes here; playlist_path is what takes them off, as its quoted row shows.
// Without a closing quote the type cannot be told from the name, so the whole rest is the name and
// the type stays empty.
TEST(CueFileName, SplitsNameAndType) {
    struct Case {
        const char* rest;
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"\"my disc.bin\" BINARY", "\"my disc.bin\"", "BINARY"},
        {"disc.bin binary", "disc.bin", "binary"},
        {"disc.bin", "disc.bin", ""},
        {"  \"spaced.bin\"   WAVE ", "\"spaced.bin\"", "WAVE"},
        {"\"unclosed.bin BINARY", "\"unclosed.bin BINARY", ""},
    };
    for (const Case& c : cases) {
        // A fresh string for each row keeps a type found in the previous row from showing up in
        // one that has none.
        std::string type;
        EXPECT_EQ(cue_file_name(c.rest, &type), c.name) << c.rest;
        EXPECT_EQ(type, c.type) << c.rest;
    }
}

class PlaylistFiles : public ::testing::Test {
protected:
    // The name matters as much as the text, because its extension selects the format: the same
    // kind of line that gives an entry in "d.m3u" gives none in "song.txt".
    std::vector<fs::path> parse(const std::string& name, const std::string& text) {
        write_text_file(dir / name, text);
        return parse_playlist(dir / name);
    }
    fs::path at(const std::string& name) const { return dir / name; }

    TempDir dir;
};

TEST_F(PlaylistFiles, EveryFormatYieldsItsEntries) {
    struct Case {
        const char* file;
        std::string text;
        std::vector<std::string> expected;  // relative to the folder unless absolute
    };
    // Keys, tags and attributes match in either case, and comments, blank lines and empty
    // locations add nothing. XML entities and percent escapes both end up decoded: "r%26b.flac"
    // gives "r&b.flac" and "salt &amp; pepper.mp3" gives "salt & pepper.mp3". An attribute value
    // without quotes, or whose quote is not closed, is no entry.
    const std::vector<Case> cases = {
        {"a.m3u", "#EXTM3U\n#EXTINF:123,Artist - Title\n\nsong one.mp3\r\nsub/two.flac\n",
         {"song one.mp3", "sub/two.flac"}},
        {"a.m3u8", "; comment\n\"../media/x.wav\"\n/abs/y.ogg\nfile:///abs/z%20z.wav\n",
         {"../media/x.wav", "/abs/y.ogg", "/abs/z z.wav"}},
        {"a.ram", "one.ra\n", {"one.ra"}},
        {"a.pls",
         "[playlist]\nFile1=one.mp3\nTitle1=One\nLength1=10\nfile2 = two.wav\nFile3=file:///Users/show/a%20b.wav\n"
         "NumberOfEntries=3\n",
         {"one.mp3", "two.wav", "/Users/show/a b.wav"}},
        {"a.cue", "REM x\nFILE \"disc one.wav\" WAVE\n  TRACK 01 AUDIO\nfile two.flac WAVE\n",
         {"disc one.wav", "two.flac"}},
        {"a.xspf",
         "<?xml version=\"1.0\"?><playlist><trackList>"
         "<track><LOCATION>file:///abs/r%26b.flac</LOCATION></track>"
         "<track><location>salt &amp; pepper.mp3</location></track>"
         "<track><location></location></track></trackList></playlist>",
         {"/abs/r&b.flac", "salt & pepper.mp3"}},
        {"a.asx",
         "<ASX version=\"3.0\"><Entry><Ref HREF=\"Intro Music.WMA\"/></Entry>"
         "<Entry><ref href=  'sub/b.wav'/></Entry><Entry><ref href=unquoted.wav/></Entry></ASX>",
         {"Intro Music.WMA", "sub/b.wav"}},
        {"a.wvx", "<asx><entry><ref href=\"v.wmv\"/></entry></asx>", {"v.wmv"}},
        {"a.smil", "<smil><body><seq><audio src='one.mp3'/><audio SRC=\"two.mp3\"/></seq></body></smil>",
         {"one.mp3", "two.mp3"}},
        {"a.smi", "<smil><audio src=\"never closed.mp3/></smil>", {}},
    };
    for (const Case& c : cases) {
        std::vector<fs::path> expected;
        for (const std::string& e : c.expected) {
            fs::path p(e);
            // The parser returns normalised paths, so "../media/x.wav" has to be folded into the
            // parent folder here too, or the comparison would fail on spelling alone.
            expected.push_back((p.is_absolute() ? p : dir.path() / p).lexically_normal());
        }
        EXPECT_EQ(parse(c.file, c.text), expected) << c.file;
    }
}

TEST_F(PlaylistFiles, NoPlaylistIsEverAnEntryOfAnother) {
    // Itself, a line-based list, an XML list and a CUE sheet: all dropped.
    const auto entries = parse("self.xspf",
                               "<location>self.xspf</location><location>other.m3u</location>"
                               "<location>b.asx</location><location>disc.CUE</location>"
                               "<location>x.SMIL</location><location>song.wav</location>");
    // The drop goes by extension in either case, not by looking at the files: apart from self.xspf
    // none of them exists, and song.wav stays although it is missing as well.
    EXPECT_EQ(entries, std::vector<fs::path>{at("song.wav")});
}

TEST_F(PlaylistFiles, ConsecutiveDuplicatesCollapse) {
    // Entries are compared after normalising, so "./a.wav" equals the "a.wav" before it. The last
    // "a.wav" follows "b.wav" and is kept.
    EXPECT_EQ(parse("d.m3u", "a.wav\n./a.wav\nb.wav\na.wav\n"),
              (std::vector<fs::path>{at("a.wav"), at("b.wav"), at("a.wav")}));
}

TEST_F(PlaylistFiles, AtMostOneThousandEntries) {
    std::string text;
    for (int i = 0; i < 1005; ++i) text += "track" + std::to_string(i) + ".wav\n";
    const auto entries = parse("big.m3u", text);
    // This must stop the test on a wrong size, since back() on an empty vector is undefined. The
    // names count from 0, so the thousandth entry is track999 and the last five are cut off.
    ASSERT_EQ(entries.size(), kMaxPlaylistEntries);
    EXPECT_EQ(entries.back(), at("track999.wav"));
}

TEST_F(PlaylistFiles, OverlongEntryIsDroppedAndTheOthersStay) {
    std::string huge;
    for (int i = 0; i < 200000; ++i) huge += "%41";
    const auto entries = parse("long.m3u", "first.wav\n" + huge + "\nlast.wav\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], at("first.wav"));
    EXPECT_EQ(entries[1], at("last.wav"));
}

TEST_F(PlaylistFiles, PlaylistLargerThanItsBoundIsNotRead) {
    std::string text = "a.wav\n";
    // The padding is one long comment line, so it changes the file's size without adding an entry.
    // At one byte over the bound even the valid first line yields nothing.
    text.resize(kMaxPlaylistFileBytes + 1, '#');
    EXPECT_TRUE(parse("huge.m3u", text).empty());
    // Cut to one byte below the bound, then closed with a newline, the file is exactly at the
    // bound, which is still accepted.
    text.resize(kMaxPlaylistFileBytes - 1);
    text += "\n";
    EXPECT_EQ(parse("within.m3u", text).size(), 1u);
}

TEST_F(PlaylistFiles, UnreadableOrForeignFilesHaveNoEntries) {
    EXPECT_TRUE(parse_playlist(at("missing.m3u")).empty());
    // A folder with a playlist's extension gets past a check of the name alone, so it shows that a
    // failing read also ends in an empty list.
    fs::create_directory(at("folder.m3u"));
    EXPECT_TRUE(parse_playlist(at("folder.m3u")).empty());
    EXPECT_TRUE(parse("song.txt", "a.wav\n").empty());
}

}  // namespace
}  // namespace tavrosen::audio
