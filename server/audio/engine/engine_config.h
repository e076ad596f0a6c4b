#pragma once

#include <cstdint>

namespace tavrosen::audio {

// The engine's construction record; copied into the engine.
struct EngineConfig {
    std::uint32_t sample_rate = 48000;   // mix rate of cues, mixers, masters and devices, Hz
    std::uint64_t block_frames = 256;    // frames per render block
    std::uint32_t master_channels = 32;  // number of master channels
    float ceiling_db = -0.1f;            // initial limiter ceiling of every master, dB
};

// The configuration with zeros replaced as the engine does on construction:
// rate 48000 Hz, 256-frame blocks and 64 (not 32) master channels.
EngineConfig with_defaults_for_zeros(EngineConfig config);

}  // namespace tavrosen::audio
