#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrosen::core {

// What the operator has set on the show: the armed next item (and whether
// the operator armed it), the selection, show mode and the UI locale.
// Operator strings are bounded here: an item uuid longer than
// kMaxItemUuidBytes, a locale longer than kMaxLocaleBytes or holding a
// control character is refused, not stored.
//
// Thread: none of its own, no lock. The project keeps it under its state
// mutex, beside the document whose items the arm must name, and announces
// the changes these calls report after releasing that mutex. Every call is
// a string compare or copy, except those taking an item-exists test, which
// run it once (a walk of the document), and step_selection, linear in the
// list it is given.
class OperatorState {
public:
    static constexpr std::size_t kMaxItemUuidBytes = 128;
    static constexpr std::size_t kMaxLocaleBytes = 64;

    enum class Change { Refused, Unchanged, Changed };
    // What a selection did; TooLong for a uuid over kMaxItemUuidBytes.
    enum class SelectionChange { Changed, Unchanged, TooLong };

    // --- The arm ---

    // The uuid as armed, even when its item has gone; "" when none.
    const std::string& arm() const { return arm_; }
    // Armed by the operator (not by an item's end).
    bool arm_is_manual() const { return arm_manual_; }
    // The rule of the arm: one naming no item of the document is none.
    template <typename ItemExists>
    std::string armed(ItemExists&& exists) const {
        if (arm_.empty() || !exists(arm_)) return {};
        return arm_;
    }
    // Arms an item ("" disarms); refused for a uuid too long or naming no item.
    template <typename ItemExists>
    Change set_arm(const std::string& item_uuid, bool manual, ItemExists&& exists) {
        if (item_uuid.size() > kMaxItemUuidBytes) return Change::Refused;
        if (!item_uuid.empty() && !exists(item_uuid)) return Change::Refused;
        const bool unchanged = arm_ == item_uuid;
        arm_ = item_uuid;
        arm_manual_ = !item_uuid.empty() && manual;
        return unchanged ? Change::Unchanged : Change::Changed;
    }
    // Clears the arm only while it names item_uuid (and, with only_automatic,
    // was not armed by the operator); true when it was cleared.
    bool disarm_if(const std::string& item_uuid, bool only_automatic);
    // Clears an arm whose item has gone; true when it was cleared.
    template <typename ItemExists>
    bool disarm_if_gone(ItemExists&& exists) {
        if (arm_.empty() || exists(arm_)) return false;
        disarm();
        return true;
    }
    void disarm();

    // --- Selection ---

    const std::string& selection() const { return selection_; }
    SelectionChange select(const std::string& item_uuid);
    // The same without the bound, for a uuid taken from the document.
    bool store_selection(const std::string& item_uuid);
    // The item delta places from the selection through the show's list
    // (from the last anchor found in it when the selection is not, else the
    // list's first); "" for an empty list. Stores nothing.
    std::string stepped_selection(std::int32_t delta, const std::vector<std::string>& anchors,
                                  const std::vector<std::string>& list) const;
    void clear_selection() { selection_.clear(); }

    // --- Show mode and locale ---

    bool show_mode() const { return show_mode_; }
    // True when it changed.
    bool set_show_mode(bool enabled);
    // The new value.
    bool toggle_show_mode();
    const std::string& locale() const { return locale_; }
    // An empty or unchanged locale is Unchanged.
    Change set_locale(const std::string& locale);
    // Whether a locale would be taken (length and printable text).
    static bool acceptable_locale(std::string_view locale);

private:
    std::string arm_;
    bool arm_manual_ = false;
    std::string selection_;
    bool show_mode_ = false;
    std::string locale_ = "en";
};

}  // namespace tavrosen::core
