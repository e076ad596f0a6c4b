/*
 * Turns the old cart form of a show document into one-shot items, each with an order of its own. A
 * test of the document decides first; only then are tree and cart read into look-up tables, the
 * bindings applied in slot order, the leftovers added and the orders made unique. The tables hold
 * pointers into the item tree, so its arrays must not grow or shrink until the rewrite is over.
 * The set of used uuids is shared by the steps and only grows, which keeps a generated uuid
 * distinct from those before it.
 */
#include "core/document/one_shot_migration.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/shutdown_flag.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace one_shot_migration_detail {

namespace {

// The "children" array of a group, else null.
template <typename Json>
Json* group_children_array(Json& item) {
    if (keyed_string(item, "type") != "group") return nullptr;
    auto it = item.find("children");
    return (it != item.end() && it->is_array()) ? &*it : nullptr;
}

bool has_object_member(const json& item, std::string_view key) {
    auto it = item.find(key);
    return it != item.end() && it->is_object();
}

}  // namespace

// The callback returns false on the first match, which stops the walk; a walk cut short therefore
// means that a one-shot was found.
bool contains_one_shot(const json& items) {
    return !walk_item_tree(items, [](const json& item, const std::string&) {
        return !(keyed_string(item, "type") == "audio" && has_object_member(item, "oneShot"));
    });
}

void collect_items(json& items, ItemsByUuid& by_uuid, UuidSet& used, std::vector<json*>& preorder) {
    walk_item_tree(items, [&](json& item, const std::string&) {
        // Listed even when the uuid is empty or repeated, so the later pass over the tree reaches
        // items that the uuid map cannot.
        preorder.push_back(&item);
        if (const std::string& uuid = keyed_string(item, "uuid"); !uuid.empty()) {
            used.insert(uuid);
            by_uuid.emplace(uuid, &item);
        }
    });
}

// Members already in an object "oneShot" survive, apart from the order and a hotkey that a new one
// replaces. A "oneShot" of another type gives way to an empty object, since members cannot be set
// on a string or number.
void mark(json& item, std::int64_t order, const json* hotkey) {
    auto it = item.find("oneShot");
    if (it == item.end() || !it->is_object()) item["oneShot"] = json::object();
    json& one_shot = item["oneShot"];
    one_shot["order"] = order;
    if (!one_shot.contains("retrigger")) one_shot["retrigger"] = "restart";
    if (hotkey != nullptr && hotkey->is_object()) one_shot["hotkey"] = *hotkey;
}

std::string independent_uuid(const std::string& uuid, UuidSet& used) {
    NextSuffix next;
    return independent_uuid(uuid, used, next);
}

// With "a-one-shot-2" already in use, three calls for "a" give "a-one-shot", "a-one-shot-3" and
// "a-one-shot-4": the second call finds 2 taken and leaves 4 as the next number to try.
std::string independent_uuid(const std::string& uuid, UuidSet& used, NextSuffix& next) {
    const std::string base = uuid.empty() ? std::string("one-shot") : uuid + "-one-shot";
    // A base seen before was taken then and still is: the set only grows.
    auto [hint, fresh] = next.try_emplace(base, 2);
    // When the document itself already uses the base name, the insert fails and the numbered
    // search below starts at 2.
    if (fresh && used.insert(base).second) return base;
    std::int64_t n = hint->second;
    std::string candidate = base + "-" + std::to_string(n);
    while (used.count(candidate) != 0) candidate = base + "-" + std::to_string(++n);
    hint->second = n + 1;
    used.insert(candidate);
    return candidate;
}

void assign_indices(json& items, const std::vector<int>& parent_index) {
    // The path of the element being written: the parent's, then one entry per frame.
    std::vector<int> path = parent_index;
    walk_item_arrays(items, [&](json& element, const std::vector<ItemFrame<json>>& frames) {
        path.resize(parent_index.size());
        // A frame's next has already moved past the current element, hence the minus one. With an
        // empty parent_index, the second child of a group that stands first gets [0, 1].
        for (const ItemFrame<json>& frame : frames) path.push_back(static_cast<int>(frame.next - 1));
        element["index"] = path;
        return WalkOn<json>::into(group_children_array(element));
    });
}

}  // namespace one_shot_migration_detail

