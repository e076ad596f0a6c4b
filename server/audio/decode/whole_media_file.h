#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/decode/result.h"

namespace tavrosen::audio {

// Reads a local regular media file whole (chip music, MIDI): DoesNotExist
// when it does not open as one, InvalidFile when it is empty, IoError when
// the read fails.
Result read_whole_media_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

}  // namespace tavrosen::audio
