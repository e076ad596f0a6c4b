#pragma once

// The 5000-item show the document benchmarks edit, view and save: 4500
// audio items at the top and 50 groups of 10, media named relative to the
// project folder ("media/cue-N.wav").

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document/client_document.h"

namespace tavrosen::bench {

inline constexpr int kLargeShowItems = 5000;

inline nlohmann::json show_item(int n) {
    return {{"uuid", fmt::format("item-{}", n)},
            {"type", "audio"},
            {"displayName", fmt::format("Cue {}", n)},
            {"color", "#2E7D32"},
            {"mediaPath", fmt::format("media/cue-{}.wav", n)},
            {"duration", 30.0 + n % 200},
            {"volume", 0.8},
            {"playFade", 0.5},
            {"fadeOutDuration", 2.0},
            {"endBehavior", {{"action", "next"}}}};
}

inline nlohmann::json large_show() {
    nlohmann::json doc = core::default_empty_document();
    int n = 0;
    for (int g = 0; g < 50; ++g) {
        nlohmann::json group = {
            {"uuid", fmt::format("group-{}", g)}, {"type", "group"}, {"children", nlohmann::json::array()}};
        for (int c = 0; c < 10; ++c) group["children"].push_back(show_item(n++));
        doc["items"].push_back(std::move(group));
    }
    while (n < kLargeShowItems) doc["items"].push_back(show_item(n++));
    return doc;
}

}  // namespace tavrosen::bench
