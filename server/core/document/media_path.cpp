/*
 * Resolves an item's media members to one path and refuses texts that cannot name a file.
 * Resolution reads the members tolerantly and prefers a candidate that exists; the lookup by uuid
 * applies it during an item walk. The refusal functions share one member check and differ in how
 * much of the tree they cover and whether the message names the item.
 */
#include "core/document/media_path.h"

#include <system_error>

#include "base/path_text.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// This follows links, so a dangling one counts as nothing there, while a folder counts as
// something.
bool something_at(const std::string& text) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(text), ec) && !ec;
}

}  // namespace

std::filesystem::path resolve_media_path(const json& item, const std::string& folder) {
    return resolve_media_text(json_get_or(item, "mediaPath", ""), json_get_or(item, "mediaServerPath", ""), folder,
                              something_at);
}

// The by-value local is rewritten into the joined path: "a.wav" with folder "/shows" or "/shows/"
// becomes "/shows/a.wav". With an empty folder it stays relative and is looked up as it stands.
std::filesystem::path resolve_media_text(std::string local, const std::string& server, const std::string& folder,
                                         const std::function<bool(const std::string&)>& exists) {
    // An absolute path names the file itself (media outside the project folder).
    if (!local.empty() && !folder.empty() && local.front() != '/') {
        const char last = folder.back();
        local = (last == '/' || last == '\\') ? folder + local : folder + '/' + local;
    }

    if (!local.empty() && exists(local)) return local;
    if (!server.empty() && exists(server)) return server;
    return local.empty() ? server : local;
}

// In the callback true continues the walk and false ends it. A matching item without a path does
// not end it, so a later item with the same uuid can still answer. A uuid that is not a string
// raises the library's type error.
std::optional<std::filesystem::path> find_item_media_path(const json& document, std::string_view uuid) {
    const std::string folder = json_get_or(document, "folderPath", "");
    std::optional<std::filesystem::path> found;
    for_each_item(document, [&](const json& item, const std::string&) {
        if (keyed_string(item, "uuid") != uuid) return true;
        std::filesystem::path path = resolve_media_path(item, folder);
        if (path.empty()) return true;
        found = std::move(path);
        return false;
    });
    return found;
}

namespace {

// The order matters: when both members are bad, the refusal names "mediaPath".
constexpr const char* kMediaPathMembers[] = {"mediaPath", "mediaServerPath"};

// Why the member's text cannot name a file, worded with shown.
std::optional<std::string> member_refusal(const json& item, const char* key, std::string_view shown) {
    // An absent or non-string member is no refusal, in line with resolution, which reads it as
    // empty.
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return path_text_refusal(shown, it->get_ref<const std::string&>());
}

// The uuid is read tolerantly, so an item with a malformed one can still be described.
std::optional<std::string> named_item_refusal(const json& item) {
    const std::string item_name = " of item '" + escaped_name(json_get_or(item, "uuid", "")) + "'";
    for (const char* key : kMediaPathMembers) {
        if (auto refused = member_refusal(item, key, std::string(key) + item_name)) return refused;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> item_media_path_refusal(const json& item) {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : kMediaPathMembers) {
        if (auto refused = member_refusal(item, key, key)) return refused;
    }
    return std::nullopt;
}

// The item's own members are checked before its children, and "children" is ignored unless the
// type is "group". A "type" that is not a string raises a type error.
std::optional<std::string> item_tree_media_path_refusal(const json& item) {
    if (!item.is_object()) return std::nullopt;
    std::optional<std::string> refused = named_item_refusal(item);
    if (refused || keyed_string(item, "type") != "group") return refused;
    if (const auto children = item.find("children"); children != item.end())
        return item_list_media_path_refusal(*children);
    return refused;
}

// The walk has to stop at the first refusal, since the next item's result would overwrite it.
std::optional<std::string> item_list_media_path_refusal(const json& items) {
    std::optional<std::string> refused;
    walk_item_tree(items, [&](const json& item, const std::string&) {
        refused = named_item_refusal(item);
        return !refused;
    });
    return refused;
}

std::optional<std::string> document_media_path_refusal(const json& document) {
    std::optional<std::string> refused;
    if (!document.is_object()) return refused;
    for_each_item(document, [&](const json& item, const std::string&) {
        refused = named_item_refusal(item);
        return !refused;
    });
    return refused;
}

}  // namespace tavrosen::core
