/*
 * Opens a file with the first backend that accepts it and presents it as one stream in the
 * requested channel count and rate. init_file tries the configured backends in order, then stacks
 * the converters it needs on the opened source and stores the result in output_. Reading, seeking
 * and the queries all go through output_, which is empty before a successful init_file and after
 * uninit.
 */
#include "audio/decode/decoder.h"

#include "audio/decode/cdda_source.h"
#include "audio/decode/channel_converter.h"
#include "audio/decode/ffmpeg_source.h"
#include "audio/decode/gme_source.h"
#include "audio/decode/midi_source.h"
#include "audio/decode/playlist_source.h"
#include "audio/decode/rate_converter.h"
#include "audio/decode/sndfile_source.h"
#include "audio/decode/vgmstream_source.h"

namespace tavrosen::audio {

std::span<const DecodingBackend* const> standard_decoding_backends() {
    // The order decides which backend gets a file that several could open. cdda_backend comes
    // first and answers NoBackend for a sheet without playable raw audio tracks, which lets the
    // later ones try it. The array is static because the returned span points into it.
    static const DecodingBackend* const kChain[] = {
        &cdda_backend(), &playlist_backend(), &midi_backend(), &gme_backend(), &vgmstream_backend(), &ffmpeg_backend(),
    };
    return kChain;
}

const DecodingBackend& last_resort_backend() { return sndfile_backend(); }

// A channel count or rate of 0 makes init_file keep the source's own value.
DecoderConfig decoder_config(std::uint32_t channels, std::uint32_t sample_rate) {
    DecoderConfig config;
    config.channels = channels;
    config.sample_rate = sample_rate;
    const auto chain = standard_decoding_backends();
    config.backends.assign(chain.begin(), chain.end());
    config.last_resort = &last_resort_backend();
    return config;
}

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

void Decoder::uninit() {
    output_.reset();
    source_format_ = {};
    backend_ = nullptr;
}

Result Decoder::init_file(const std::filesystem::path& path, const DecoderConfig& config) {
    // Clearing first means that a failed open leaves the decoder empty, not on the previous file.
    uninit();
    Result failure = Result::NoBackend;
    std::unique_ptr<DataSource> source;
    const DecodingBackend* opened_by = nullptr;
    auto attempt = [&](const DecodingBackend* backend) {
        if (backend == nullptr || backend->open_file == nullptr) return false;
        std::unique_ptr<DataSource> candidate;
        const Result r = backend->open_file(path, candidate);
        if (r == Result::Success && candidate) {
            source = std::move(candidate);
            opened_by = backend;
            return true;
        }
        // Keeps the first failure that says more than NoBackend: if one backend returns IoError
        // and a later one InvalidFile, the caller sees IoError. Success without a source counts as
        // Error.
        if (r != Result::NoBackend && failure == Result::NoBackend) failure = r == Result::Success ? Result::Error : r;
        return false;
    };
    bool opened = false;
    for (const DecodingBackend* backend : config.backends)
        if ((opened = attempt(backend))) break;
    if (!opened && !attempt(config.last_resort)) return failure;

    const DataFormat native = source->format();
    const std::uint32_t channels = config.channels != 0 ? config.channels : native.channels;
    const std::uint32_t rate = config.sample_rate != 0 ? config.sample_rate : native.sample_rate;

    std::unique_ptr<DataSource> chain = std::move(source);
    // Channels are converted before the rate, so the rate converter works on the final channel
    // count. A native count or rate of 0 gets no converter.
    if (channels != native.channels && native.channels != 0)
        chain = std::make_unique<ChannelConverter>(std::move(chain), channels);
    if (rate != native.sample_rate && native.sample_rate != 0 && channels != 0) {
        Result r = Result::Success;
        std::unique_ptr<RateConverter> converter = RateConverter::create(std::move(chain), rate, r);
        if (!converter) return r;
        chain = std::move(converter);
    }
    // The members are set once the whole chain stands, so the early returns above leave none of
    // them half filled.
    output_ = std::move(chain);
    source_format_ = native;
    backend_ = opened_by;
    return Result::Success;
}

Result Decoder::read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) {
    frames_read = 0;
    if (!output_) return Result::InvalidOperation;
    if (frame_count == 0) return Result::AtEnd;
    const std::uint32_t channels = output_->format().channels;
    // Sources may return fewer frames than asked, so this repeats until the request is filled. If
    // 4096 are wanted and the stream ends after 1000, the call returns Success with 1000 and the
    // next one AtEnd.
    while (frames_read < frame_count) {
        std::uint64_t got = 0;
        float* dst = out != nullptr ? out + frames_read * channels : nullptr;
        const Result r = output_->read(dst, frame_count - frames_read, got);
        frames_read += got;
        if (r == Result::AtEnd || (r == Result::Success && got == 0)) break;
        // Other results, Busy among them, go straight to the caller, with frames_read telling how
        // much of out is already valid.
        if (r != Result::Success) return r;
    }
    return frames_read > 0 ? Result::Success : Result::AtEnd;
}

Result Decoder::seek(std::uint64_t frame) { return output_ ? output_->seek(frame) : Result::InvalidOperation; }

DataFormat Decoder::format() const { return output_ ? output_->format() : DataFormat{}; }

Result Decoder::cursor(std::uint64_t& frame) const {
    frame = 0;
    return output_ ? output_->cursor(frame) : Result::InvalidOperation;
}

Result Decoder::length(std::uint64_t& frames) const {
    frames = 0;
    return output_ ? output_->length(frames) : Result::InvalidOperation;
}

}  // namespace tavrosen::audio
