// Operator state: the armed next item, the selection, show mode and the UI
// locale, kept by OperatorState under the state mutex beside the document
// its arm must name. Each setter decides there, copies its callback there
// and announces the change after releasing the mutex.
#include "core/operator_events.h"
#include "core/project_state.h"

namespace tavrosen::core {

using nlohmann::json;

// ---------------------------------------------------------------------------
// The armed next item

std::string ProjectState::next_item_override() const {
    ReadingHold lock(state_mutex_);
    return operator_.arm();
}

// The index answers for the walk of for_each_item: the arm is read by GO
// and by every copy of the summary, which should not walk the show.
bool ProjectState::item_exists_locked(const std::string& item_uuid) const {
    // An empty uuid stands for no item, so it fails here whatever the index holds.
    return !item_uuid.empty() && item_uuids_.contains(item_uuid);
}

// Hands OperatorState the existence check as a lambda. It reads the uuid index, so the caller must
// hold the state mutex until this returns.
std::string ProjectState::armed_item_locked() const {
    return operator_.armed([this](const std::string& uuid) { return item_exists_locked(uuid); });
}

// Drops an arm whose item has left the document. The test and the callback copy share one
// exclusive hold, so no other thread can arm an item between them; when nothing was dropped,
// neither the hints nor the clients are touched.
void ProjectState::disarm_if_gone() {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (!operator_.disarm_if_gone([this](const std::string& uuid) { return item_exists_locked(uuid); }))
            return;
        announce = next_item_broadcaster_;
    }
    // Called with the state mutex released, because it locks decoder_hints_mutex_ first and the
    // state mutex beneath it; the reverse order could deadlock with another refresh.
    refresh_decoder_hints();
    call_announcer(announce, std::string());
}

// Collects the items that may start next, maps them to their cues and passes the engine the whole
// list. Targets are resolved before the state mutex is taken; the arm and the cue bindings are
// then read under one hold, so they match each other.
void ProjectState::refresh_decoder_hints() {
    std::lock_guard hints(decoder_hints_mutex_);
    std::vector<std::string> next;
    for (const SequencedItem& record : show_.records()) {
        // A window alone is enough: a record with an empty end_action and cross_fade_sec 2.0
        // counts, while one with the action "loop" and both windows at 0 is skipped.
        const bool leads_on = record.end_action == "next" || record.end_action == "goto-item" ||
                              record.end_action == "goto-index" || record.cross_fade_sec > 0.0 ||
                              record.start_next_sec > 0.0;
        if (!leads_on) continue;
        std::string target = resolve_window_target(record.item_uuid).uuid;
        // An item that leads back to itself is left out. Duplicates are kept: two records with the
        // same target add it twice.
        if (!target.empty() && target != record.item_uuid) next.push_back(std::move(target));
    }
    std::vector<audio::CueId> cues;
    {
        ReadingHold lock(state_mutex_);
        // The arm joins the list even when nothing plays. Without an arm this adds an empty uuid,
        // looked up below like the others; a uuid with no bound cue adds no hint.
        next.push_back(armed_item_locked());
        for (const std::string& uuid : next)
            if (auto binding = item_cue_ids_.find(uuid); binding != item_cue_ids_.end()) cues.push_back(binding->second);
    }
    engine_.set_decoder_hints(cues);
}

void ProjectState::announce_fresh_operator_state(bool was_armed, bool was_selected) {
    NextItemBroadcaster arm_announce;
    UiStateBroadcaster selection_announce;
    {
        std::lock_guard lock(state_mutex_);
        // The flag alone is not enough: if an item has been armed again since the reset,
        // announcing "" now would tell clients that nothing is armed. The selection follows the
        // same rule.
        if (was_armed && operator_.arm().empty()) arm_announce = next_item_broadcaster_;
        if (was_selected && operator_.selection().empty()) selection_announce = ui_state_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(arm_announce, std::string());
    call_announcer(selection_announce, events::selection_changed(std::string()));
}

bool ProjectState::set_next_item_override(const std::string& item_uuid, bool manual) {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        const auto change = operator_.set_arm(item_uuid, manual,
                                              [this](const std::string& uuid) { return item_exists_locked(uuid); });
        // Neither exit refreshes the hints or announces. Arming what is already armed still counts
        // as success for the caller.
        if (change == OperatorState::Change::Refused) return false;
        if (change == OperatorState::Change::Unchanged) return true;
        announce = next_item_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(announce, item_uuid);
    return true;
}

// Compares and clears under one hold, so an item armed by another thread in the meantime is not
// lost. False means the arm was left as it was.
bool ProjectState::clear_next_item_if(const std::string& item_uuid, bool only_automatic) {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (!operator_.disarm_if(item_uuid, only_automatic)) return false;
        announce = next_item_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(announce, std::string());
    return true;
}

// ---------------------------------------------------------------------------
// Selection

std::string ProjectState::selected_item_uuid() const {
    ReadingHold lock(state_mutex_);
    return operator_.selection();
}

ProjectState::SelectionChange ProjectState::set_selected_item(const std::string& item_uuid) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        const SelectionChange change = operator_.select(item_uuid);
        if (change != SelectionChange::Changed) return change;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::selection_changed(item_uuid));
    return SelectionChange::Changed;
}

std::string ProjectState::step_selection(std::int32_t delta, const std::vector<std::string>& anchors) {
    std::string result;
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        // The list is read under the same hold that stores the result, so the step is worked out
        // on the show's current items.
        const std::vector<std::string> list = flat_item_uuids_locked();
        if (list.empty()) return {};
        result = operator_.stepped_selection(delta, anchors, list);
        // The caller gets the resulting uuid even when nothing was stored; only the announcement
        // is left out.
        if (!operator_.store_selection(result)) return result;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::selection_changed(result));
    return result;
}

// ---------------------------------------------------------------------------
// Show mode and locale

bool ProjectState::show_mode() const {
    ReadingHold lock(state_mutex_);
    return operator_.show_mode();
}

void ProjectState::set_show_mode(bool enabled) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        // Setting the mode it already has ends here, without an announcement.
        if (!operator_.set_show_mode(enabled)) return;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::show_mode_changed(enabled));
}

bool ProjectState::toggle_show_mode() {
    UiStateBroadcaster announce;
    bool enabled = false;
    {
        std::lock_guard lock(state_mutex_);
        // The new value is carried out of the block, so the event and the return value both tell
        // what this call stored, even if another thread toggles again before the announcement.
        enabled = operator_.toggle_show_mode();
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::show_mode_changed(enabled));
    return enabled;
}

std::string ProjectState::ui_locale() const {
    ReadingHold lock(state_mutex_);
    return operator_.locale();
}

bool ProjectState::set_ui_locale(const std::string& locale) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        const auto change = operator_.set_locale(locale);
        if (change == OperatorState::Change::Refused) return false;
        if (change == OperatorState::Change::Unchanged) return true;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::locale_changed(locale));
    return true;
}

void ProjectState::notify_ui_state(const json& event) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, event);
}

}  // namespace tavrosen::core
