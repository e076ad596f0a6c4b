#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for playlist files.
const DecodingBackend& playlist_backend();

}  // namespace tavrosen::audio
