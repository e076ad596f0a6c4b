#pragma once

#include <cstdint>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// One dedicated device path: the "Output: <device>" mixer on its own pair of
// master channels, assigned to channels 0 and 1 of the device. The routing
// holds one open of the device for as long as it exists.
struct DeviceRouting {
    audio::DeviceId device_id;
    audio::MixerChannelId mixer_id;
    std::uint32_t master_left = 0;   // device channel 0, mixer lane 0
    std::uint32_t master_right = 0;  // device channel 1, mixer lane 1; always master_left + 1
};

}  // namespace tavrosen::core
