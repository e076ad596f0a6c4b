#include "audio/decode/local_media_file.h"

#include <sys/stat.h>

#include "base/regular_file.h"

namespace tavrosen::audio {

int open_local_media_file(const std::filesystem::path& path) {
    std::error_code ec;
    return util::open_regular_file(path, ec).release();
}

bool is_local_media_file(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavrosen::audio
