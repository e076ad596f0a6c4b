#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// One queued load of a document item; its cue id is chosen when it is queued.
struct LoadRequest {
    std::string item_uuid;
    audio::CueId cue_id;
    std::filesystem::path media_path;
};

// Why an item has no cue; at most one per item uuid.
struct AudioLoadFailure {
    std::string code;
    std::string path;  // the media path that failed; empty for a missing path
};

// Failure codes, as clients read them.
inline constexpr std::string_view kMissingMediaPath = "missing_media_path";
inline constexpr std::string_view kDecoderInitFailed = "decoder_init_failed";
inline constexpr std::string_view kLoadException = "load_exception";

using LoadFailureMap = std::unordered_map<std::string, AudioLoadFailure>;

// What the readiness object is made from.
struct LoadReadinessInputs {
    const LoadFailureMap& failures;
    std::uint64_t pending_items = 0;  // items with a load queued or running
    bool mirror_running = false;
    std::uint64_t loaded = 0;
    std::uint64_t total = 0;
};

// {"ready", "loading", "loaded", "total", "pendingCount", "failedCount",
// "failures": [{"itemUuid", "code", "path"}, ...]}, failures in ascending
// byte order of the item uuid.
nlohmann::json load_readiness_json(const LoadReadinessInputs& inputs);

}  // namespace tavrosen::core
