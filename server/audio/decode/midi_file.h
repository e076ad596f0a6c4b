#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavrosen::audio {

inline constexpr std::uint32_t kMidiSampleRate = 48000;
// Rendered after the last event so notes can release.
inline constexpr std::uint64_t kMidiTailFrames = 2 * kMidiSampleRate;

// Length of a Standard MIDI File in frames at 48000 Hz, from its tempo map,
// plus the two-second tail; 0 when it cannot be computed.
std::uint64_t midi_length_frames(std::span<const std::uint8_t> smf);

// The tempo map of a Standard MIDI File timed in ticks per quarter note:
// where a time falls in its ticks.
struct MidiTempoMap {
    std::uint16_t division = 0;  // ticks per quarter note
    std::uint64_t end_tick = 0;  // of the last event
    std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;  // (tick, microseconds per quarter), in order
    // The tick reached after seconds (120 beats a minute before the first change).
    std::uint64_t tick_at(double seconds) const;
};
// No value for an SMPTE-timed file or one whose tracks cannot be read.
std::optional<MidiTempoMap> midi_tempo_map(std::span<const std::uint8_t> smf);

// The Standard MIDI File inside an RIFF "RMID" wrapper (its first non-empty
// "data" chunk); no value for a missing header or a broken chunk list.
std::optional<std::vector<std::uint8_t>> unwrap_rmi(std::span<const std::uint8_t> rmi);

}  // namespace tavrosen::audio
