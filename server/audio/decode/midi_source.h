#pragma once

#include "audio/decode/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for Standard MIDI Files.
const DecodingBackend& midi_backend();

}  // namespace tavrosen::audio
