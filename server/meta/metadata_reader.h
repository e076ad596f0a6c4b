#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrosen::meta {

// What a media file is: tags, length, audio format, video, usability.
struct AudioFileMetadata {
    std::string artist;
    std::string title;  // the tag's, else the file name without its last extension
    std::string album;
    std::string genre;
    std::uint32_t year = 0;          // 0 = none
    std::uint32_t track_number = 0;  // 0 = none
    std::int64_t duration_ms = 0;    // 0 when no length was found
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitrate_kbps = 0;
    bool valid = false;      // the file was recognised
    bool has_video = false;  // a video stream that is not cover art
};

// Reads the record of one file. Never throws; decodes on the calling thread
// (the length may need a scan), so never call it on a real-time thread.
AudioFileMetadata read_metadata(const std::filesystem::path& path);

}  // namespace tavrosen::meta
