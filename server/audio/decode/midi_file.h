#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrosen::audio {

inline constexpr std::uint32_t kMidiSampleRate = 48000;
// Rendered after the last event so notes can release.
inline constexpr std::uint64_t kMidiTailFrames = 2 * kMidiSampleRate;

// Length of a Standard MIDI File in frames at 48000 Hz, from its tempo map,
// plus the two-second tail; 0 when it cannot be computed.
std::uint64_t midi_length_frames(std::span<const std::uint8_t> smf);

// The Standard MIDI File inside an RIFF "RMID" wrapper (its first non-empty
// "data" chunk); no value for a missing header or a broken chunk list.
std::optional<std::vector<std::uint8_t>> unwrap_rmi(std::span<const std::uint8_t> rmi);

}  // namespace tavrosen::audio
