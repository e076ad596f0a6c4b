#pragma once

#include "audio/decoding_backend.h"

namespace tavrosen::audio {

// Decoding backend for Standard MIDI Files.
const DecodingBackend& midi_backend();

}  // namespace tavrosen::audio
