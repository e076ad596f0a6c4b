#pragma once

#include <filesystem>

#include "core/document/project_file_kind.h"
#include "net/archive/project_archive.h"

namespace tavrosen::net::project_archive::detail {

// The one project file at the root of an extracted archive of that kind,
// checked and made the import's ".vexor" file: a native one is parsed for
// its schema and given its canonical name, a legacy one is converted into a
// new ".vexor" file that names destination as its folder. project is the
// file's path inside staging.
OperationResult find_root_project(const std::filesystem::path& staging, core::project_file::ArchiveKind kind,
                                  const std::filesystem::path& destination, std::filesystem::path& project);

}  // namespace tavrosen::net::project_archive::detail
