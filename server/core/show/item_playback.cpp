/*
 * Turns the JSON object of an item into a plain ItemPlayback, so that its users need no JSON
 * lookups for these properties. Nested objects are fetched through object_member, where a missing
 * key and a value of another type look the same, and each such part then keeps its defaults.
 */
#include "core/show/item_playback.h"

#include <algorithm>
#include <cmath>

#include "core/document/item_place.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Ten seconds is the longest duck ramp.
constexpr double kMaxDuckFadeSec = 10.0;

// The pointer leads into the item itself, so it is valid only while the item lives and is not
// changed.
const json* object_member(const json& item, const char* key) {
    auto it = item.find(key);
    return (it != item.end() && it->is_object()) ? &*it : nullptr;
}

ItemBehaviour read_behaviour(const json* behaviour) {
    ItemBehaviour out;
    if (behaviour == nullptr) return out;
    out.action = keyed_string(*behaviour, "action");
    out.target_uuid = keyed_string(*behaviour, "targetUuid");
    if (auto index = behaviour->find("targetIndex"); index != behaviour->end()) out.target_index = index_path_of(*index);
    return out;
}

}  // namespace

ItemPlayback read_item_playback(const json& item) {
    ItemPlayback p;
    if (!item.is_object()) return p;
    // Only the presence of an object counts: an empty one makes the item one-shot, while a plain
    // true does not.
    p.one_shot = object_member(item, "oneShot") != nullptr;
    p.in_point = json_get_or(item, "inPoint", 0.0);
    p.out_point = json_get_or(item, "outPoint", 0.0);
    p.fade_out = json_get_or(item, "fadeOutDuration", 1.0);
    p.cross_fade = json_get_or(item, "crossFade", 0.0);
    p.stop_fade = json_get_or(item, "stopFade", 0.0);
    p.start_next_enabled = json_get_or(item, "startNextEnabled", false);
    p.start_next_time = json_get_or(item, "startNextTime", 0.0);
    p.start_next_fade_out = json_get_or(item, "startNextFadeOut", false);
    if (const json* ducking = object_member(item, "duckingBehavior")) {
        // Without this test a missing mode would overwrite the "stop-all" that the struct starts
        // with.
        if (ducking->contains("mode")) p.duck_mode = keyed_string(*ducking, "mode");
        p.duck_level = keyed_number<float>(*ducking, "duckLevel", 0.2f);
        // Keeps the fade within 0 to 10 seconds: a stored 25 becomes 10 and a stored -1 becomes 0.
        p.duck_fade_in = std::clamp(json_get_or(*ducking, "duckFadeIn", 0.25), 0.0, kMaxDuckFadeSec);
        p.duck_fade_out = std::clamp(json_get_or(*ducking, "duckFadeOut", 1.0), 0.0, kMaxDuckFadeSec);
    }
    p.device_override = json_get_or(item, "deviceOverride", "");
    p.start = read_behaviour(object_member(item, "startBehavior"));
    p.end = read_behaviour(object_member(item, "endBehavior"));
    // Entries keep their document order and are not sorted by time. One that is not an object or
    // has no "action" is skipped without affecting the rest.
    if (auto actions = item.find("customActions"); actions != item.end() && actions->is_array()) {
        for (const json& entry : *actions) {
            if (!entry.is_object()) continue;
            auto action = entry.find("action");
            if (action == entry.end()) continue;
            ScheduledCustomAction scheduled;
            scheduled.time_point_sec = keyed_number<double>(entry, "timePoint", 0.0);
            // The action is passed on as found, without a check of its type or content here.
            scheduled.action = *action;
            p.custom_actions.push_back(std::move(scheduled));
        }
    }
    return p;
}

}  // namespace tavrosen::core
