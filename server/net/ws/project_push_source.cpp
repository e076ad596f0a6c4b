/*
 * Answers the push loop's reads by asking the live ProjectState on each call and caching nothing,
 * so two calls within one tick can see different states; the list reads reduce the project's
 * records to their ids, in list order.
 */
#include "net/ws/project_push_source.h"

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

audio::CueId ProjectPushSource::preview_cue() const {
    return project_.current_preview_cue_id();
}

std::optional<std::uint64_t> ProjectPushSource::item_trigger_seq(const std::string& item_uuid) const {
    return project_.item_trigger_seq(item_uuid);
}

OperatorState ProjectPushSource::operator_state() const {
    OperatorState state;
    // Each field comes from its own call, so the result is not one atomic view: a change made in
    // between can show in the later fields only.
    state.next_item_uuid = project_.next_item_override();
    state.selected_item_uuid = project_.selected_item_uuid();
    state.show_mode = project_.show_mode();
    state.locale = project_.ui_locale();
    state.preview_item_uuid = project_.current_preview_item_uuid();
    return state;
}

}  // namespace tavrosen::net
