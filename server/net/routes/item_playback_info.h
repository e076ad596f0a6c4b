#pragma once

#include <string>

namespace tavrosen::core {
class ProjectState;
}

namespace tavrosen::net {

// The label of an item in Playback log lines: "<name> (<cue id>) (<file>)"
// from the server cue model, "? (<cue id>)" when the cue has no record
// there, "? (uuid=<uuid>)" when the item has no engine cue.
std::string item_playback_info(const std::string& item_uuid, const core::ProjectState& project);

}  // namespace tavrosen::net
