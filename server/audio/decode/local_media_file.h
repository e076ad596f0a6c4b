#pragma once

#include <filesystem>

#include "audio/decode/result.h"

namespace tavrosen::audio {

// Opens path read-only when it names an existing regular file (a link to one
// counts) and returns the descriptor; -1 otherwise. Media are read only from
// local regular files: no devices, pipes, directories or other protocols.
// The check is made on the descriptor (util::open_regular_file).
int open_local_media_file(const std::filesystem::path& path);
// The same, with why it failed: DoesNotExist for a name that is not
// there, InvalidFile for one that is not a regular file (a FIFO, a
// device, a folder), IoError otherwise.
int open_local_media_file(const std::filesystem::path& path, Result& failure);

// The same test by name without keeping the file open: a hint only (the
// name may change before an open), never a reason to open by name.
bool is_local_media_file(const std::filesystem::path& path);

}  // namespace tavrosen::audio
