/*
 * Keeps a number per uuid so that use of a uuid can be asked by one hash lookup. Building, adding
 * and removing share the same walk with a delta of 1 or -1, and count() is where the map changes.
 * The index copies the uuid texts and keeps no link to the document, so remove() must see an item
 * with the uuid, type and children it was counted with.
 */
#include "core/document/item_uuid_index.h"

#include <vector>

#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

bool is_group(const json& item) { return json_get_or(item, "type", "") == "group"; }

}  // namespace

ItemUuidIndex ItemUuidIndex::of_document(const json& document) {
    ItemUuidIndex index;
    if (!document.is_object()) return index;
    if (auto items = document.find("items"); items != document.end()) index.count_tree(*items, 1);
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        // Cart-only items are counted without their children, so later edits to them must pass
        // with_children as false.
        for (const json& element : *cart)
            if (element.is_object()) index.count(element, 1);
    }
    return index;
}

void ItemUuidIndex::add(const json& item, bool with_children) { count_item(item, with_children, 1); }

void ItemUuidIndex::remove(const json& item, bool with_children) { count_item(item, with_children, -1); }

bool ItemUuidIndex::contains(std::string_view uuid) const { return counts_.find(uuid) != counts_.end(); }

std::size_t ItemUuidIndex::count(std::string_view uuid) const {
    auto it = counts_.find(uuid);
    return it != counts_.end() ? it->second : 0;
}

void ItemUuidIndex::count_item(const json& item, bool with_children, int delta) {
    if (!item.is_object()) return;
    count(item, delta);
    if (!with_children || !is_group(item)) return;
    if (auto children = item.find("children"); children != item.end()) count_tree(*children, delta);
}

// The walk of for_each_item over one array.
void ItemUuidIndex::count_tree(const json& list, int delta) {
    walk_item_arrays(list, [&](const json& element, const std::vector<ItemFrame<const json>>&) {
        count(element, delta);
        if (!is_group(element)) return WalkOn<const json>::next();
        auto children = element.find("children");
        // Null, or children that are no array, makes the walk go on with the next element.
        return WalkOn<const json>::into(children != element.end() ? &*children : nullptr);
    });
}

void ItemUuidIndex::count(const json& item, int delta) {
    auto uuid = item.find("uuid");
    // An empty string passes this test and is counted like any other uuid.
    if (uuid == item.end() || !uuid->is_string()) return;
    const std::string& text = uuid->get_ref<const std::string&>();
    if (delta > 0) {
        ++counts_[text];
        return;
    }
    auto it = counts_.find(text);
    // The entry goes at zero because contains() tests only for presence and size() counts entries.
    // Two items sharing a uuid give 2; removing one leaves 1 and the uuid still in use. An unknown
    // uuid is ignored, so no count drops below zero.
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace tavrosen::core
