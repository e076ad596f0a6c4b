#pragma once

namespace tavrosen::audio {

// The real-time engine: cues, mixer channels, master bus and output devices.
class AudioEngine {
public:
    AudioEngine();
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
};

}  // namespace tavrosen::audio
