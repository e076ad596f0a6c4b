/*
 * Provides a backend named "ffmpeg" whose open function answers NoBackend for every path, and
 * reports no video stream for any file.
 */
#include "audio/ffmpeg_source.h"

namespace tavrosen::audio {

namespace {

Result open_file(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::NoBackend; }

constexpr DecodingBackend kBackend{"ffmpeg", &open_file};

}  // namespace

const DecodingBackend& ffmpeg_backend() { return kBackend; }

bool file_has_video_stream(const std::filesystem::path&) { return false; }

}  // namespace tavrosen::audio