namespace {

using namespace one_shot_migration_detail;

// How often the long loops look whether the process is stopping: often
// enough to stop within milliseconds, rarely enough to cost nothing.
constexpr std::size_t kStepsBetweenStopChecks = 1024;

struct Binding {
    int slot;
    std::string item_uuid;
};

// Must stay false for the form the migration writes: an empty "cartItems", only elements with an
// object "oneShot" in "cartOnlyItems", and no marked audio item in the tree. A looser test would
// rewrite a migrated document again.
bool needs_migration(const json& document) {
    if (!document.is_object()) return false;
    if (auto cart = document.find("cartItems"); cart != document.end() && cart->is_array() && !cart->empty())
        return true;
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart) {
            if (!element.is_object()) return true;
            auto one_shot = element.find("oneShot");
            if (one_shot == element.end() || !one_shot->is_object()) return true;
        }
    }
    auto items = document.find("items");
    return items != document.end() && contains_one_shot(*items);
}

json index_of_one_shot(int order) {
    return json::array({-1, order});
}

// The smallest integer not below from that is not in used.
int lowest_unused(int from, const std::set<int>& used) {
    while (used.count(from) != 0) ++from;
    return from;
}

}  // namespace

bool migrate_legacy_cart_to_one_shots(json& document) {
    if (!needs_migration(document)) return false;

    if (auto it = document.find("items"); it == document.end() || !it->is_array()) document["items"] = json::array();
    json& items = document["items"];

    ItemsByUuid tree_items;
    UuidSet used;
    std::vector<json*> preorder;
    collect_items(items, tree_items, used, preorder);

    // Cart-only items: marked ones go straight to the new list, unmarked
    // ones are remembered for the bindings.
    json one_shots = json::array();
    // Positions, not pointers: one_shots grows while the bindings are applied, and a growing array
    // moves its elements.
    std::unordered_map<std::string, std::size_t> one_shot_position;
    std::vector<json> legacy_cart_items;
    std::unordered_map<std::string, std::size_t> legacy_position;
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart) {
            if (!element.is_object()) continue;
            const std::string& uuid = keyed_string(element, "uuid");
            if (uuid.empty()) continue;
            if (has_object_member(element, "oneShot")) {
                one_shot_position.emplace(uuid, one_shots.size());
                one_shots.push_back(element);
            } else if (legacy_position.emplace(uuid, legacy_cart_items.size()).second) {
                legacy_cart_items.push_back(element);
            }
            // Cart uuids count as used too, so the copy of a tree item cannot be given one of
            // them.
            used.insert(uuid);
        }
    }

    std::vector<Binding> bindings;
    if (auto cart = document.find("cartItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart) {
            if (!element.is_object()) continue;
            Binding binding{keyed_number<int>(element, "slot", -1), keyed_string(element, "itemUuid")};
            if (binding.slot >= 0 && !binding.item_uuid.empty()) bindings.push_back(std::move(binding));
        }
    }
    // Ascending slots put the copies into the new list in slot order; bindings of an equal slot
    // keep their order in the document.
    std::stable_sort(bindings.begin(), bindings.end(),
                     [](const Binding& a, const Binding& b) { return a.slot < b.slot; });

    const json* slot_keys = nullptr;
    if (auto it = document.find("cartSlotKeys"); it != document.end() && it->is_object()) slot_keys = &*it;
    auto hotkey_of = [&](int slot) -> const json* {
        if (slot_keys == nullptr) return nullptr;
        auto it = slot_keys->find(std::to_string(slot));
        return it != slot_keys->end() ? &*it : nullptr;
    };

    // 64 bits: a slot may be the largest int, and one past it must not wrap.
    std::int64_t next_free_order = 0;
    UuidSet placed;
    NextSuffix next_suffix;
    std::size_t steps = 0;
    for (const Binding& binding : bindings) {
        // A stop leaves by exception, when markers may already be gone from the tree; the document
        // is then only fit to be discarded.
        if (++steps % kStepsBetweenStopChecks == 0) throw_if_shutting_down();
        next_free_order = std::max<std::int64_t>(next_free_order, std::int64_t{binding.slot} + 1);
        const json* hotkey = hotkey_of(binding.slot);
        if (auto pos = one_shot_position.find(binding.item_uuid); pos != one_shot_position.end()) {
            mark(one_shots[pos->second], binding.slot, hotkey);
            continue;
        }
        if (auto tree = tree_items.find(binding.item_uuid);
            tree != tree_items.end() && keyed_string(*tree->second, "type") == "audio") {
            // The audio item stays in the tree and the cart gets a copy, under a new uuid because
            // both now exist side by side. An item "x" bound to slots 1 and 4 gives two copies, as
            // a rule "x-one-shot" and "x-one-shot-2".
            json copy = *tree->second;
            copy["uuid"] = independent_uuid(binding.item_uuid, used, next_suffix);
            mark(copy, binding.slot, hotkey);
            copy["oneShot"]["sourceUuid"] = binding.item_uuid;
            copy["index"] = index_of_one_shot(binding.slot);
            one_shots.push_back(std::move(copy));
            // Without this the pass over the tree below would find the marker and make one more
            // copy.
            tree->second->erase("oneShot");
            continue;
        }
        // An unmarked cart item moves over under its own uuid, so only its first binding counts; a
        // second copy would repeat the uuid.
        if (auto legacy = legacy_position.find(binding.item_uuid);
            legacy != legacy_position.end() && placed.insert(binding.item_uuid).second) {
            json copy = legacy_cart_items[legacy->second];
            mark(copy, binding.slot, hotkey);
            copy["index"] = index_of_one_shot(binding.slot);
            one_shots.push_back(std::move(copy));
        }
    }

    // Cart items that no binding placed line up behind the highest slot: with slots 3 and 7 bound,
    // the first of them gets order 8. One whose uuid is also in the tree is left out.
    for (const json& legacy : legacy_cart_items) {
        const std::string& uuid = keyed_string(legacy, "uuid");
        if (placed.count(uuid) != 0 || tree_items.count(uuid) != 0) continue;
        json copy = legacy;
        mark(copy, next_free_order, nullptr);
        copy["index"] = index_of_one_shot(next_free_order);
        one_shots.push_back(std::move(copy));
        ++next_free_order;
    }

    // Marked audio items still inside the tree become copies of their own.
    for (json* item : preorder) {
        if (++steps % kStepsBetweenStopChecks == 0) throw_if_shutting_down();
        // Items copied for a binding have lost their marker and are passed over. The order that a
        // copy made here brings along may be missing or taken, which the last loop settles.
        if (!has_object_member(*item, "oneShot") || keyed_string(*item, "type") != "audio") continue;
        const std::string uuid = keyed_string(*item, "uuid");
        json copy = *item;
        copy["uuid"] = independent_uuid(uuid, used, next_suffix);
        if (!copy["oneShot"].contains("sourceUuid")) copy["oneShot"]["sourceUuid"] = uuid;
        one_shots.push_back(std::move(copy));
        item->erase("oneShot");
    }

    std::set<int> used_orders;
    int lowest_free = 0;
    for (json& element : one_shots) {
        if (++steps % kStepsBetweenStopChecks == 0) throw_if_shutting_down();
        int order = has_object_member(element, "oneShot") ? keyed_number<int>(element["oneShot"], "order", -1) : -1;
        // A stored order is kept only from 0 to 255 and when no earlier element holds it. Orders
        // 3, 3 and 300 become 3, 0 and 1.
        if (order < 0 || order > 255 || used_orders.count(order) != 0) order = lowest_unused(lowest_free, used_orders);
        mark(element, order, nullptr);
        element["index"] = index_of_one_shot(order);
        used_orders.insert(order);
        // Every order below lowest_free is taken, so the next search can start there instead of at
        // 0.
        lowest_free = lowest_unused(lowest_free, used_orders);
    }

    assign_indices(items, {});

    // Emptying the bindings lets a second run find nothing to do. The hotkeys that bindings used
    // were copied into their one-shots above.
    document["cartItems"] = json::array();
    document["cartOnlyItems"] = std::move(one_shots);
    document["cartSlotKeys"] = json::object();
    return true;
}

}  // namespace tavrosen::core
