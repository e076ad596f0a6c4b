#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "net/http/http_message.h"
#include "net/project_archive.h"

namespace tavrosen::net {

class ControlServer;
class Router;
class TransferStores;

// POST "/api/project/export", GET and DELETE "/api/file/download" and
// POST "/api/project/import". Packing and extraction run on the slow-route
// pool and hold no project-state lock: the project file path is copied
// before the work starts.
void add_archive_routes(Router& router, ControlServer& server);

// The import every import path runs (the import route and a finished
// "project_import" chunked upload): holds the media-import lock for the
// whole import. Throws only what project_archive::import_project throws.
project_archive::ImportResult import_project_archive(ControlServer& server, const std::filesystem::path& archive,
                                                     const std::filesystem::path& naming,
                                                     const std::filesystem::path& destination);

// The 200 reply of a finished import: {"extractPath": the destination as
// the client gave it, "projectFiles": [the project file's name]}.
Reply import_success_reply(const std::string& extract_path, const project_archive::ImportResult& result);

inline constexpr std::chrono::seconds kDownloadTokenLifetime{600};
inline constexpr std::chrono::seconds kClaimedDownloadLifetime{86400};

// A temporary export waiting for its one download, valid 600 s; replaces
// an entry with the same token.
void register_download_token(TransferStores& stores, const std::string& token, std::filesystem::path archive);
// After the download: removes a claimed token and deletes its file. False
// (nothing changed) for an unknown or unclaimed token.
bool complete_download_token(TransferStores& stores, const std::string& token);

}  // namespace tavrosen::net
