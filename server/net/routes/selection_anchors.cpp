/*
 * Walks the project's cues in list order, keeps those the engine holds in a state other than
 * Stopped, and maps each to the uuid of its item.
 */
#include "net/routes/selection_anchors.h"

#include <memory>
#include <optional>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"

namespace tavrosen::net {

std::vector<std::string> selection_anchors(const audio::AudioEngine& engine, const core::ProjectState& project) {
    std::vector<std::string> anchors;
    if (!project.selected_item_uuid().empty()) return anchors;
    for (const core::CueMeta& cue : project.list_cues()) {
        const std::shared_ptr<audio::PlaybackItem> item = engine.find_cue(cue.id);
        if (!item || item->stats().state == audio::TransportState::Stopped) continue;
        // A live cue with no item is passed over, so there may be fewer anchors than active cues.
        if (std::optional<std::string> uuid = project.cue_to_item_uuid(cue.id)) anchors.push_back(std::move(*uuid));
    }
    return anchors;
}

}  // namespace tavrosen::net
