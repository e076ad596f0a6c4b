#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/document/prepared_document.h"

namespace tavrosen::core::project_file {

// Reads a ".tavrosen" regular file (never through a symbolic link) and
// prepares it as a client document whose "folderPath" is the file's folder.
bool read_legacy_project(const std::filesystem::path& legacy, PreparedDocument& prepared, std::string& error);

// Whether destination may be created for this legacy file: a ".vexor" name
// in the same folder (both folders resolved) where nothing exists yet.
bool valid_legacy_destination(const std::filesystem::path& legacy, const std::filesystem::path& destination,
                              std::string& error);

// The first free name beside the legacy file: "<stem>.vexor", then
// "<stem> (2).vexor" up to "<stem> (99999).vexor".
std::optional<std::filesystem::path> unique_legacy_destination(const std::filesystem::path& legacy,
                                                               std::string& error);

// Creates destination exclusively (EEXIST when anything is there, a dangling
// link included) with the document in two-space indentation: written to a
// temporary sibling created exclusively, synced, renamed into the name only
// if that is still free, and the folder synced. A failure leaves nothing,
// neither under the name nor beside it. Refuses a non-".vexor" name with
// EINVAL before creating anything.
bool write_new_canonical_project(const std::filesystem::path& destination, const nlohmann::json& document,
                                 std::error_code& ec);

}  // namespace tavrosen::core::project_file
