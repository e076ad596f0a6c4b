#pragma once

#include <filesystem>

#include "net/archive/project_archive.h"

namespace tavrosen::net::project_archive::detail {

// Plans the archive (plan_import), then writes its entries below the
// extraction root, made when missing, through folder handles that never
// follow a link, and only when the ZIP library reads the directory that was
// planned. On a refusal the files written are removed again.
OperationResult extract_zip_to(const std::filesystem::path& archive_path, const std::filesystem::path& extraction_root,
                               const ImportHooks& hooks);

}  // namespace tavrosen::net::project_archive::detail
