#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/json_read.h"

namespace tavrosen::core {

// Visits every item of the show depth-first, pre-order: the object elements
// of "items", descending into the "children" array of each "group" (parent
// uuid: the group's "uuid"), then the object elements of "cartOnlyItems"
// (parent uuid empty, children not visited). The callback takes the item by
// reference and the parent uuid; it runs before the item's children are
// visited and may modify the item. A callback returning bool stops the walk
// by returning false. Walks with walk_item_arrays, so any nesting depth is
// safe. A non-string "type" or group "uuid" raises the library's type error.
template <typename Json, typename Visit>
void for_each_item(Json& document, Visit&& visit);

// The walk of for_each_item over one item array and its groups' children
// alone. Returns false when the callback stopped it.
template <typename Json, typename Visit>
bool walk_item_tree(Json& list, Visit&& visit);

// The uuid at an index path through "items" and group "children" ([2, 0]:
// the first child of the third top-level item); empty when the path leads
// nowhere.
std::string resolve_index_path(const nlohmann::json& document, std::span<const int> path);

// The uuid of the first "audio" item in show order ("items" only): a group
// is searched where it stands; an audio item without uuid ends the search of
// its list (at the top level: no result).
std::string first_playable_item_uuid(const nlohmann::json& document);

// Every non-empty item uuid of "items" in pre-order, groups before children.
std::vector<std::string> flat_item_uuids(const nlohmann::json& document);

// Visits the objects of "items" in pre-order (into the "children" of every
// "group") with their index paths; the callback returns false to stop.
void walk_show_paths(const nlohmann::json& document,
                     const std::function<bool(const nlohmann::json& item, const std::vector<int>& path)>& visit);

// The index path of the first object of "items" with this uuid (pre-order);
// empty when none has it.
std::vector<int> show_index_path_of(const nlohmann::json& document, std::string_view uuid);

// The one walk under the others: depth first through an item array and
// the arrays the visitor leads it into, with an explicit stack, so any
// nesting depth is safe. visit(element, frames) runs for each object
// element; frames runs from the walked array (frames[0]) down to the array
// the element stands in (frames.back()), each with the group holding it
// (null for the walked array) and the index after the element visited in
// it. What it returns says where the walk goes on. The visitor may change
// the element, and may erase it from its array when it stops the walk.
template <typename Json>
struct ItemFrame {
    Json* list;
    Json* group;
    std::size_t next;
};

template <typename Json>
struct WalkOn {
    enum class Kind : std::uint8_t {
        Next,     // the element after it (a group's children left out)
        Into,     // into children (an array, else left out), then after it
        EndList,  // the array it stands in ends here; on after its group
        Stop,     // the walk ends
    };
    Kind kind = Kind::Next;
    Json* children = nullptr;

    static WalkOn next() { return {}; }
    static WalkOn into(Json* children) { return {Kind::Into, children}; }
    static WalkOn end_list() { return {Kind::EndList, nullptr}; }
    static WalkOn stop() { return {Kind::Stop, nullptr}; }
};

// False when the visitor stopped the walk.
template <typename Json, typename Visit>
bool walk_item_arrays(Json& list, Visit&& visit) {
    if (!list.is_array()) return true;
    std::vector<ItemFrame<Json>> frames{ItemFrame<Json>{&list, nullptr, 0}};
    while (!frames.empty()) {
        ItemFrame<Json>& top = frames.back();
        if (top.next >= top.list->size()) {
            frames.pop_back();
            continue;
        }
        Json& element = (*top.list)[top.next++];
        if (!element.is_object()) continue;
        const WalkOn<Json> on = visit(element, static_cast<const std::vector<ItemFrame<Json>>&>(frames));
        switch (on.kind) {
            case WalkOn<Json>::Kind::Next: break;
            case WalkOn<Json>::Kind::Into:
                if (on.children != nullptr && on.children->is_array())
                    frames.push_back(ItemFrame<Json>{on.children, &element, 0});  // invalidates top
                break;
            case WalkOn<Json>::Kind::EndList: frames.pop_back(); break;
            case WalkOn<Json>::Kind::Stop: return false;
        }
    }
    return true;
}

namespace detail {

template <typename Json, typename Visit>
bool visit_item(Visit& visit, Json& item, const std::string& parent_uuid) {
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, Json&, const std::string&>, bool>) {
        return visit(item, parent_uuid);
    } else {
        visit(item, parent_uuid);
        return true;
    }
}

}  // namespace detail

template <typename Json, typename Visit>
bool walk_item_tree(Json& list, Visit&& visit) {
    static_assert(std::is_same_v<std::remove_const_t<Json>, nlohmann::json>);
    // The parent uuid of each array on the walk's stack, read once per group.
    std::vector<std::string> parents;
    return walk_item_arrays(list, [&](Json& element, const std::vector<ItemFrame<Json>>& frames) {
        // Changes only where the walk left a group's children.
        if (parents.size() != frames.size()) parents.resize(frames.size());
        if (!detail::visit_item(visit, element, parents.back())) return WalkOn<Json>::stop();
        if (keyed_string(element, "type") != "group") return WalkOn<Json>::next();
        auto children = element.find("children");
        if (children == element.end() || !children->is_array()) return WalkOn<Json>::next();
        parents.push_back(keyed_string(element, "uuid"));
        return WalkOn<Json>::into(&*children);
    });
}

template <typename Json, typename Visit>
void for_each_item(Json& document, Visit&& visit) {
    static_assert(std::is_same_v<std::remove_const_t<Json>, nlohmann::json>);
    if (!document.is_object()) return;
    if (auto items = document.find("items"); items != document.end()) {
        if (!walk_item_tree(*items, visit)) return;
    }
    static const std::string kNoParent;
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (Json& element : *cart) {
            if (!element.is_object()) continue;
            if (!detail::visit_item(visit, element, kNoParent)) return;
        }
    }
}

}  // namespace tavrosen::core
