/*
 * Loads a small media file into memory in one go, checking the size through the already open
 * descriptor before it allocates, so the file measured is the file read. Failures are told by the
 * result code, and the bytes are meaningful only on Success.
 */
#include "audio/decode/whole_media_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/logger.h"
#include "audio/decode/local_media_file.h"

namespace tavrosen::audio {

Result read_whole_media_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    Result failure = Result::Success;
    const int fd = open_local_media_file(path, failure);
    if (fd < 0) return failure;
    struct stat st{};
    Result result = Result::Success;
    if (::fstat(fd, &st) != 0) {
        result = Result::IoError;
    } else if (st.st_size <= 0) {
        result = Result::InvalidFile;
    } else if (static_cast<std::uint64_t>(st.st_size) > kWholeMediaFileLimit) {
        Logger::warn("Media file '{}' refused: {} bytes, over the {} MiB that MIDI and chip-music files may have",
                     path.string(), static_cast<std::uint64_t>(st.st_size), kWholeMediaFileLimit >> 20);
        result = Result::TooBig;
    } else {
        try {
            bytes.resize(static_cast<std::size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return Result::OutOfMemory;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes here means the file shrank after it was measured; the count then falls
            // short and gives IoError, with the buffer left at full size but only partly filled.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != bytes.size()) result = Result::IoError;
    }
    ::close(fd);
    return result;
}

}  // namespace tavrosen::audio
