#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "core/document/cue_timing.h"
#include "core/show/playback_records.h"

namespace tavrosen::core {

// A start or end behaviour of an item: its "action", "targetUuid" and the
// integer elements of "targetIndex".
struct ItemBehaviour {
    std::string action;
    std::string target_uuid;
    std::vector<int> target_index;
};

// What one start of an audio item reads from its document object. Times in
// seconds of the media file.
struct ItemPlayback {
    bool one_shot = false;  // "oneShot" is an object: never clears the arm
    double in_point = 0.0;
    double out_point = 0.0;  // 0: none
    double fade_out = 1.0;   // "fadeOutDuration": stops the other cues
    double cross_fade = 0.0;
    double stop_fade = 0.0;
    bool start_next_enabled = false;
    double start_next_time = 0.0;
    bool start_next_fade_out = false;
    std::string duck_mode = "stop-all";
    float duck_level = 0.2f;     // as stored; clamped to 0..1 where it is used
    double duck_fade_in = 0.25;  // clamped to 0..10
    double duck_fade_out = 1.0;  // clamped to 0..10
    std::string device_override;
    ItemBehaviour start;
    ItemBehaviour end;
    std::vector<ScheduledCustomAction> custom_actions;
};

// Reads an item's playback properties, every missing key at its default. The
// plain numbers and flags fall back to their default when null or of another
// type; "mode", "duckLevel", "action", "targetUuid" and a custom action's
// "timePoint" present with another type raise the JSON library's type error.
// A value that is not an object reads as all defaults.
ItemPlayback read_item_playback(const nlohmann::json& item);

}  // namespace tavrosen::core
