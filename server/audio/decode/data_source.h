#pragma once

#include <cstdint>

#include "audio/decode/result.h"

namespace tavrosen::audio {

// Frames are always interleaved 32-bit float; only the layout varies.
struct DataFormat {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// A stream of audio frames that a decoding backend opened. One thread at a
// time uses a source (its owner serialises access).
class DataSource {
public:
    virtual ~DataSource() = default;

    // Reads up to frame_count frames into out (channels × frame_count floats);
    // a null out decodes and discards. frames_read is always set. Success when
    // frames came back, AtEnd when none did, or the failure (frames_read still
    // tells what was delivered before it).
    virtual Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) = 0;

    // Positions the source so that the next read starts at frame.
    virtual Result seek(std::uint64_t frame) = 0;

    virtual DataFormat format() const = 0;

    // The frame the next read delivers.
    virtual Result cursor(std::uint64_t& frame) const = 0;

    // Length in frames; NotImplemented when the source does not know it.
    virtual Result length(std::uint64_t& frames) const = 0;
    // The length is exact, not estimated (from a bitrate, say): positions
    // may be clamped to it.
    virtual bool length_is_exact() const { return false; }
};

}  // namespace tavrosen::audio
