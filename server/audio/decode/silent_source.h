#pragma once

#include <cstdint>
#include <memory>

#include "audio/decode/data_source.h"

namespace tavrosen::audio {

// Silence of a fixed length in 48000 Hz stereo: what a file with a picture
// but no sound plays as.
Result open_silent(std::uint64_t length_frames, std::unique_ptr<DataSource>& source);

}  // namespace tavrosen::audio
