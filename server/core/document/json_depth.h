#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <istream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// The deepest nesting a document may have. The JSON library copies, prints
// and compares values recursively, so a document nested far deeper than
// any show needs would overflow the stack of whichever thread touches it.
// Every text a client sends is held to it before it is parsed, and every
// edit to it, so a show that saves always opens again.
inline constexpr std::size_t kMaxDocumentDepth = 256;

// Whether the value nests arrays and objects more than max_depth levels
// deep (a scalar has depth 0, [] and {} depth 1). Iterative; stops at the
// first branch that is too deep.
bool json_depth_exceeds(const nlohmann::json& value, std::size_t max_depth);

// The same count made on JSON text (brackets outside strings), before any
// value exists. Exact for every text the parser accepts; a text it refuses
// fails its parse anyway.
bool json_text_depth_exceeds(std::string_view text, std::size_t max_depth);

// That count over a text that arrives in pieces.
class JsonDepthScan {
public:
    explicit JsonDepthScan(std::size_t max_depth) : max_depth_(max_depth) {}
    // False once the text so far nests deeper than the limit.
    bool feed(std::string_view piece);

private:
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool exceeded_ = false;
};

// A request carries a document one level down ({"document": ...},
// {"item": ...}), so its text may nest one level more than a document.
inline constexpr std::size_t kMaxRequestDepth = kMaxDocumentDepth + 1;
inline constexpr const char* kJsonTooDeepText = "JSON nested deeper than 257 levels";

// A text or an edit that would nest deeper than kMaxDocumentDepth; the
// client's mistake, answered 400.
class JsonTooDeep : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A client's JSON text parsed strictly (no comments), once its depth is
// known to be within kMaxRequestDepth. Throws JsonTooDeep, or the JSON
// library's parse error; ShutdownInProgress once the process is asked to
// stop, so that parsing a huge show does not hold it past its signal.
nlohmann::json parse_bounded_json(std::string_view text);
// The same for a text read from a stream, whose depth the caller scanned
// as it arrived (JsonDepthScan).
nlohmann::json parse_scanned_json(std::istream& in);

// The nesting level at which the document holds this item object (found by
// address): the document is level 1, an element of "items" or
// "cartOnlyItems" level 3, a child of a top-level group level 5. 0 when the
// item is not one of the document's items.
std::size_t item_level_in_document(const nlohmann::json& document, const nlohmann::json& item);

// Throws JsonTooDeep when merging the members of patch into an object held
// at the given level would nest the document deeper than kMaxDocumentDepth
// (what: the edit, for the message).
void check_edit_depth(const nlohmann::json& patch, std::size_t level, std::string_view what);

}  // namespace tavrosen::core
