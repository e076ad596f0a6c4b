/*
 * Gives the engine's defaulted constructor and destructor their one out-of-line definition.
 */
#include "audio/audio_engine.h"

namespace tavrosen::audio {

AudioEngine::AudioEngine() = default;
AudioEngine::~AudioEngine() = default;

}  // namespace tavrosen::audio
