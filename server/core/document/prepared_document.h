#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/document/document_repair.h"

namespace tavrosen::core::project_file {

// A client document made ready for adoption or for writing.
struct PreparedDocument {
    nlohmann::json document;
    bool migrated_legacy_cart = false;
    DocumentRepair repair;
};

// Whether the value is a client project document rather than a server cue
// model or anything else: an object with an "items" array holding an item
// with "uuid" and "type" (or beside it "name", "version", "folderPath" or
// "settings"), or with "cartItems", "cartSlotKeys" or "cartOnlyItems".
bool is_client_document(const nlohmann::json& value);

// Copies the input, sets "folderPath" to the folder when one is given, runs
// the one-shot cart migration and the repair, and fills in "settings",
// "cartOnlyItems" and "theme" when they are missing or of the wrong type.
// Returns false with the error set (and prepared untouched) for a value that
// is no client document or nests too deeply; a non-string "uuid" or "type"
// raises the library's type error, also with prepared untouched.
bool prepare_client_document(const nlohmann::json& input, const std::optional<std::filesystem::path>& folder,
                             PreparedDocument& prepared, std::string& error);

// The same for a value the caller hands over (a freshly parsed file): no
// copy is made. Refused, the input is left as it was; after a type error it
// is gone.
bool prepare_client_document(nlohmann::json&& input, const std::optional<std::filesystem::path>& folder,
                             PreparedDocument& prepared, std::string& error);

}  // namespace tavrosen::core::project_file
