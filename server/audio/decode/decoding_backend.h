#pragma once

#include <filesystem>
#include <memory>

#include "audio/decode/data_source.h"
#include "audio/decode/result.h"

namespace tavrosen::audio {

// One entry of the decoder chain: a family of media files and the way to open
// them. Tables are constant and live for the whole process.
struct DecodingBackend {
    // Short name for logs and diagnostics ("ffmpeg", "playlist", ...).
    const char* name;

    // Opens path as a source. A file that is not of this backend's kind gives
    // NoBackend without side effects; any failure lets the chain try the next
    // backend. Success hands the source out through source.
    Result (*open_file)(const std::filesystem::path& path, std::unique_ptr<DataSource>& source);

    // Opening takes long by nature (a render before the first frame, a list
    // or a sheet of other files): a cue of this kind cannot be closed while
    // idle and opened again within its head.
    bool slow_to_open = false;
};

}  // namespace tavrosen::audio
