/*
 * Translates between index paths and uuids in the show and lists its items in order.
 * resolve_index_path steps straight down the arrays; the other queries build on the shared walk
 * and steer it by what their visitors return. All of them look at "items" alone, and without such
 * an array they give an empty result or visit nothing.
 */
#include "core/document/item_walk.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

const json* items_array(const json& document) {
    if (!document.is_object()) return nullptr;
    auto it = document.find("items");
    return (it != document.end() && it->is_array()) ? &*it : nullptr;
}

// The "children" of a group when it has that key (of any type), else null.
const json* group_children(const json& item) {
    if (keyed_string(item, "type") != "group") return nullptr;
    auto it = item.find("children");
    return it != item.end() ? &*it : nullptr;
}

}  // namespace

std::string resolve_index_path(const json& document, std::span<const int> path) {
    const json* list = items_array(document);
    if (path.empty() || list == nullptr) return {};
    const json* element = nullptr;
    for (std::size_t step = 0; step < path.size(); ++step) {
        // The first index applies to "items", each later one to the children of the element just
        // reached. For [2, 0], step 0 picks the third item and step 1 the first of its children.
        // An element that is no group gives null here and so an empty result.
        if (step > 0) list = group_children(*element);
        if (list == nullptr || !list->is_array()) return {};
        const int index = path[step];
        // This also catches the -1 that index_path_of writes for values outside int.
        if (index < 0 || static_cast<std::size_t>(index) >= list->size()) return {};
        element = &(*list)[static_cast<std::size_t>(index)];
        if (!element->is_object()) return {};
    }
    return keyed_string(*element, "uuid");
}

std::string first_playable_item_uuid(const json& document) {
    const json* items = items_array(document);
    if (items == nullptr) return {};
    std::string found;
    walk_item_arrays(*items, [&](const json& element, const std::vector<ItemFrame<const json>>& frames) {
        const std::string& type = keyed_string(element, "type");
        if (type == "audio") {
            const std::string& uuid = keyed_string(element, "uuid");
            // One frame means the top level, where an audio item without uuid ends the search with
            // an empty result. Inside a group it gives up that group only: for a group of audio ""
            // and audio "a", followed by audio "b", the result is "b".
            if (!uuid.empty() || frames.size() == 1) {
                found = uuid;
                return WalkOn<const json>::stop();
            }
            return WalkOn<const json>::end_list();  // this group's search ends; go on after the group
        }
        if (type == "group") {
            if (auto children = element.find("children"); children != element.end())
                return WalkOn<const json>::into(&*children);
        }
        return WalkOn<const json>::next();
    });
    return found;
}

std::vector<std::string> flat_item_uuids(const json& document) {
    std::vector<std::string> uuids;
    if (const json* items = items_array(document)) {
        walk_item_tree(*items, [&](const json& item, const std::string&) {
            if (const std::string& uuid = keyed_string(item, "uuid"); !uuid.empty()) uuids.push_back(uuid);
        });
    }
    return uuids;
}

void walk_show_paths(const json& document, const std::function<bool(const json&, const std::vector<int>&)>& visit) {
    const json* items = items_array(document);
    if (items == nullptr) return;
    std::vector<int> path;
    walk_item_arrays(*items, [&](const json& element, const std::vector<ItemFrame<const json>>& frames) {
        path.clear();
        // Each frame's next is one past the element entered or visited there. For the first child
        // of the third item the frames hold 3 and 1, which gives [2, 0].
        for (const ItemFrame<const json>& frame : frames) path.push_back(static_cast<int>(frame.next - 1));
        // The same vector is refilled for the next element, so a visitor that wants to keep the
        // path has to copy it.
        if (!visit(element, path)) return WalkOn<const json>::stop();
        return WalkOn<const json>::into(group_children(element));
    });
}

std::vector<int> show_index_path_of(const json& document, std::string_view uuid) {
    std::vector<int> found;
    walk_show_paths(document, [&](const json& item, const std::vector<int>& path) {
        // True means go on here, false ends the walk.
        if (keyed_string(item, "uuid") != uuid) return true;
        found = path;
        return false;
    });
    return found;
}

}  // namespace tavrosen::core
