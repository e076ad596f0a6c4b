#pragma once

#include <filesystem>

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for everything FFmpeg opens (local files only).
const DecodingBackend& ffmpeg_backend();

// True when FFmpeg finds a video stream in the file that is not an attached
// picture (cover art). False for anything that does not open.
bool file_has_video_stream(const std::filesystem::path& path);

namespace detail {
// The FFmpeg demuxer forced for a raw stream by the file's extension (compared
// in lower case), or null when FFmpeg should probe the file.
const char* raw_demuxer_name(const std::filesystem::path& path);
}  // namespace detail

}  // namespace tavrosen::audio
