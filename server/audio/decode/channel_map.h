#pragma once

#include <cstdint>
#include <span>

namespace tavrosen::audio {

// Speaker positions, numbered as miniaudio numbers them.
enum class Channel : std::uint8_t {
    None = 0,
    Mono = 1,
    FrontLeft = 2,
    FrontRight = 3,
    FrontCenter = 4,
    Lfe = 5,
    BackLeft = 6,
    BackRight = 7,
    FrontLeftCenter = 8,
    FrontRightCenter = 9,
    BackCenter = 10,
    SideLeft = 11,
    SideRight = 12,
    TopCenter = 13,
    TopFrontLeft = 14,
    TopFrontCenter = 15,
    TopFrontRight = 16,
    TopBackLeft = 17,
    TopBackCenter = 18,
    TopBackRight = 19,
    Aux0 = 20,
    Aux31 = 51,
};

// The standard map for a channel count (mono; stereo; FL FR FC; FL FR FC BC;
// FL FR FC BL BR; 5.1 with side channels; 6.1; 7.1; auxiliary channels
// beyond eight), written into as many entries of out as it holds.
void standard_channel_map(std::uint32_t channels, std::span<Channel> out);

}  // namespace tavrosen::audio
