#include "net/project_push_source.h"

#include "core/project_state.h"

namespace tavrosen::net {

// Not yet: the project state has no runtime read-outs (cue model list,
// bindings, trigger sequence, preview, operator state); until it does, the
// loop sees an empty show with the initial operator state.

std::vector<audio::CueId> ProjectPushSource::project_cues() const {
    return {};
}

audio::CueId ProjectPushSource::preview_cue() const {
    return {};
}

std::vector<audio::MixerChannelId> ProjectPushSource::mixer_channels() const {
    return {};
}

std::optional<std::string> ProjectPushSource::cue_item(const audio::CueId&) const {
    return std::nullopt;
}

std::optional<std::uint64_t> ProjectPushSource::item_trigger_seq(const std::string&) const {
    return std::nullopt;
}

OperatorState ProjectPushSource::operator_state() const {
    return {};
}

}  // namespace tavrosen::net
