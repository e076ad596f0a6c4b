#pragma once

#include <filesystem>

#include "audio/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for everything FFmpeg opens (local files only).
const DecodingBackend& ffmpeg_backend();

// True when FFmpeg finds a video stream in the file that is not an attached
// picture (cover art). False for anything that does not open.
bool file_has_video_stream(const std::filesystem::path& path);

}  // namespace tavrosen::audio
