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
    return resolve_media_text(json_get_or(item, "mediaPath", ""), json_get_or(item, "mediaServerPath", ""), folder,
                              something_at);
}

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
