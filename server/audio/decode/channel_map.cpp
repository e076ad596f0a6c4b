/*
 * Looks up the speaker positions for a channel count in a fixed table, one row per count, and
 * continues with auxiliary positions past the eighth channel.
 */
#include "audio/decode/channel_map.h"

#include <algorithm>
#include <array>

namespace tavrosen::audio {

namespace {

using C = Channel;

// Rows for 1 to 8 channels; unused entries are None.
constexpr std::array<std::array<Channel, 8>, 8> kMaps = {{
    {C::Mono},
    {C::FrontLeft, C::FrontRight},
    {C::FrontLeft, C::FrontRight, C::FrontCenter},
    {C::FrontLeft, C::FrontRight, C::FrontCenter, C::BackCenter},
    {C::FrontLeft, C::FrontRight, C::FrontCenter, C::BackLeft, C::BackRight},
    {C::FrontLeft, C::FrontRight, C::FrontCenter, C::Lfe, C::SideLeft, C::SideRight},
    {C::FrontLeft, C::FrontRight, C::FrontCenter, C::Lfe, C::BackCenter, C::SideLeft, C::SideRight},
    {C::FrontLeft, C::FrontRight, C::FrontCenter, C::Lfe, C::BackLeft, C::BackRight, C::SideLeft,
     C::SideRight},
}};

}  // namespace

void standard_channel_map(std::uint32_t channels, std::span<Channel> out) {
    const std::size_t n = std::min<std::size_t>(channels, out.size());
    // Also keeps the row index below from wrapping when channels is 0. The row follows the channel
    // count even when out is shorter, and entries of out beyond the count are left untouched.
    if (n == 0) return;
    const std::size_t row = std::min<std::size_t>(channels, 8) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < 8) {
            out[i] = kMaps[row][i];
        } else {
            // Channel index 8 gets Aux0 and index 39 gets Aux31; from index 40 on there is no
            // position left, so None is written.
            const std::size_t aux = i - 8;
            const auto last = static_cast<std::size_t>(C::Aux31) - static_cast<std::size_t>(C::Aux0);
            out[i] = aux <= last ? static_cast<Channel>(static_cast<std::size_t>(C::Aux0) + aux) : C::None;
        }
    }
}

}  // namespace tavrosen::audio
