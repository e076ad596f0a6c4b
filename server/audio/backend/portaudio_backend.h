#pragma once

#include <memory>

#include "audio/backend/audio_backend.h"

namespace tavrosen::audio {

// Real output devices through PortAudio (ALSA and JACK on Linux, CoreAudio
// on macOS). Devices are only ever opened by an index out of PortAudio's own
// list, never by a device string, so no outside text reaches ALSA.
std::unique_ptr<AudioBackend> make_portaudio_backend();

}  // namespace tavrosen::audio
