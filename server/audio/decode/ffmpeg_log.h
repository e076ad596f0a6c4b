#pragma once

namespace tavrosen::audio {

// Sends FFmpeg's own log lines to the Logger at Debug, prefixed "FFmpeg:".
// Idempotent and thread-safe; the decoding backends call it before they use
// FFmpeg.
void install_ffmpeg_log_route();

}  // namespace tavrosen::audio
