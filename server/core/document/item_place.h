#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// Where an item stands in the show: the item, the array that holds it and
// its place there.
struct ItemPlace {
    const nlohmann::json* item = nullptr;  // null when not found
    const nlohmann::json* list = nullptr;  // "items", a group's "children" or "cartOnlyItems"
    std::size_t index = 0;
    bool in_show = false;  // found in "items" (not among "cartOnlyItems")
    explicit operator bool() const { return item != nullptr; }
};

// The first item with this uuid, depth first through "items" and the
// "children" of groups, then "cartOnlyItems" (the walk of for_each_item). A
// non-string "type" raises the JSON library's type error.
ItemPlace find_item_place(const nlohmann::json& document, std::string_view uuid);

// The "uuid" of the element right after the item in its array when that
// element is an object; "" for the last element. No wrap-around, no climbing
// to the parent's follower.
std::string follower_uuid(const ItemPlace& place);

// A group's start action: "startBehavior"."action" (default "play-first").
std::string group_start_action(const nlohmann::json& group);

// The uuids of a group's direct children (objects with a non-empty "uuid"),
// in array order.
std::vector<std::string> group_child_uuids(const nlohmann::json& group);

// Every non-empty uuid below a group, depth first in array order, groups
// included: the members of its run.
std::vector<std::string> group_member_uuids(const nlohmann::json& group);

// The audio items a "play-all" group starts: each audio child, and of each
// child group the starters of all its children ("play-all") or of its first.
std::vector<std::string> play_all_starters(const nlohmann::json& group);

// The integer elements (signed or unsigned) of an array as an index path;
// other elements are skipped, and a value outside int points nowhere (-1).
std::vector<int> index_path_of(const nlohmann::json& value);

}  // namespace tavrosen::core
