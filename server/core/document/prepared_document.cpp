/*
 * Readies a client document in stages: schema and depth are tested first, then the folder is set,
 * the old cart migrated, the document repaired and missing parts filled with defaults. Both public
 * forms share the same two helpers and differ only in copying or moving the input. The caller's
 * record is assigned last, once every stage has succeeded.
 */
#include "core/document/prepared_document.h"

#include <fmt/format.h>

#include "core/document/client_document.h"
#include "core/document/json_depth.h"
#include "core/document/one_shot_migration.h"

namespace tavrosen::core::project_file {

using nlohmann::json;

bool is_client_document(const json& value) {
    if (!value.is_object()) return false;
    if (auto items = value.find("items"); items != value.end() && items->is_array()) {
        for (const json& element : *items) {
            if (element.is_object() && element.contains("uuid") && element.contains("type")) return true;
        }
        // Beside an "items" array, even an empty one, a single marker is enough; {"name": "x"}
        // without "items" is not accepted.
        for (const char* marker : {"name", "version", "folderPath", "settings"}) {
            if (value.contains(marker)) return true;
        }
    }
    // The cart members count on their own, with or without an "items" array.
    for (const char* marker : {"cartItems", "cartSlotKeys", "cartOnlyItems"}) {
        if (value.contains(marker)) return true;
    }
    return false;
}

namespace {

// Why the value cannot be prepared; empty when it can.
std::string refusal_of(const json& input) {
    if (!is_client_document(input)) return "unsupported legacy project document schema";
    // Tested before the document is copied, since copying nested JSON recurses once per level.
    if (json_depth_exceeds(input, kMaxDocumentDepth))
        return fmt::format("project document is nested deeper than {} levels", kMaxDocumentDepth);
    return {};
}

// Built aside so that a type error part-way leaves the caller's record as it was.
void prepare_checked(json document, const std::optional<std::filesystem::path>& folder, PreparedDocument& prepared) {
    PreparedDocument result;
    result.document = std::move(document);
    json& doc = result.document;
    if (folder) doc["folderPath"] = folder->string();
    result.migrated_legacy_cart = migrate_legacy_cart_to_one_shots(doc);
    result.repair = repair_client_document(doc);

    if (auto it = doc.find("settings"); it == doc.end() || !it->is_object()) doc["settings"] = default_device_settings();
    // The migration writes "cartOnlyItems" only when it had something to do, so a document without
    // an old cart may still lack it here.
    if (auto it = doc.find("cartOnlyItems"); it == doc.end() || !it->is_array()) doc["cartOnlyItems"] = json::array();
    if (auto it = doc.find("theme"); it == doc.end() || !it->is_object()) doc["theme"] = default_theme();
    prepared = std::move(result);
}

}  // namespace

bool prepare_client_document(const json& input, const std::optional<std::filesystem::path>& folder,
                             PreparedDocument& prepared, std::string& error) {
    if (std::string refusal = refusal_of(input); !refusal.empty()) {
        error = std::move(refusal);
        return false;
    }
    prepare_checked(input, folder, prepared);
    error.clear();
    return true;
}

bool prepare_client_document(json&& input, const std::optional<std::filesystem::path>& folder,
                             PreparedDocument& prepared, std::string& error) {
    // Despite the rvalue reference, the input is only read here; nothing is moved out of it until
    // prepare_checked is called.
    if (std::string refusal = refusal_of(input); !refusal.empty()) {
        error = std::move(refusal);
        return false;
    }
    prepare_checked(std::move(input), folder, prepared);
    error.clear();
    return true;
}

}  // namespace tavrosen::core::project_file
