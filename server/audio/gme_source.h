#pragma once

#include "audio/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for chip-music files.
const DecodingBackend& gme_backend();

}  // namespace tavrosen::audio
