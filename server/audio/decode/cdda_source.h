#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for CUE sheets over raw CD-audio data.
const DecodingBackend& cdda_backend();

}  // namespace tavrosen::audio
