#include "core/document/media_path.h"

#include <system_error>

#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

bool something_at(const std::string& text) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(text), ec) && !ec;
}

}  // namespace

std::filesystem::path resolve_media_path(const json& item, const std::string& folder) {
    std::string local = json_get_or(item, "mediaPath", "");
    // An absolute path names the file itself (media outside the project folder).
    if (!local.empty() && !folder.empty() && local.front() != '/') {
        const char last = folder.back();
        local = (last == '/' || last == '\\') ? folder + local : folder + '/' + local;
    }
    const std::string server = json_get_or(item, "mediaServerPath", "");

    if (!local.empty() && something_at(local)) return local;
    if (!server.empty() && something_at(server)) return server;
    return local.empty() ? server : local;
}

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

}  // namespace tavrosen::core
