#include "audio/decode/vgmstream_source.h"

namespace tavrosen::audio {

namespace {

// vgmstream is not packaged for this platform: the backend keeps its place
// in the chain and refuses every file, so the game-audio formats FFmpeg
// knows (ADX, BRSTM, HCA, FSB, ...) reach the FFmpeg backend after it.
Result open_file(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::NoBackend; }

constexpr DecodingBackend kBackend{"vgmstream", &open_file};

}  // namespace

const DecodingBackend& vgmstream_backend() { return kBackend; }

}  // namespace tavrosen::audio
