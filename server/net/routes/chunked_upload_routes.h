#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "net/archive/project_archive.h"

namespace tavrosen::net {

class ControlServer;
class Router;
class TransferStores;

// The resumable upload: POST "/api/upload/start", PUT "/api/upload/<id>"
// (one chunk at the exact offset received so far), POST
// "/api/upload/<id>/finish" and DELETE "/api/upload/<id>".
void add_chunked_upload_routes(Router& router, ControlServer& server);

inline constexpr std::uint64_t kUploadChunkSize = 4194304;
inline constexpr std::uint64_t kMaxImportArchiveBytes = 68719476736;  // 64 GiB

// Deletes staged upload files in the folder that belong to no session and
// were last changed over an hour ago (left by a crash). Never fails.
void purge_orphan_chunked_upload_files(TransferStores& transfers, const std::filesystem::path& folder);

// True for 0 bytes, or when the folder's file system has that many bytes
// available to the server; false when it cannot tell.
bool chunked_upload_has_space(const std::filesystem::path& folder, std::uint64_t bytes);

// Where uploaded project archives wait for their import: a folder of the
// system temporary folder that only the server's user can enter.
std::filesystem::path import_staging_folder(std::error_code& ec);

// Extracts a finished "project_import" upload (the staged archive, its safe
// name, which gives the archive kind, and the folder to extract into).
// Called with the media-import lock held.
project_archive::ImportResult import_uploaded_archive(ControlServer& server, const std::filesystem::path& archive,
                                                      const std::string& filename,
                                                      const std::filesystem::path& extract_path);

}  // namespace tavrosen::net
