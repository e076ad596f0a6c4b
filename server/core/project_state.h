#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// Hands an "http-request" custom action to whoever performs it.
using ExternalActionHandler = std::function<void(const nlohmann::json&)>;
// The newly armed next item's uuid, or "" when the arming was cleared.
using NextItemBroadcaster = std::function<void(const std::string&)>;
// An event object passed on unchanged to the clients.
using UiStateBroadcaster = std::function<void(const nlohmann::json&)>;

// The live project over one engine: the document side and the runtime side.
class ProjectState {
public:
    explicit ProjectState(audio::AudioEngine& engine);
    ~ProjectState();

    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;

    // Each replaces its slot under the state mutex; an empty callback clears it.
    void set_external_action_handler(ExternalActionHandler handler);
    void set_next_item_broadcaster(NextItemBroadcaster broadcaster);
    void set_ui_state_broadcaster(UiStateBroadcaster broadcaster);

private:
    audio::AudioEngine& engine_;
    mutable std::mutex state_mutex_;
    ExternalActionHandler external_action_handler_;
    NextItemBroadcaster next_item_broadcaster_;
    UiStateBroadcaster ui_state_broadcaster_;
};

}  // namespace tavrosen::core
