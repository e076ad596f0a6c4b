#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for game-audio streams.
const DecodingBackend& vgmstream_backend();

}  // namespace tavrosen::audio
