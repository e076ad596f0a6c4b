/*
 * Turns loosely typed JSON items into the values the audio engine takes, with a fallback where a
 * field is missing or of the wrong type. start_point_of builds on number_at, and
 * prime_at_start_point applies its result to a loaded cue. No state is kept between calls.
 */
#include "core/document/project_document_detail.h"

#include <algorithm>
#include <cmath>

#include "core/document/client_document.h"
#include "core/document/json_read.h"

namespace tavrosen::core::detail {

using nlohmann::json;

audio::LTCFrameRate ltc_rate_of(int code) {
    return (code >= 0 && code <= 3) ? static_cast<audio::LTCFrameRate>(code) : audio::LTCFrameRate::Fps30;
}

std::optional<double> number_at(const json& item, std::string_view key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

bool is_one_shot(const json& item, const std::string& uuid, const json& document) {
    if (item.is_object()) {
        if (auto it = item.find("oneShot"); it != item.end() && it->is_object()) return true;
    }
    // An entry without an "itemUuid" reads as "", so an empty uuid would match it.
    if (uuid.empty() || !document.is_object()) return false;
    auto cart = document.find("cartItems");
    if (cart == document.end() || !cart->is_array()) return false;
    for (const json& entry : *cart)
        if (entry.is_object() && json_get_or(entry, "itemUuid", "") == uuid) return true;
    return false;
}

float volume_to_db(double linear) {
    // The floor keeps zero and negatives out of log10; 1.0 gives 0 dB, 0.5 about -6, and just
    // above the floor about -80.
    return linear <= 0.0001 ? -120.0f : static_cast<float>(20.0 * std::log10(linear));
}

StartPoint start_point_of(const json& item) {
    StartPoint at;
    // A negative point counts as 0, like an absent one.
    at.in_point = std::max(number_at(item, "inPoint").value_or(0.0), 0.0);
    at.out_point = std::max(number_at(item, "outPoint").value_or(0.0), 0.0);
    if (!item.is_object()) return at;
    auto behaviour = item.find("endBehavior");
    if (behaviour == item.end() || !behaviour->is_object()) return at;
    if (auto action = behaviour->find("action"); action != behaviour->end() && action->is_string())
        at.loop = action->get_ref<const std::string&>() == "loop";
    return at;
}

void prime_at_start_point(audio::PlaybackItem& cue, const StartPoint& at, double preroll_sec) {
    // Out point and loop come before prime, since setting either discards what the cue has read
    // ahead.
    cue.set_out_point_seconds(at.out_point);
    if (at.loop) cue.set_loop(true, at.in_point);
    if (cue.prime(preroll_sec, at.in_point)) cue.close_when_idle();
}

}  // namespace tavrosen::core::detail
