// Operator state: the armed next item, the selection, show mode and the UI
// locale, kept in ShowData beside the document its arm must name. Each
// setter decides in one hold of the state mutex and announces the change
// after letting it go.
#include "audio/engine/audio_engine.h"
#include "core/operator_events.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

// ---------------------------------------------------------------------------
// The armed next item

std::string ShowControl::next_item_override() const { return data_.read().operator_state().arm(); }

// Clears the arm when the document no longer holds its item. The existence check runs inside the
// write hold, so the document cannot change between the check and the disarm.
void ShowControl::disarm_if_gone() {
    {
        ShowData::Writing show = data_.write();
        if (!show.operator_state().disarm_if_gone([&](const std::string& uuid) { return show.item_exists(uuid); }))
            return;
    }
    refresh_decoder_hints();
    call_announcer(callbacks()->next_item, std::string());
}

// Tells the engine which cues may start next: the follow targets of the items now running, plus
// the armed item. The hints mutex is held from gathering to handing over, so of two concurrent
// refreshes the later one also works from the later state. It is taken before the state mutex, so
// callers must have let that one go.
void ShowControl::refresh_decoder_hints() {
    std::lock_guard hints(decoder_hints_mutex_);
    std::vector<std::string> next;
    for (const SequencedItem& record : show_.records()) {
        // A crossfade or a Start Next marker brings in a follower even when the end action names
        // none.
        const bool leads_on = record.end_action == "next" || record.end_action == "goto-item" ||
                              record.end_action == "goto-index" || record.cross_fade_sec > 0.0 ||
                              record.start_next_sec > 0.0;
        if (!leads_on) continue;
        // Takes its own read of the state on each pass, which is why this loop runs outside the
        // hold below.
        std::string target = resolve_window_target(record.item_uuid).uuid;
        if (!target.empty() && target != record.item_uuid) next.push_back(std::move(target));
    }
    std::vector<audio::CueId> cues;
    {
        const ShowData::Reading show = data_.read();
        // The armed item may already be in the list. With A playing on "next" and B armed, A
        // resolves to B and B is added again here, so B's cue is passed twice.
        next.push_back(show.armed_item());
        for (const std::string& uuid : next)
            if (auto binding = show.bindings().find(uuid); binding != show.bindings().end())
                cues.push_back(binding->second);
    }
    engine_.set_decoder_hints(cues);
}

// Announces only what a reset really cleared: set before and empty now. An arm or selection made
// again since then is left to the setter that made it.
void ShowControl::announce_fresh_operator_state(const ShowData::OperatorReset& before) {
    bool announce_arm = false;
    bool announce_selection = false;
    {
        const ShowData::Reading show = data_.read();
        announce_arm = before.was_armed && show.operator_state().arm().empty();
        announce_selection = before.was_selected && show.operator_state().selection().empty();
    }
    refresh_decoder_hints();
    // One snapshot serves both calls, so they reach the same set of callbacks.
    const std::shared_ptr<const Callbacks> announce = callbacks();
    if (announce_arm) call_announcer(announce->next_item, std::string());
    if (announce_selection) call_announcer(announce->ui_state, events::selection_changed(std::string()));
}

// True means the item is armed as asked, even if nothing changed; false means the arm was refused.
// An unchanged arm causes neither a hint refresh nor an announcement.
bool ShowControl::set_next_item_override(const std::string& item_uuid, bool manual) {
    {
        ShowData::Writing show = data_.write();
        const auto change = show.operator_state().set_arm(
            item_uuid, manual, [&](const std::string& uuid) { return show.item_exists(uuid); });
        if (change == OperatorState::Change::Refused) return false;
        if (change == OperatorState::Change::Unchanged) return true;
    }
    refresh_decoder_hints();
    call_announcer(callbacks()->next_item, item_uuid);
    return true;
}

bool ShowControl::clear_next_item_if(const std::string& item_uuid, bool only_automatic) {
    // The temporary write hold ends with this condition, before the refresh reads the state again.
    if (!data_.write().operator_state().disarm_if(item_uuid, only_automatic)) return false;
    refresh_decoder_hints();
    call_announcer(callbacks()->next_item, std::string());
    return true;
}

// ---------------------------------------------------------------------------
// Selection

std::string ShowControl::selected_item_uuid() const { return data_.read().operator_state().selection(); }

ShowControl::SelectionChange ShowControl::set_selected_item(const std::string& item_uuid) {
    const SelectionChange change = data_.write().operator_state().select(item_uuid);
    if (change != SelectionChange::Changed) return change;
    call_announcer(callbacks()->ui_state, events::selection_changed(item_uuid));
    return SelectionChange::Changed;
}

// List, step and store share one hold, so the step starts from the current selection and lands in
// the current document. An empty list leaves the stored selection as it was.
std::string ShowControl::step_selection(std::int32_t delta, const std::vector<std::string>& anchors) {
    std::string result;
    {
        ShowData::Writing show = data_.write();
        const std::vector<std::string> list = flat_item_uuids(show.document());
        if (list.empty()) return {};
        result = show.operator_state().stepped_selection(delta, anchors, list);
        // The result is returned even when the selection did not move; only the announcement is
        // skipped.
        if (!show.operator_state().store_selection(result)) return result;
    }
    call_announcer(callbacks()->ui_state, events::selection_changed(result));
    return result;
}

// ---------------------------------------------------------------------------
// Show mode and locale

bool ShowControl::show_mode() const { return data_.read().operator_state().show_mode(); }

void ShowControl::set_show_mode(bool enabled) {
    if (!data_.write().operator_state().set_show_mode(enabled)) return;
    call_announcer(callbacks()->ui_state, events::show_mode_changed(enabled));
}

bool ShowControl::toggle_show_mode() {
    // Flipping within one hold makes two simultaneous toggles both count, which a read followed by
    // set_show_mode would not.
    const bool enabled = data_.write().operator_state().toggle_show_mode();
    call_announcer(callbacks()->ui_state, events::show_mode_changed(enabled));
    return enabled;
}

std::string ShowControl::ui_locale() const { return data_.read().operator_state().locale(); }

// Returns false only for a refused locale; setting the current one again succeeds silently.
bool ShowControl::set_ui_locale(const std::string& locale) {
    const auto change = data_.write().operator_state().set_locale(locale);
    if (change == OperatorState::Change::Refused) return false;
    if (change == OperatorState::Change::Unchanged) return true;
    call_announcer(callbacks()->ui_state, events::locale_changed(locale));
    return true;
}

void ShowControl::notify_ui_state(const json& event) { call_announcer(callbacks()->ui_state, event); }

}  // namespace tavrosen::core
