/*
 * Adapts a ProjectState to the read-only PushSource interface, so that the push loop needs no
 * knowledge of the project's own type.
 */
#pragma once

#include "net/ws/push_loop.h"

namespace tavrosen::core {
class ProjectState;
}

namespace tavrosen::net {

// The push loop's reads of the live project state.
class ProjectPushSource final : public PushSource {
public:
    explicit ProjectPushSource(const core::ProjectState& project) : project_(project) {}

    std::vector<audio::CueId> project_cues() const override;
    audio::CueId preview_cue() const override;
    std::vector<audio::MixerChannelId> mixer_channels() const override;
    std::optional<std::string> cue_item(const audio::CueId& cue) const override;
    std::optional<std::uint64_t> item_trigger_seq(const std::string& item_uuid) const override;
    OperatorState operator_state() const override;

private:
    // Not owned: the project state must outlive this object and the loop that reads through it.
    const core::ProjectState& project_;
};

}  // namespace tavrosen::net
