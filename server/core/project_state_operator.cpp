// Operator state: the armed next item, the selection, show mode and the UI
// locale, each announced through a callback. Every setter compares and
// stores under the state mutex, copies its callback there and calls it after
// releasing the mutex.
#include <cstddef>
#include <string_view>

#include "core/json_read.h"
#include "core/operator_events.h"
#include "core/project_state.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Text a client can show: no C0 control character, no DEL and no C1
// control character (U+0080 to U+009F, which UTF-8 writes as 0xC2 0x80-0x9F).
bool printable(std::string_view text) {
    // The scan goes byte by byte: 0xC2 0x85 is refused, while 0xC3 0xA9 passes because only the
    // lead byte 0xC2 can start a C1 character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and be
        // refused as below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // After the last byte a 0 stands in, which keeps the read inside the view and lies outside
        // the C1 range.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The armed next item

std::string ProjectState::next_item_override() const {
    // This is the uuid as stored, even if its item has since left the document; armed_item_locked
    // checks that.
    std::lock_guard lock(state_mutex_);
    return next_item_uuid_;
}

// The caller holds the state mutex. An item without a uuid would match an empty string, so callers
// rule that out first.
bool ProjectState::item_exists_locked(const std::string& item_uuid) const {
    bool found = false;
    for_each_item(doc_, [&](const json& item, const std::string&) {
        // Plain assignment is enough, because the walk stops at the first match and no later item
        // can overwrite it.
        found = json_get_or(item, "uuid", "") == item_uuid;
        return !found;
    });
    return found;
}

// A uuid whose item is gone reads as nothing armed but stays stored; disarm_if_gone is what clears
// and announces it.
std::string ProjectState::armed_item_locked() const {
    if (next_item_uuid_.empty() || !item_exists_locked(next_item_uuid_)) return {};
    return next_item_uuid_;
}

void ProjectState::disarm_if_gone() {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (next_item_uuid_.empty() || item_exists_locked(next_item_uuid_)) return;
        next_item_uuid_.clear();
        next_item_manual_ = false;
        announce = next_item_broadcaster_;
    }
    // An empty uuid tells the listener that nothing is armed.
    if (announce) announce(std::string());
}

// False means refused: too long, or not in the document. An empty uuid disarms, and arming the
// same item again succeeds.
bool ProjectState::set_next_item_override(const std::string& item_uuid, bool manual) {
    if (item_uuid.size() > kMaxItemUuidBytes) return false;
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (!item_uuid.empty() && !item_exists_locked(item_uuid)) return false;
        // Compared before the store, yet the manual flag is written either way: arming an
        // automatically armed item by hand makes it manual without a second announcement.
        const bool unchanged = next_item_uuid_ == item_uuid;
        next_item_uuid_ = item_uuid;
        next_item_manual_ = !item_uuid.empty() && manual;
        if (unchanged) return true;
        announce = next_item_broadcaster_;
    }
    if (announce) announce(item_uuid);
    return true;
}

// Test and clear share one lock, so an item armed in the meantime is not cleared by a caller that
// still means the earlier one.
bool ProjectState::clear_next_item_if(const std::string& item_uuid, bool only_automatic) {
    NextItemBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (item_uuid.empty() || next_item_uuid_ != item_uuid) return false;
        // An operator's own choice survives a caller that may only take back automatic arming.
        if (only_automatic && next_item_manual_) return false;
        next_item_uuid_.clear();
        next_item_manual_ = false;
        announce = next_item_broadcaster_;
    }
    if (announce) announce(std::string());
    return true;
}

// ---------------------------------------------------------------------------
// Selection

std::string ProjectState::selected_item_uuid() const {
    std::lock_guard lock(state_mutex_);
    return selection_uuid_;
}

// Only the length is checked, not whether the document has the item; an empty uuid clears the
// selection.
ProjectState::SelectionChange ProjectState::set_selected_item(const std::string& item_uuid) {
    if (item_uuid.size() > kMaxItemUuidBytes) return SelectionChange::TooLong;
    return store_selection(item_uuid) ? SelectionChange::Changed : SelectionChange::Unchanged;
}

