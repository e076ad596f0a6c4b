/*
 * Opens a path as a regular file for reading and sorts a failure into one of three results; a
 * separate test by name opens nothing.
 */
#include "audio/decode/local_media_file.h"

#include <sys/stat.h>

#include "base/regular_file.h"

namespace tavrosen::audio {

int open_local_media_file(const std::filesystem::path& path) {
    Result unused = Result::Success;
    return open_local_media_file(path, unused);
}

int open_local_media_file(const std::filesystem::path& path, Result& failure) {
    std::error_code ec;
    // Releasing the descriptor passes it to the caller, who has to close it. On success failure is
    // left untouched.
    const int fd = util::open_regular_file(path, ec).release();
    if (fd >= 0) return fd;
    if (ec == util::not_regular_file_error()) failure = Result::InvalidFile;
    else if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) failure = Result::DoesNotExist;
    else failure = Result::IoError;
    return -1;
}

bool is_local_media_file(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat st{};
    // stat follows links, so a link to a regular file passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavrosen::audio
