#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrosen::core::project_file {

// The report of one repair of a client document.
struct DocumentRepair {
    bool repaired = false;
    std::vector<std::string> issues;  // one text per change, in the order made
};

// Repairs a client document in place: a non-string "lastModified" becomes an
// ISO text (integers) or "", duplicate uuids are removed from the playlist
// tree (the last sibling of a uuid stays) and from "cartOnlyItems" (also
// those that repeat a playlist uuid). A non-object is left alone. A
// non-string "uuid" or "type" raises the library's type error.
DocumentRepair repair_client_document(nlohmann::json& document);

}  // namespace tavrosen::core::project_file
