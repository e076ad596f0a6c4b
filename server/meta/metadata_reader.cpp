/*
 * Fills one metadata record, from TagLib where it can open the file and from the decoder where it
 * cannot or gives no length. The reading function writes straight into the caller's record, so
 * fields set before an exception survive into the fallback, which replaces only title, length and
 * validity.
 */
#include "meta/metadata_reader.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/regular_file.h"
#include "audio/decode/decoder.h"
#include "audio/decode/ffmpeg_source.h"

namespace tavrosen::meta {

namespace {

// Length through the system's own decoder chain, at the source's own rate.
std::int64_t duration_via_decoder(const std::filesystem::path& path) {
    audio::Decoder decoder;
    if (decoder.init_file(path, audio::decoder_config(0, 0)) != audio::Result::Success) return 0;
    std::uint64_t frames = 0;
    const std::uint32_t rate = decoder.format().sample_rate;
    // Zero stands for an unknown length, which callers test for; 441000 frames at 44100 Hz give
    // 10000 ms.
    if (decoder.length(frames) != audio::Result::Success || frames == 0 || rate == 0) return 0;
    return static_cast<std::int64_t>(frames * 1000 / rate);
}

// The flag asks TagLib for UTF-8; without it the text would come out as Latin-1.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

void read_with_taglib(const std::filesystem::path& path, AudioFileMetadata& meta) {
    meta.has_video = audio::file_has_video_stream(path);

    // TagLib reads the descriptor checked as a regular file, never the name
    // again: a name swapped for a FIFO or a device in between cannot hold
    // the caller.
    std::error_code ec;
    core::UniqueFd fd = util::open_regular_file(path, ec);
    // Declared before ref so that it is destroyed after it: FileRef uses the stream without owning
    // it.
    std::unique_ptr<TagLib::FileStream> stream;
    TagLib::FileRef ref;
    if (fd) {
        // The stream closes the descriptor it opened on; one it could not
        // open on stays ours.
        const int raw = fd.release();
        stream = std::make_unique<TagLib::FileStream>(raw, true);
        if (stream->isOpen()) ref = TagLib::FileRef(stream.get(), true, TagLib::AudioProperties::Average);
        else ::close(raw);
    }
    // Also reached when the descriptor could not be opened. The decoder then decides: a file
    // counts as valid only if it yields a length.
    if (ref.isNull()) {
        Logger::warn("TagLib: could not open '{}'", path.string());
        meta.title = path.stem().string();
        meta.duration_ms = duration_via_decoder(path);
        meta.valid = meta.duration_ms > 0;
        return;
    }
    if (const TagLib::Tag* tag = ref.tag()) {
        meta.artist = utf8(tag->artist());
        meta.title = utf8(tag->title());
        meta.album = utf8(tag->album());
        meta.genre = utf8(tag->genre());
        meta.year = tag->year();
        meta.track_number = tag->track();
    }
    if (meta.title.empty()) meta.title = path.stem().string();
    if (const TagLib::AudioProperties* props = ref.audioProperties()) {
        meta.duration_ms = props->lengthInMilliseconds();
        // A negative int would turn into a huge unsigned value, so it is raised to 0 before the
        // cast.
        meta.sample_rate = static_cast<std::uint32_t>(std::max(0, props->sampleRate()));
        meta.channels = static_cast<std::uint32_t>(std::max(0, props->channels()));
        meta.bitrate_kbps = static_cast<std::uint32_t>(std::max(0, props->bitrate()));
    }
    if (meta.duration_ms <= 0) meta.duration_ms = duration_via_decoder(path);
    // A file TagLib opened is valid even when the decoder found no length either.
    meta.valid = true;
}

}  // namespace

AudioFileMetadata read_metadata(const std::filesystem::path& path) {
    AudioFileMetadata meta;
    try {
        read_with_taglib(path, meta);
        return meta;
    } catch (const std::exception& e) {
        Logger::error("read_metadata exception for '{}': {}", path.string(), e.what());
    } catch (...) {
        Logger::error("read_metadata unknown (non-std) exception for '{}'", path.string());
    }
    // The fallback decodes too and may throw in its turn; the inner catch keeps that from reaching
    // the caller.
    try {
        meta.title = path.stem().string();
        meta.duration_ms = duration_via_decoder(path);
        meta.valid = meta.duration_ms > 0;
    } catch (...) {
        meta.duration_ms = 0;
        meta.valid = false;
    }
    return meta;
}

}  // namespace tavrosen::meta
