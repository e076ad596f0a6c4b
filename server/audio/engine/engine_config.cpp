/*
 * Fills in a configuration's zero rate, block size and master count; other values, the ceiling
 * included, pass unchanged.
 */
#include "audio/engine/engine_config.h"

namespace tavrosen::audio {

EngineConfig with_defaults_for_zeros(EngineConfig config) {
    if (config.sample_rate == 0) config.sample_rate = 48000;
    if (config.block_frames == 0) config.block_frames = 256;
    if (config.master_channels == 0) config.master_channels = 64;
    return config;
}

}  // namespace tavrosen::audio
