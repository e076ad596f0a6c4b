#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/decode/result.h"

namespace tavrosen::audio {

// Whole-file reads stop here: a MIDI or chip-music file is kilobytes, so
// anything this large is not one, and must not take the memory of a show.
inline constexpr std::uint64_t kWholeMediaFileLimit = 64ull << 20;

// Reads a local regular media file whole (chip music, MIDI): DoesNotExist
// when it does not open as one, InvalidFile when it is empty, TooBig (with a
// warning that names the file) above kWholeMediaFileLimit, IoError when the
// read fails.
Result read_whole_media_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

}  // namespace tavrosen::audio
