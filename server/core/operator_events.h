#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrosen::core::events {

// The event objects ProjectState hands to its UI-state callback. Clients
// match their keys and texts, so each has this one home.

// {"type": "doc_patch", "op": "selection_changed", "itemUuid": uuid}
nlohmann::json selection_changed(const std::string& item_uuid);
// {"type": "doc_patch", "op": "show_mode_changed", "enabled": bool}
nlohmann::json show_mode_changed(bool enabled);
// {"type": "doc_patch", "op": "locale_changed", "locale": text}
nlohmann::json locale_changed(const std::string& locale);

// The messages of "sequence_target_invalid".
inline constexpr std::string_view kStartTargetUnavailable = "Start action target was unavailable or cyclic";
inline constexpr std::string_view kGroupEndTargetUnavailable = "Group end target was unavailable";
inline constexpr std::string_view kSequenceTargetUnavailable = "Sequence target was unavailable or cyclic";

// {"type": "playback_error", "code": "sequence_target_invalid", "message": message,
//  "item_uuid": item, "target_uuid": target}
nlohmann::json sequence_target_invalid(std::string_view message, const std::string& item_uuid,
                                       const std::string& target_uuid);
// {"type": "playback_error", "code": "decoder_read_failed", "item_uuid", "cue_id",
//  "playhead_seconds": number, "decoder_result": integer}
nlohmann::json decoder_read_failed(const std::string& item_uuid, const std::string& cue_id, double playhead_seconds,
                                   std::int32_t decoder_result);

}  // namespace tavrosen::core::events
