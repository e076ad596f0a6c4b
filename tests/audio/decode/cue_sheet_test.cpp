/*
 * Writes cue sheets and data files to a temp directory, runs them through parse_cue_sheet and
 * cdda_segments, and compares which stretch of which file each track plays. The fixture turns the
 * resulting segments from PCM frames into CD sectors, 75 to the second, so expected numbers can be
 * worked out from the times in the sheet. Data files have to exist before a sheet is evaluated,
 * because a track's end may come from the file's size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/decode/cue_sheet.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

struct Seg {
    std::string file;
    std::uint64_t start_sector;
    std::uint64_t sectors;
    bool operator==(const Seg&) const = default;
};

// gtest prints failed comparisons through this operator; without it a mismatch would show only the
// raw bytes of a Seg.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << s.file << "@" << s.start_sector << "+" << s.sectors;
}

class CueSheets : public ::testing::Test {
protected:
    void data_file(const std::string& name, std::uint64_t bytes) {
        // The file is created first because resize_file needs one that exists; it is then
        // stretched to the wanted size.
        write_text_file(dir / name, "");
        fs::resize_file(dir / name, bytes);
    }

    std::vector<Seg> segments(const std::string& sheet_text) {
        write_text_file(dir / "disc.cue", sheet_text);
        std::vector<Seg> out;
        for (const CddaSegment& s : cdda_segments(parse_cue_sheet(dir / "disc.cue"))) {
            // The division below drops a remainder, so without these two checks a segment that
            // began or ended inside a sector would go unnoticed.
            EXPECT_EQ(s.start_frame % kCdSectorFrames, 0u);
            EXPECT_EQ(s.frame_count % kCdSectorFrames, 0u);
            out.push_back({s.path.filename().string(), s.start_frame / kCdSectorFrames,
                           s.frame_count / kCdSectorFrames});
        }
        return out;
    }

    TempDir dir;
};

TEST_F(CueSheets, TracksEndWhereTheNextStarts) {
    data_file("disc.bin", 95256000);  // 40500 sectors
    data_file("other disc.bin", 2352 * 1000 + 100);  // a partial last sector is not played
    struct Case {
        const char* name;
        std::string sheet;
        std::vector<Seg> expected;
    };
    // Times convert as (minutes * 60 + seconds) * 75 + frames: 04:10:20 is 250 * 75 + 20 = 18770
    // and 08:00:00 is 36000, so the second track lasts 17230 sectors and the third gets the
    // remaining 4500. In the final case track 1 starts at 750 but track 2 at 375, which leaves
    // track 1 no length, and track 3 starts at 40500, exactly the file's end.
    const std::vector<Case> cases = {
        {"three tracks, pregap belongs to the track before",
         "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 00 04:08:20\n    INDEX 01 04:10:20\n"
         "  TRACK 03 AUDIO\n    INDEX 01 08:00:00\n",
         {{"disc.bin", 0, 18770}, {"disc.bin", 18770, 17230}, {"disc.bin", 36000, 4500}}},
        {"keywords in any case, CRLF lines",
         "file \"disc.bin\" Binary\r\n track 01 Audio\r\n index 01 00:00:00\r\n"
         "Track 02 AUDIO\r\nInDeX 01 00:01:00\r\n",
         {{"disc.bin", 0, 75}, {"disc.bin", 75, 40425}}},
        {"data track ends the audio track before it and is not played",
         "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\nINDEX 01 00:10:00\n"
         "TRACK 03 AUDIO\nINDEX 01 00:20:00\n",
         {{"disc.bin", 0, 750}, {"disc.bin", 1500, 39000}}},
        {"invalid index: 60 seconds or 75 frames, passed over as an end",
         "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:60:00\n"
         "TRACK 03 AUDIO\nINDEX 01 00:01:75\nTRACK 04 AUDIO\nINDEX 01 01:00:00\n",
         {{"disc.bin", 0, 4500}, {"disc.bin", 4500, 36000}}},
        {"a later invalid INDEX 01 undoes the earlier one",
         "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 01 xx\n", {}},
        {"two files: each track ends with its own file",
         "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 08:58:00\n"
         "FILE \"other disc.bin\" BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         {{"disc.bin", 40350, 150}, {"other disc.bin", 10, 990}}},
        {"WAVE and MP3 files give nothing", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", {}},
        {"missing data file dropped",
         "FILE gone.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE disc.bin BINARY\nTRACK 02 AUDIO\n"
         "INDEX 01 00:00:00\n",
         {{"disc.bin", 0, 40500}}},
        {"track before any FILE ignored", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", {}},
        {"start at or past the end dropped",
         "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:10:00\nTRACK 02 AUDIO\nINDEX 01 00:05:00\n"
         "TRACK 03 AUDIO\nINDEX 01 09:00:00\n",
         {{"disc.bin", 375, 40125}}},
    };
    for (const Case& c : cases) EXPECT_EQ(segments(c.sheet), c.expected) << c.name;
}

TEST_F(CueSheets, FileNamesFollowThePlaylistPathRules) {
    fs::create_directory(dir / "bins");
    data_file("bins/a b.bin", 2352 * 10);
    EXPECT_EQ(segments("FILE \"bins/../bins/a%20b.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"),
              (std::vector<Seg>{{"a b.bin", 0, 10}}));
    const auto tracks = parse_cue_sheet(dir / "disc.cue");
    ASSERT_EQ(tracks.size(), 1u);
    // Paths compare element by element, so this holds only if the parser removed the detour
    // through bins/.. from the stored path.
    EXPECT_EQ(tracks[0].path, dir.path() / "bins" / "a b.bin");
}

}  // namespace
}  // namespace tavrosen::audio
