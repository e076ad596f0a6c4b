#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Last-resort decoding backend on libsndfile (WAV, AIFF, FLAC, Ogg, MP3 and
// the other formats it reads).
const DecodingBackend& sndfile_backend();

}  // namespace tavrosen::audio
