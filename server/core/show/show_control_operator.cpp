// Operator state: the armed next item, the selection, show mode and the UI
// locale, kept by OperatorState under the state mutex beside the document
// its arm must name (the mutex is the document's, reached through
// ShowDocument). Each setter decides there, copies its callback there
// and announces the change after releasing the mutex.
#include "audio/engine/audio_engine.h"
#include "core/operator_events.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

// ---------------------------------------------------------------------------
// The armed next item

std::string ShowControl::next_item_override() const {
    ReadingHold lock(state_mutex_);
    return operator_.arm();
}

std::string ShowControl::armed_item_locked() const {
    return operator_.armed([this](const std::string& uuid) { return document_.item_exists_locked(uuid); });
}

void ShowControl::disarm_if_gone() {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (!operator_.disarm_if_gone([this](const std::string& uuid) { return document_.item_exists_locked(uuid); }))
            return;
        announce = next_item_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(announce, std::string());
}

void ShowControl::refresh_decoder_hints() {
    std::lock_guard hints(decoder_hints_mutex_);
    std::vector<std::string> next;
    for (const SequencedItem& record : show_.records()) {
        const bool leads_on = record.end_action == "next" || record.end_action == "goto-item" ||
                              record.end_action == "goto-index" || record.cross_fade_sec > 0.0 ||
                              record.start_next_sec > 0.0;
        if (!leads_on) continue;
        std::string target = resolve_window_target(record.item_uuid).uuid;
        if (!target.empty() && target != record.item_uuid) next.push_back(std::move(target));
    }
    std::vector<audio::CueId> cues;
    {
        ReadingHold lock(state_mutex_);
        next.push_back(armed_item_locked());
        for (const std::string& uuid : next)
            if (auto binding = document_.bindings_locked().find(uuid); binding != document_.bindings_locked().end()) cues.push_back(binding->second);
    }
    engine_.set_decoder_hints(cues);
}

ShowControl::OperatorReset ShowControl::reset_operator_locked() {
    OperatorReset before{!operator_.arm().empty(), !operator_.selection().empty()};
    operator_.disarm();
    operator_.clear_selection();
    item_trigger_seqs_.clear();
    return before;
}

void ShowControl::announce_fresh_operator_state(const OperatorReset& before) {
    NextItemBroadcaster arm_announce;
    UiStateBroadcaster selection_announce;
    {
        std::lock_guard lock(state_mutex_);
        if (before.was_armed && operator_.arm().empty()) arm_announce = next_item_broadcaster_;
        if (before.was_selected && operator_.selection().empty()) selection_announce = ui_state_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(arm_announce, std::string());
    call_announcer(selection_announce, events::selection_changed(std::string()));
}

bool ShowControl::set_next_item_override(const std::string& item_uuid, bool manual) {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        const auto change = operator_.set_arm(item_uuid, manual,
                                              [this](const std::string& uuid) { return document_.item_exists_locked(uuid); });
        if (change == OperatorState::Change::Refused) return false;
        if (change == OperatorState::Change::Unchanged) return true;
        announce = next_item_broadcaster_;
    }
    refresh_decoder_hints();
    call_announcer(announce, item_uuid);
    return true;
}

bool ShowControl::clear_next_item_if(const std::string& item_uuid, bool only_automatic) {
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

std::string ShowControl::selected_item_uuid() const {
    ReadingHold lock(state_mutex_);
    return operator_.selection();
}

ShowControl::SelectionChange ShowControl::set_selected_item(const std::string& item_uuid) {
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

std::string ShowControl::step_selection(std::int32_t delta, const std::vector<std::string>& anchors) {
    std::string result;
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        const std::vector<std::string> list = document_.flat_item_uuids_locked();
        if (list.empty()) return {};
        result = operator_.stepped_selection(delta, anchors, list);
        if (!operator_.store_selection(result)) return result;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::selection_changed(result));
    return result;
}

// ---------------------------------------------------------------------------
// Show mode and locale

bool ShowControl::show_mode() const {
    ReadingHold lock(state_mutex_);
    return operator_.show_mode();
}

void ShowControl::set_show_mode(bool enabled) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (!operator_.set_show_mode(enabled)) return;
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::show_mode_changed(enabled));
}

bool ShowControl::toggle_show_mode() {
    UiStateBroadcaster announce;
    bool enabled = false;
    {
        std::lock_guard lock(state_mutex_);
        enabled = operator_.toggle_show_mode();
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, events::show_mode_changed(enabled));
    return enabled;
}

std::string ShowControl::ui_locale() const {
    ReadingHold lock(state_mutex_);
    return operator_.locale();
}

bool ShowControl::set_ui_locale(const std::string& locale) {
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

void ShowControl::notify_ui_state(const json& event) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        announce = ui_state_broadcaster_;
    }
    call_announcer(announce, event);
}

}  // namespace tavrosen::core
