#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "net/archive/project_archive.h"

namespace tavrosen::net {

class ControlServer;
class Router;
class TransferStores;
struct Reply;

// POST "/api/project/export", GET and DELETE "/api/file/download" and
// POST "/api/project/import". Packing and extraction run on the slow-route
// pool and hold no project-state lock: the project file path is copied
// before the work starts.
void add_archive_routes(Router& router, ControlServer& server);

inline constexpr std::chrono::seconds kDownloadTokenLifetime{600};
inline constexpr std::chrono::seconds kClaimedDownloadLifetime{86400};

// A temporary export waiting for its one download, valid 600 s; replaces
// an entry with the same token.
void register_download_token(TransferStores& stores, const std::string& token, std::filesystem::path archive);
// After the download: removes a claimed token and deletes its file. False
// (nothing changed) for an unknown or unclaimed token.
bool complete_download_token(TransferStores& stores, const std::string& token);

// The status a client is answered for an archive operation's outcome, and
// the reply to one that did not succeed: that status with its text.
int archive_status(project_archive::Outcome outcome);
Reply archive_refusal(const project_archive::OperationResult& result);

}  // namespace tavrosen::net
