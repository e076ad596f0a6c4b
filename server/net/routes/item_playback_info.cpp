/*
 * Finds the label in two lookups, item uuid to cue id and then cue id to cue record, and falls
 * back to the last identifier it still holds when one finds nothing.
 */
#include "net/routes/item_playback_info.h"

#include <optional>

#include <fmt/format.h>

#include "core/project_state.h"

namespace tavrosen::net {

std::string item_playback_info(const std::string& item_uuid, const core::ProjectState& project) {
    const std::optional<audio::CueId> cue_id = project.item_to_cue_id(item_uuid);
    if (!cue_id) return fmt::format("? (uuid={})", item_uuid);
    const std::optional<core::CueMeta> cue = project.find_cue(*cue_id);
    if (!cue) return fmt::format("? ({})", cue_id->str());
    return fmt::format("{} ({}) ({})", cue->display_name, cue_id->str(), cue->file_path.string());
}

}  // namespace tavrosen::net
