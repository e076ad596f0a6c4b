#include "audio/gme_source.h"

namespace tavrosen::audio {

namespace {

// Not built yet: every file goes on to the next backend.
Result open_file(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::NoBackend; }

constexpr DecodingBackend kBackend{"gme", &open_file};

}  // namespace

const DecodingBackend& gme_backend() { return kBackend; }

}  // namespace tavrosen::audio
