#include "support/audio_media.h"

#include <unistd.h>

#include <random>
#include <stdexcept>
#include <system_error>

namespace tavrosen::audio::testing {

TempDir::TempDir(const std::string& prefix) {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() & 0xffffffu));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a directory under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tavrosen::audio::testing
