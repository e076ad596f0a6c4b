#include "core/project_state.h"

#include <utility>

#include "audio/audio_engine.h"

namespace tavrosen::core {

ProjectState::ProjectState(audio::AudioEngine& engine) : engine_(engine) {}

ProjectState::~ProjectState() = default;

void ProjectState::set_external_action_handler(ExternalActionHandler handler) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    external_action_handler_ = std::move(handler);
}

void ProjectState::set_next_item_broadcaster(NextItemBroadcaster broadcaster) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    next_item_broadcaster_ = std::move(broadcaster);
}

void ProjectState::set_ui_state_broadcaster(UiStateBroadcaster broadcaster) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ui_state_broadcaster_ = std::move(broadcaster);
}

}  // namespace tavrosen::core
