/*
 * Builds event objects as plain JSON values; it keeps no state and sends nothing. A doc_patch
 * event names its change in "op", a playback_error event names its fault in "code".
 */
#include "core/operator_events.h"

namespace tavrosen::core::events {

using nlohmann::json;

json selection_changed(const std::string& item_uuid) {
    // The library makes an object of a braced list only when each element is a pair starting with
    // a string; otherwise the result is an array.
    return {{"type", "doc_patch"}, {"op", "selection_changed"}, {"itemUuid", item_uuid}};
}

json show_mode_changed(bool enabled) {
    return {{"type", "doc_patch"}, {"op", "show_mode_changed"}, {"enabled", enabled}};
}

json locale_changed(const std::string& locale) {
    return {{"type", "doc_patch"}, {"op", "locale_changed"}, {"locale", locale}};
}

json sequence_target_invalid(std::string_view message, const std::string& item_uuid, const std::string& target_uuid) {
    // The key here is "item_uuid", not the "itemUuid" of selection_changed; clients match both
    // spellings as they stand.
    return {{"type", "playback_error"},
            {"code", "sequence_target_invalid"},
            {"message", message},
            {"item_uuid", item_uuid},
            {"target_uuid", target_uuid}};
}

json decoder_read_failed(const std::string& item_uuid, const std::string& cue_id, double playhead_seconds,
                         std::int32_t decoder_result) {
    return {{"type", "playback_error"},
            {"code", "decoder_read_failed"},
            {"item_uuid", item_uuid},
            {"cue_id", cue_id},
            {"playhead_seconds", playhead_seconds},
            {"decoder_result", decoder_result}};
}

}  // namespace tavrosen::core::events
