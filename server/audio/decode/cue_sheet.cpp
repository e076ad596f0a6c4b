/*
 * Turns the text of a CUE sheet into a track list, and that list into frame ranges of raw data
 * files. parse_cue_sheet goes through the lines once: a FILE line sets the path and type that the
 * TRACK lines after it copy, and an INDEX 01 line completes the latest track. cdda_segments relies
 * on the sheet's order, because a track's end comes from the tracks after it. Entries that cannot
 * be used are skipped without failing the sheet.
 */
#include "audio/decode/cue_sheet.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <system_error>

#include "base/util.h"
#include "audio/decode/playlist_parser.h"

namespace tavrosen::audio {

namespace {

// "mm:ss:ff" with seconds below 60 and frames below 75.
bool parse_index_position(const std::string& text, std::uint64_t& sector) {
    unsigned minutes = 0;
    unsigned seconds = 0;
    unsigned frames = 0;
    if (std::sscanf(text.c_str(), "%u:%u:%u", &minutes, &seconds, &frames) != 3) return false;
    if (seconds >= 60 || frames >= 75) return false;
    // "02:30:15" gives (2 * 60 + 30) * 75 + 15 = sector 11265.
    sector = (static_cast<std::uint64_t>(minutes) * 60 + seconds) * 75 + frames;
    return true;
}

}  // namespace

std::vector<CueTrack> parse_cue_sheet(const std::filesystem::path& sheet) {
    std::vector<CueTrack> tracks;
    std::string text;
    if (read_playlist_text(sheet, text)) return tracks;
    std::istringstream in(text);

    bool have_file = false;
    std::filesystem::path file;
    bool binary = false;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        // Keywords are matched on the lowered copy, but the file name is cut from line, which
        // keeps its case for file systems that tell cases apart.
        const std::string lower = util::ascii_lower(line);
        if (lower.starts_with("file ")) {
            std::string type;
            const std::string name = cue_file_name(std::string_view(line).substr(5), &type);
            file = playlist_path(sheet, name);
            have_file = true;
            binary = util::ascii_lower(type) == "binary";
        } else if (lower.starts_with("track ")) {
            if (!have_file) continue;
            CueTrack track;
            track.path = file;
            track.binary = binary;
            track.audio = lower.find(" audio") != std::string::npos;
            tracks.push_back(std::move(track));
        } else if (lower.starts_with("index 01 ")) {
            if (tracks.empty()) continue;
            std::uint64_t sector = 0;
            CueTrack& last = tracks.back();
            // A malformed position clears has_index, so the track yields no segment and does not
            // end the one before it.
            last.has_index = parse_index_position(line.substr(9), sector);
            if (last.has_index) last.start_sector = sector;
        }
    }
    return tracks;
}

std::vector<CddaSegment> cdda_segments(const std::vector<CueTrack>& tracks) {
    std::vector<CddaSegment> segments;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const CueTrack& track = tracks[i];
        if (!track.binary || !track.audio || !track.has_index || track.path.empty()) continue;
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(track.path, ec);
        if (ec) continue;

        // The division drops a partial sector at the file's end.
        std::uint64_t end = size / kCdSectorBytes;
        for (std::size_t j = i + 1; j < tracks.size(); ++j) {
            // The search stops at the first track on another file. Data tracks also end the one
            // before them. With starts 0 and 11265, the first segment is 11265 * 588 = 6623820
            // frames long.
            if (tracks[j].path != track.path) break;
            if (!tracks[j].has_index) continue;
            end = tracks[j].start_sector;
            break;
        }
        // Also keeps the unsigned subtraction below from wrapping when the indexes run backwards
        // or the track starts past the file's end.
        if (track.start_sector >= end) continue;
        // Sector numbers come from "%u" fields, so these products stay far
        // below 2^64.
        segments.push_back({track.path, track.start_sector * kCdSectorFrames,
                            (end - track.start_sector) * kCdSectorFrames});
    }
    return segments;
}

}  // namespace tavrosen::audio
