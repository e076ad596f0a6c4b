/*
 * Updates what the operator has set. Selection, show mode and locale are compared before they are
 * stored, and the result tells the caller whether there is a change to announce. The arm and its
 * manual flag are cleared together, so an empty arm is not left marked as manual. Stepping works
 * out a new selection without storing it.
 */
#include "core/document/operator_state.h"

#include <algorithm>

namespace tavrosen::core {

namespace {

// Text a client can show: no C0 control character, no DEL and no C1
// control character (U+0080 to U+009F, which UTF-8 writes as 0xC2 0x80-0x9F).
bool printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters: as a signed char, a byte from 0x80 up would be negative, thus below
        // 0x20, and accented text would be refused.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // Past the end this is 0, so a final lone 0xC2 passes. The pair 0xC2 0x85 is refused, 0xC2
        // 0xA0 is not.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    }
    return true;
}

}  // namespace

bool OperatorState::disarm_if(const std::string& item_uuid, bool only_automatic) {
    // An empty uuid would equal an arm that is not set, and report a change where there was none.
    if (item_uuid.empty() || arm_ != item_uuid) return false;
    if (only_automatic && arm_manual_) return false;
    disarm();
    return true;
}

void OperatorState::disarm() {
    arm_.clear();
    arm_manual_ = false;
}

OperatorState::SelectionChange OperatorState::select(const std::string& item_uuid) {
    if (item_uuid.size() > kMaxItemUuidBytes) return SelectionChange::TooLong;
    return store_selection(item_uuid) ? SelectionChange::Changed : SelectionChange::Unchanged;
}

bool OperatorState::store_selection(const std::string& item_uuid) {
    if (selection_ == item_uuid) return false;
    selection_ = item_uuid;
    return true;
}

std::string OperatorState::stepped_selection(std::int32_t delta, const std::vector<std::string>& anchors,
                                             const std::vector<std::string>& list) const {
    if (list.empty()) return {};
    const auto position = [&](const std::string& uuid) -> std::ptrdiff_t {
        auto it = std::find(list.begin(), list.end(), uuid);
        return it == list.end() ? -1 : it - list.begin();
    };
    std::ptrdiff_t from = selection_.empty() ? -1 : position(selection_);
    if (from < 0) {
        for (const std::string& anchor : anchors)
            if (anchor.size() <= kMaxItemUuidBytes) from = std::max(from, position(anchor));
    }
    // Without a starting place the step is ignored: the first item is the answer even for a delta
    // of 3.
    if (from < 0) return list.front();
    const std::int64_t last = static_cast<std::int64_t>(list.size()) - 1;
    // The end is clamped, not wrapped: in a list of three, a delta of 5 from place 1 gives 6, then
    // 2, the last item. The 64-bit sum keeps a delta near the int32 limit from overflowing.
    return list[static_cast<std::size_t>(std::clamp<std::int64_t>(from + std::int64_t{delta}, 0, last))];
}

bool OperatorState::set_show_mode(bool enabled) {
    if (show_mode_ == enabled) return false;
    show_mode_ = enabled;
    return true;
}

bool OperatorState::toggle_show_mode() {
    show_mode_ = !show_mode_;
    return show_mode_;
}

bool OperatorState::acceptable_locale(std::string_view locale) {
    return locale.size() <= kMaxLocaleBytes && printable(locale);
}

OperatorState::Change OperatorState::set_locale(const std::string& locale) {
    if (locale.empty()) return Change::Unchanged;
    if (!acceptable_locale(locale)) return Change::Refused;
    if (locale_ == locale) return Change::Unchanged;
    locale_ = locale;
    return Change::Changed;
}

}  // namespace tavrosen::core
