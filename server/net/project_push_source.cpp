#include "net/project_push_source.h"

#include "core/project_state.h"

namespace tavrosen::net {

std::vector<audio::CueId> ProjectPushSource::project_cues() const {
    std::vector<audio::CueId> out;
    for (auto& cue : project_.list_cues()) out.push_back(std::move(cue.id));
    return out;
}

std::vector<audio::MixerChannelId> ProjectPushSource::mixer_channels() const {
    std::vector<audio::MixerChannelId> out;
    for (auto& mixer : project_.list_mixer_channels()) out.push_back(std::move(mixer.id));
    return out;
}

std::optional<std::string> ProjectPushSource::cue_item(const audio::CueId& cue) const {
    return project_.cue_to_item_uuid(cue);
}

// Not yet: the project state keeps no trigger sequence, preview or operator
// state; until it does, the loop sees none and the initial operator state.

audio::CueId ProjectPushSource::preview_cue() const {
    return {};
}

std::optional<std::uint64_t> ProjectPushSource::item_trigger_seq(const std::string&) const {
    return std::nullopt;
}

OperatorState ProjectPushSource::operator_state() const {
    return {};
}

}  // namespace tavrosen::net
