#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/unique_fd.h"

namespace tavrosen::util {

// The one way the server opens a file it is given to read (a media file, a
// playlist, a CUE sheet or one of its data files, a SoundFont, a project):
// opened once, read-only, close-on-exec and without blocking in the open
// (a FIFO or a device under the name cannot hold the caller), then checked
// on the descriptor itself, so a name swapped between a check and the open
// is never read. The descriptor reads as usual (blocking again). A name
// that is not a regular file (a link to one counts) gives
// not_regular_file_error(); otherwise the open's own error.
core::UniqueFd open_regular_file(const std::filesystem::path& path, std::error_code& ec);

// The error for a name that opened as something other than a regular file.
std::error_code not_regular_file_error();

// Reads the whole regular file into text; fails with
// std::errc::file_too_large beyond max_bytes (0: no bound).
std::error_code read_regular_file(const std::filesystem::path& path, std::string& text,
                                  std::uint64_t max_bytes = 0);

}  // namespace tavrosen::util