bool ProjectState::store_selection(const std::string& item_uuid) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (selection_uuid_ == item_uuid) return false;
        selection_uuid_ = item_uuid;
        announce = ui_state_broadcaster_;
    }
    if (announce) announce(events::selection_changed(item_uuid));
    return true;
}

// With no items the selection is left as it is and an empty string comes back.
std::string ProjectState::step_selection(std::int32_t delta, const std::vector<std::string>& anchors) {
    std::string result;
    {
        std::lock_guard lock(state_mutex_);
        const std::vector<std::string> list = flat_item_uuids_locked();
        if (list.empty()) return {};
        // The position is signed so that -1 can mean not in the list.
        const auto position = [&](const std::string& uuid) -> std::ptrdiff_t {
            auto it = std::find(list.begin(), list.end(), uuid);
            return it == list.end() ? -1 : it - list.begin();
        };
        // A selected item that is no longer in the list counts as no selection, and the anchors
        // decide.
        std::ptrdiff_t from = selection_uuid_.empty() ? -1 : position(selection_uuid_);
        if (from < 0) {
            // The anchor furthest down the list wins: anchors at 2 and 5 start from 5, and a delta
            // of 1 leads to 6. Unknown anchors give -1 and change nothing.
            for (const std::string& anchor : anchors)
                if (anchor.size() <= kMaxItemUuidBytes) from = std::max(from, position(anchor));
        }
        // With nowhere to start from, the first item is taken whatever the delta, even a negative
        // one.
        if (from < 0) {
            result = list.front();
        } else {
            const std::int64_t last = static_cast<std::int64_t>(list.size()) - 1;
            // The sum is made in 64 bits so a large delta cannot overflow, then held to the ends
            // rather than wrapped: with four items, from 2, a delta of 5 gives 3 and one of -9
            // gives 0.
            result = list[static_cast<std::size_t>(std::clamp<std::int64_t>(from + std::int64_t{delta}, 0, last))];
        }
    }
    // Called after the lock is released, since store_selection takes the state mutex itself. A
    // step against either end finds the selection unchanged and announces nothing.
    store_selection(result);
    return result;
}

// ---------------------------------------------------------------------------
// Show mode and locale

bool ProjectState::show_mode() const {
    std::lock_guard lock(state_mutex_);
    return show_mode_enabled_;
}

void ProjectState::set_show_mode(bool enabled) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (show_mode_enabled_ == enabled) return;
        show_mode_enabled_ = enabled;
        announce = ui_state_broadcaster_;
    }
    if (announce) announce(events::show_mode_changed(enabled));
}

// Flipping and reading back under one lock gives each caller the state its own toggle produced.
bool ProjectState::toggle_show_mode() {
    UiStateBroadcaster announce;
    bool enabled = false;
    {
        std::lock_guard lock(state_mutex_);
        show_mode_enabled_ = !show_mode_enabled_;
        enabled = show_mode_enabled_;
        announce = ui_state_broadcaster_;
    }
    if (announce) announce(events::show_mode_changed(enabled));
    return enabled;
}

std::string ProjectState::ui_locale() const {
    std::lock_guard lock(state_mutex_);
    return locale_;
}

bool ProjectState::set_ui_locale(const std::string& locale) {
    // An empty locale is accepted but ignored: the stored one stays and nothing is announced.
    if (locale.empty()) return true;
    // The limit counts bytes, so a character outside ASCII uses up more than one.
    if (locale.size() > kMaxLocaleBytes || !printable(locale)) return false;
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        if (locale_ == locale) return true;
        locale_ = locale;
        announce = ui_state_broadcaster_;
    }
    if (announce) announce(events::locale_changed(locale));
    return true;
}

// For events with no stored state to compare, such as a decoder failure in the sequencer; equal
// events each go out.
void ProjectState::notify_ui_state(const json& event) {
    UiStateBroadcaster announce;
    {
        std::lock_guard lock(state_mutex_);
        announce = ui_state_broadcaster_;
    }
    if (announce) announce(event);
}

}  // namespace tavrosen::core
