#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for chip-music files.
const DecodingBackend& gme_backend();

}  // namespace tavrosen::audio
