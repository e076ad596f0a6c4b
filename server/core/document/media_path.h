#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// The media file of an item: "mediaPath" joined to the folder text (as
// written, one slash between unless the folder already ends in a slash or
// backslash; an absolute "mediaPath" is taken as it is) when something is there, else "mediaServerPath" when something
// is there, else whichever of the two is non-empty (local first). The
// result need not exist and may be empty; file-system errors count as
// "nothing there".
std::filesystem::path resolve_media_path(const nlohmann::json& item, const std::string& folder);
// The same for the texts of "mediaPath" and "mediaServerPath", asking
// exists whether something is at a path.
std::filesystem::path resolve_media_text(std::string local, const std::string& server, const std::string& folder,
                                         const std::function<bool(const std::string&)>& exists);

// The media path of the first item (walk order, cart-only items last) with
// this uuid whose path is not empty, resolved against the document's
// "folderPath"; nothing when no item yields a path.
std::optional<std::filesystem::path> find_item_media_path(const nlohmann::json& document,
                                                          std::string_view uuid);

// A show refused for a media path that cannot name its file: the client's
// bad input, what() the reason.
class MediaPathRefused : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Why an item's media path cannot name its file, worded with the member
// ("mediaPath contains NUL"): "mediaPath" and "mediaServerPath" keep to the
// rule of every path the API takes, since the engine opens them and would
// open a path only up to a NUL. Nothing when both can, or are no text.
std::optional<std::string> item_media_path_refusal(const nlohmann::json& item);
// The same for an item with the children of a group, or for every item of a
// document, naming the item ("mediaPath of item 'a' contains NUL").
std::optional<std::string> item_tree_media_path_refusal(const nlohmann::json& item);
std::optional<std::string> document_media_path_refusal(const nlohmann::json& document);
// The same for the items of an array and the children of its groups.
std::optional<std::string> item_list_media_path_refusal(const nlohmann::json& items);

}  // namespace tavrosen::core
