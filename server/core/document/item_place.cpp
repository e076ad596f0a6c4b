/*
 * Finds an item of the show by its uuid and answers questions about its neighbour and about what a
 * group contains or starts. find_item_place returns pointers into the document, so a place holds
 * only until the arrays around it change; follower_uuid reads on from such a place. Searches and
 * member lists use the shared walks with their explicit stack, while the starters of a group are
 * gathered by recursion.
 */
#include "core/document/item_place.h"

#include <limits>

#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Null stands alike for a non-object, a missing key and a value that is no array, so callers need
// a single test.
const json* member_array(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return (it != object.end() && it->is_array()) ? &*it : nullptr;
}

bool is_group(const json& element) { return keyed_string(element, "type") == "group"; }

// Depth first through one array and its groups' children.
ItemPlace find_in_tree(const json& list, std::string_view uuid) {
    ItemPlace found;
    walk_item_arrays(list, [&](const json& element, const std::vector<ItemFrame<const json>>& frames) {
        if (json_string_or_empty(element, "uuid") == uuid) {
            // The frame's next is already past the visited element: for the third element it is 3,
            // so the index is 2. The caller sets in_show.
            found = ItemPlace{&element, frames.back().list, frames.back().next - 1, false};
            return WalkOn<const json>::stop();
        }
        if (!is_group(element)) return WalkOn<const json>::next();
        return WalkOn<const json>::into(member_array(element, "children"));
    });
    return found;
}

// Recurses once per nested group, each following its own start action. A "play-all" group with
// audio A and a "play-first" group of audio B and C gives A, B.
void collect_starters(const json& group, std::vector<std::string>& out) {
    const json* children = member_array(group, "children");
    if (children == nullptr) return;
    const bool all = group_start_action(group) == "play-all";
    for (const json& child : *children) {
        if (!child.is_object()) continue;
        const std::string& uuid = keyed_string(child, "uuid");
        if (uuid.empty()) continue;
        const std::string& type = keyed_string(child, "type");
        if (type == "audio") out.push_back(uuid);
        else if (type == "group") collect_starters(child, out);
        // Children that are no objects or have no uuid were skipped above, so "first" means the
        // first with a uuid. If that one is neither audio nor a group, nothing is started.
        if (!all) return;  // the first child alone
    }
}

}  // namespace

ItemPlace find_item_place(const json& document, std::string_view uuid) {
    // The show is searched first, so a uuid found in both arrays yields its place in the show.
    if (const json* items = member_array(document, "items")) {
        ItemPlace place = find_in_tree(*items, uuid);
        if (place) {
            place.in_show = true;
            return place;
        }
    }
    if (const json* cart = member_array(document, "cartOnlyItems")) {
        for (std::size_t i = 0; i < cart->size(); ++i) {
            const json& element = (*cart)[i];
            if (element.is_object() && json_string_or_empty(element, "uuid") == uuid) return ItemPlace{&element, cart, i, false};
        }
    }
    return {};
}

std::string follower_uuid(const ItemPlace& place) {
    // Covers a place that was not found as well as the last element, so the access below stays in
    // range.
    if (!place || place.list == nullptr || place.index + 1 >= place.list->size()) return {};
    const json& next = (*place.list)[place.index + 1];
    return next.is_object() ? json_get_or(next, "uuid", "") : std::string();
}

std::string group_start_action(const json& group) {
    // find() on a value that is no object gives end(), so such a group gets the default too.
    auto behaviour = group.find("startBehavior");
    if (behaviour == group.end() || !behaviour->is_object()) return "play-first";
    if (!behaviour->contains("action")) return "play-first";
    return keyed_string(*behaviour, "action");
}

std::vector<std::string> group_child_uuids(const json& group) {
    std::vector<std::string> uuids;
    if (const json* children = member_array(group, "children")) {
        for (const json& child : *children) {
            if (!child.is_object()) continue;
            if (const std::string& uuid = keyed_string(child, "uuid"); !uuid.empty()) uuids.push_back(uuid);
        }
    }
    return uuids;
}

std::vector<std::string> group_member_uuids(const json& group) {
    std::vector<std::string> uuids;
    if (const json* children = member_array(group, "children")) {
        walk_item_tree(*children, [&](const json& item, const std::string&) {
            if (const std::string& uuid = keyed_string(item, "uuid"); !uuid.empty()) uuids.push_back(uuid);
        });
    }
    return uuids;
}

std::vector<std::string> play_all_starters(const json& group) {
    std::vector<std::string> starters;
    collect_starters(group, starters);
    return starters;
}

std::vector<int> index_path_of(const json& value) {
    std::vector<int> path;
    if (!value.is_array()) return path;
    for (const json& element : value) {
        // is_number_integer() is also true for unsigned values, so this case has to come first.
        // [2, "x", 5000000000] becomes [2, -1]: the text is dropped, while the number above the
        // int range keeps its step as -1, which resolve_index_path answers with an empty uuid.
        if (element.is_number_unsigned()) {
            const auto v = element.get<std::uint64_t>();
            path.push_back(v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : -1);
        } else if (element.is_number_integer()) {
            const auto v = element.get<std::int64_t>();
            const bool fits = v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
            path.push_back(fits ? static_cast<int>(v) : -1);
        }
    }
    return path;
}

}  // namespace tavrosen::core
