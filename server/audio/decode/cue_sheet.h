#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavrosen::audio {

// One CD frame (sector): 2352 bytes, 588 stereo 16-bit sample frames.
inline constexpr std::uint64_t kCdSectorBytes = 2352;
inline constexpr std::uint64_t kCdSectorFrames = 588;
inline constexpr std::uint32_t kCdSampleRate = 44100;

// One TRACK of a CUE sheet.
struct CueTrack {
    std::filesystem::path path;  // the data file, resolved
    bool binary = false;         // its FILE line's type is BINARY
    bool audio = false;          // the TRACK line names the AUDIO type
    bool has_index = false;      // a valid INDEX 01 was read
    std::uint64_t start_sector = 0;
};

// One playable stretch of a data file, in sample frames.
struct CddaSegment {
    std::filesystem::path path;
    std::uint64_t start_frame = 0;
    std::uint64_t frame_count = 0;
};

// The tracks of a sheet in order; empty when it does not open.
std::vector<CueTrack> parse_cue_sheet(const std::filesystem::path& sheet);

// The audio tracks of BINARY files as segments, each ending where the next
// indexed track of its file starts (or at the file's last whole sector).
// Tracks whose file size cannot be read are dropped.
std::vector<CddaSegment> cdda_segments(const std::vector<CueTrack>& tracks);

}  // namespace tavrosen::audio
