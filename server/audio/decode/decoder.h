#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio/decode/data_source.h"
#include "audio/decode/decoding_backend.h"
#include "audio/decode/result.h"

namespace tavrosen::audio {

struct DecoderConfig {
    // Output channel count; 0 keeps the source's own.
    std::uint32_t channels = 0;
    // Output rate in Hz; 0 keeps the source's own.
    std::uint32_t sample_rate = 0;
    // Tried in order; the first that opens the file wins.
    std::vector<const DecodingBackend*> backends;
    // Tried after all of backends; null for none.
    const DecodingBackend* last_resort = nullptr;
};

// The system's chain in its fixed order: CD audio from CUE sheets, playlists,
// MIDI, chip music, game-audio streams, FFmpeg.
std::span<const DecodingBackend* const> standard_decoding_backends();

// The backend tried when every backend of the chain failed (libsndfile).
const DecodingBackend& last_resort_backend();

// A configuration with the standard chain and the last-resort backend.
DecoderConfig decoder_config(std::uint32_t channels, std::uint32_t sample_rate);

// Opens media files through a chain of backends and delivers interleaved
// 32-bit float at the requested channel count and rate. The rate conversion
// is aligned to the source (no filter delay) and seeks are exact to the frame.
// Not thread-safe: one thread at a time, like any source.
class Decoder final : public DataSource {
public:
    Decoder();
    ~Decoder() override;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Closes whatever is open, then offers path to each backend in order and
    // then to the last resort. The result of a total failure is the first
    // backend's failure other than NoBackend, or NoBackend when none knew the
    // file.
    Result init_file(const std::filesystem::path& path, const DecoderConfig& config);
    void uninit();
    bool is_open() const { return output_ != nullptr; }

    // Fills frame_count frames completely unless the source ends or fails.
    // Success when frames came back (even a short read at the end), AtEnd when
    // none did, or the failure with frames_read telling what came before it.
    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override;
    // Exact to the output frame.
    Result seek(std::uint64_t frame) override;
    // The output format (zeros when not open).
    DataFormat format() const override;
    Result cursor(std::uint64_t& frame) const override;
    // In output frames; NotImplemented when the source does not know it.
    Result length(std::uint64_t& frames) const override;
    bool length_is_exact() const override { return output_ && output_->length_is_exact(); }

    // The format of the opened source before any conversion.
    DataFormat source_format() const { return source_format_; }
    // The backend that opened the file, or null.
    const DecodingBackend* backend() const { return backend_; }

private:
    std::unique_ptr<DataSource> output_;
    DataFormat source_format_;
    const DecodingBackend* backend_ = nullptr;
};

}  // namespace tavrosen::audio
