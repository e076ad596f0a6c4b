#pragma once

// The walk of an export: which files of a show's folder go into its archive.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrosen::net::project_archive::detail {

struct PackedFile {
    std::filesystem::path source;
    std::string relative;  // as found on disk, for error texts
    std::string entry;     // the entry name ('\' turned into '/')
    std::uint64_t size = 0;
    struct stat listed {};  // as the walk found it
};

// Every regular file that goes into the archive, in walk order: the project
// file first, then the folder's files but what export_project leaves out.
// Throws std::filesystem::filesystem_error when an entry cannot be examined.
std::vector<PackedFile> collect_files(const std::filesystem::path& root, const std::filesystem::path& project_file,
                                      const std::filesystem::path& archive,
                                      const std::filesystem::path& also_excluded);

}  // namespace tavrosen::net::project_archive::detail
