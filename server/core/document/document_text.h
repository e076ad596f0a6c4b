#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// What a print shows in place of parts of the document, which itself is
// only read: a save prints the live document as it would read with its
// paths rewritten, without copying it.
struct DocumentTextEdits {
    // Members of the top-level object set to these values (added where absent).
    std::map<std::string, nlohmann::json, std::less<>> members;
    // Values printed in place of these elements of the document.
    std::unordered_map<const nlohmann::json*, nlohmann::json> replaced;
    // Every array and object of the document that holds a replaced element
    // somewhere below it.
    std::unordered_set<const nlohmann::json*> holders;
};

// Appends to out exactly what dump(2, ' ', false, strict) gives for the
// document with the edits applied; the document is an object (null counts
// as an empty one). Throws the JSON library's type error for invalid UTF-8
// and std::invalid_argument for a document of another type, leaving out
// with what was appended so far.
void append_document_text(const nlohmann::json& document, const DocumentTextEdits& edits, std::string& out);

}  // namespace tavrosen::core
