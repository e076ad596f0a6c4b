#include "audio/decode/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/logger.h"

namespace tavrosen::audio {

namespace {

// FFmpeg may write one line in pieces; each thread gathers its own.
thread_local std::string t_line;
thread_local int t_print_prefix = 1;

void log_callback(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    if (Logger::min_level() > LogLevel::Debug) return;
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof piece, &t_print_prefix);
    t_line += piece;
    if (t_line.empty() || t_line.back() != '\n') {
        // Bound a line that never ends.
        if (t_line.size() < 8192) return;
    }
    while (!t_line.empty() && (t_line.back() == '\n' || t_line.back() == '\r')) t_line.pop_back();
    if (!t_line.empty()) Logger::debug("FFmpeg: {}", t_line);
    t_line.clear();
}

}  // namespace

void install_ffmpeg_log_route() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&log_callback); });
}

}  // namespace tavrosen::audio
