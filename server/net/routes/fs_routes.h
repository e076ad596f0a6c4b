#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrosen::net {

class ControlServer;
class Router;

// GET "/api/fs/list" and POST "/api/fs/mkdir": the client browses the
// server machine's folders and makes new ones. Paths are taken as given:
// the access token grants the file rights of the server's user.
void add_fs_routes(Router& router, ControlServer& server);

// Where removable and mounted volumes appear on Linux: the user's folders
// under /media and /run/media, and /mnt.
std::vector<std::filesystem::path> volume_folders();

// The roots listing: Home ($HOME), Computer ("/"), then every folder (links
// followed) inside the volume folders, as drives.
nlohmann::json roots_listing(const std::vector<std::filesystem::path>& volume_folders);

}  // namespace tavrosen::net
