#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// The largest show the server takes. A theatre or a cart wall of a few
// thousand sounds fits several times over; beyond it the open files, the
// memory of the primed heads and the time of one mirror pass grow past what
// a show machine should spend on one document.
inline constexpr std::size_t kMaxShowItems = 16384;
inline constexpr std::size_t kMaxCartItems = 16384;

struct ShowSize {
    std::size_t items = 0;       // objects of "items" at any depth of group children
    std::size_t cart_items = 0;  // objects of "cartOnlyItems", once the cart is migrated
};

// The size the show opens with (OpenedShowCount). A member that opening it
// reads with a keyed read and could not read raises the JSON library's type
// error: a show this counts is one that loads again.
ShowSize show_size(const nlohmann::json& document);
// The same once the cart slot is bound to the uuid, its bindings replaced.
ShowSize show_size_with_binding(const nlohmann::json& document, int slot, const std::string& item_uuid);
// The same once the item removed (an object of the document's "items" at any
// depth or of its cart, with what stands below it) and the cart bindings of
// its uuid are gone.
ShowSize show_size_without(const nlohmann::json& document, const nlohmann::json& removed);

// The text a show of this size is refused with, naming what was too many;
// none when it fits.
std::optional<std::string> show_size_refusal(const ShowSize& size);

// An item as an edit leaves it: the members of patch (when one is given)
// in place of its own, but for its "uuid", which a patch never changes.
// Keyed reads: a "uuid" or "type" that is no string raises the type error.
class ItemView {
public:
    explicit ItemView(const nlohmann::json& item, const nlohmann::json* patch = nullptr)
        : item_(item), patch_(patch) {}
    const std::string& uuid() const;
    const std::string& type() const;
    // The children array of a group; null for any other item.
    const nlohmann::json* group_children() const;
    // Its children are the patch's, none of which stood in the show before.
    bool children_from_patch() const;
    // The object "oneShot" (a one-shot marker); null when there is none.
    const nlohmann::json* one_shot() const;

private:
    const nlohmann::json* member(const char* key) const;

    const nlohmann::json& item_;
    const nlohmann::json* patch_;
};

// Counts a show as it opens again, fed by a walk that sees each item as an
// edit leaves it: every object of "cartOnlyItems" first, then every item of
// "items" in pre-order through the children of groups. Opening migrates the
// cart: a "cartItems" binding of a show item that is audio (the first item
// of its uuid, and no cart one-shot of that uuid) becomes a one-shot, as
// does each audio item of the show that carries a one-shot marker.
class OpenedShowCount {
public:
    // Reads the bindings of "cartItems" (a "slot" or "itemUuid" of the wrong
    // type raises the type error).
    explicit OpenedShowCount(const nlohmann::json& document);
    // The same with the slot bound to the uuid in place of its bindings.
    struct Binding {
        int slot;
        const std::string& item_uuid;
    };
    OpenedShowCount(const nlohmann::json& document, const Binding& binding);
    // The same with the bindings of the uuid left out.
    struct Unbound {
        const std::string& item_uuid;
    };
    OpenedShowCount(const nlohmann::json& document, const Unbound& unbound);
    void cart_item(const ItemView& item);
    void show_item(const ItemView& item);
    // The size, once every item is counted; reads the one-shot orders the
    // cart's migration reads, when it will run.
    ShowSize size() const;

private:
    void read_bindings(const nlohmann::json& document, const Binding* binding, const std::string* unbound);

    std::unordered_map<std::string, std::size_t> bindings_;  // per bound uuid
    std::unordered_set<std::string> cart_one_shots_;         // uuids of marked cart items
    std::unordered_set<std::string> bound_seen_;             // bound uuids whose first show item came
    std::vector<const nlohmann::json*> cart_markers_;
    bool migrates_ = false;  // opening rewrites the cart
    ShowSize size_;
};

}  // namespace tavrosen::core
