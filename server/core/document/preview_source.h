#pragma once

#include <filesystem>
#include <string>

namespace tavrosen::core {

// What a preview start needs of the document: the Preview plays it, the
// document part reads it.
struct PreviewSource {
    std::filesystem::path media;  // empty: the item has no media file
    double in_sec = 0.0;
    double out_sec = 0.0;
    bool loop = false;
    std::string device;  // the "previewDevice" setting: a device id or name
};

}  // namespace tavrosen::core
